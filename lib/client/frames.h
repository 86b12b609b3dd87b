// Frame buffers of the tunnel session and the queues they circulate in.
//
// A fixed set of TunnelFrame buffers is made once per client and moves
// between the free pool, the stack glue (AllocFrame .. QueueFrame), the send
// queue and the sender thread; nothing is allocated on the data path.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Kstn::QX::Protocol {

enum FrameType : uint16_t {
  FRAME_DATA = 0,
  FRAME_DISCONNECT = 1,
  FRAME_KEEPALIVE = 2,
  FRAME_KEEPALIVE_REPLY = 4,
};

// Largest payload the 12-bit length field of the wire header can carry.
inline constexpr uint16_t kMaxFramePayload = 4095;
inline constexpr size_t kFrameHeaderRoom = 4;
inline constexpr size_t kFramePayloadRoom = 4096;

struct TunnelFrame {
  uint16_t type;    // a FrameType; outgoing frames carry FRAME_DATA
  uint16_t length;  // payload bytes, 0..4095
  // An outgoing header is written so that it ends where the payload
  // begins; an incoming header is read into the start.
  uint8_t headerRoom[kFrameHeaderRoom];
  uint8_t payload[kFramePayloadRoom];
};
static_assert(sizeof(TunnelFrame) == 4104);

// Receives every complete incoming frame (valid only during the call) and,
// once, a null frame when the session has ended.
using FrameSinkFunction = void (*)(TunnelFrame* frame, void* context);
// Called (with the sink's context) after the frames of one read from the
// session connection have been handed to the sink, before the receiver
// reads or waits again: a sink that gathers frames passes them on here.
using FrameBatchEndFunction = void (*)(void* context);
struct FrameSink {
  FrameSinkFunction function = nullptr;
  void* context = nullptr;
  FrameBatchEndFunction batchEnd = nullptr;
};

// A queue of frame pointers with its own lock. Pop waits in slices so that
// a waiter notices a stopped client; Kick wakes a waiter without a frame.
// Push wakes a waiter only when the queue was empty: a consumer takes
// everything queued before it waits again.
class CPacketQueue {
 public:
  explicit CPacketQueue(size_t capacity = 0) : capacity_(capacity), ring_(capacity) {}
  CPacketQueue(const CPacketQueue&) = delete;
  CPacketQueue& operator=(const CPacketQueue&) = delete;

  // false when the queue is bounded and full.
  bool Push(TunnelFrame* frame);
  // With wait, blocks up to sliceMs for a frame; returns NULL when none
  // came in that time or when Kick was called meanwhile.
  TunnelFrame* Pop(bool wait, unsigned sliceMs = 1000);
  void Kick();
  size_t Size() const;

 private:
  const size_t capacity_;  // 0: unbounded
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  // A ring of frame pointers: sized once for a bounded queue, grown only
  // while an unbounded one is first filled, so that the data path never
  // allocates. Guarded by mutex_, as are head_, count_, kicks_ and
  // waiters_.
  std::vector<TunnelFrame*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t kicks_ = 0;
  size_t waiters_ = 0;  // threads inside Pop's wait
};

}  // namespace Kstn::QX::Protocol
