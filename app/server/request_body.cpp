/*
 * Supplies a request's body from two sources: first the bytes that came with the head, then single
 * socket reads capped by Content-Length and the chunk size. received_ counts both, so Complete()
 * holds once the announced length has arrived. Drain and DropWithin discard what remains within a
 * total time bound.
 */
#include "app/server/request_body.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "app/server/output_stream.h"
#include "app/server/server_limits.h"
#include "app/server/socket_wait.h"

namespace dovemark::server {

RequestBody::RequestBody(TAsyncSocket& socket, std::string initial, int64_t contentLength)
    : socket_(socket), pending_(std::move(initial)), length_(contentLength) {
  // Bytes past Content-Length that came with the head are not part of this body: with 120 initial
  // bytes and a length of 100, received_ starts at 100.
  if (length_ >= 0 && static_cast<int64_t>(pending_.size()) > length_) pending_.resize(static_cast<size_t>(length_));
  received_ = static_cast<int64_t>(pending_.size());
}

std::string RequestBody::Take() { return std::exchange(pending_, std::string()); }

int RequestBody::Receive(size_t max) {
  if (Complete() || max == 0) return 0;
  // A client whose body came with its head did not wait for leave.
  if (continuePending_ && received_ == 0) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (socket_.Send(kContinue, static_cast<int>(sizeof kContinue - 1)) < 0) return -1;
  }
  continuePending_ = false;
  // For example, with max 65536, length 1000 and 400 received, want is 600, then capped by
  // kReadChunkBytes.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), length_ - received_));
  want = std::min(want, kReadChunkBytes);
  size_t old = pending_.size();
  pending_.resize(old + want);
  int n = socket_.Recv(pending_.data() + old, static_cast<int>(want));
  // On failure, time-out or close, the buffer shrinks back to its old size, so pending_ holds only
  // bytes actually read.
  pending_.resize(old + static_cast<size_t>(std::max(n, 0)));
  if (n > 0) received_ += n;
  return n;
}

void RequestBody::Drain(int64_t maxBytes, int timeMs) {
  if (Complete()) return;
  // The drop never reads beyond Content-Length; untaken bytes are cleared because nothing reads
  // them after a drain.
  received_ += DropWithin(socket_, std::min(maxBytes, length_ - received_), timeMs);
  pending_.clear();
}

int64_t DropWithin(TAsyncSocket& socket, int64_t maxBytes, int timeMs) {
  const WaitClock::time_point deadline = WaitClock::now() + std::chrono::milliseconds(timeMs);
  const std::unique_ptr<char[]> chunk(new char[kReadChunkBytes]);
  int64_t dropped = 0;
  while (dropped < maxBytes) {
    const int left = MsLeft(deadline);
    // MsLeft gives 0 once the deadline has passed; otherwise each read waits only for the time
    // that remains.
    if (left == 0) break;
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(kReadChunkBytes), maxBytes - dropped);
    const int n = socket.RecvWithin(chunk.get(), static_cast<int>(want), std::chrono::milliseconds(left));
    if (n <= 0) break;  // the client closed, went away, or sent nothing more in time
    dropped += n;
  }
  return dropped;
}

}  // namespace dovemark::server
