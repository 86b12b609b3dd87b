// The harness's stand-in for the session client's frames: a fixed pool of
// frame buffers, a send queue and a sender thread that writes each frame
// to the link descriptor (a TUN device or a packet socket).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/stack/if/tunnel_glue.h"

namespace stackharness {

struct Frame {
    uint16_t type;
    uint16_t length;
    uint8_t headerRoom[4];
    uint8_t payload[4096];
};

class FramePool : public Kstn::System::Net::tunnel_client_port {
public:
    FramePool(int link, size_t frames);
    ~FramePool() override;
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    void* try_alloc_frame(uint8_t** payload) override;
    void queue_frame(void* frame, int length) override;
    void release_frame(void* frame) override;

    // Ends the sender thread after the queued frames have been written.
    void stop();
    uint64_t written() const;
    uint64_t writeErrors() const;

private:
    void senderLoop();

    int link_;
    std::vector<Frame> frames_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Frame*> free_;  // guarded by mutex_
    std::deque<Frame*> queue_;  // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    uint64_t written_ = 0;      // guarded by mutex_
    uint64_t writeErrors_ = 0;  // guarded by mutex_
    std::thread sender_;
};

}  // namespace stackharness
