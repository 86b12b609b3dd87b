/*
 * Lends the stack fixed frame buffers and writes queued frames to the link on one sender thread. A
 * buffer moves from the free list to the stack on try_alloc_frame, onto the send queue on
 * queue_frame, and back to the free list after the sender writes it outside the lock, or directly
 * on release_frame. After stop, allocation fails while the sender still drains the queue before it
 * exits.
 */
#include "tools/stackharness/frame_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace stackharness {

FramePool::FramePool(int link, size_t frames) : link_(link), frames_(frames) {
    for (Frame& f : frames_) free_.push_back(&f);
    sender_ = std::thread([this] { senderLoop(); });
}

FramePool::~FramePool() { stop(); }

void* FramePool::try_alloc_frame(uint8_t** payload) {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopping_ || free_.empty()) return nullptr;
    Frame* f = free_.back();
    free_.pop_back();
    *payload = f->payload;
    return f;
}

void FramePool::queue_frame(void* frame, int length) {
    auto* f = static_cast<Frame*>(frame);
    f->type = 0;
    f->length = static_cast<uint16_t>(length);
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(f);
    wake_.notify_one();
}

void FramePool::release_frame(void* frame) {
    std::lock_guard<std::mutex> g(mutex_);
    free_.push_back(static_cast<Frame*>(frame));
}

void FramePool::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) return;
        stopping_ = true;
        wake_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
}

uint64_t FramePool::written() const {
    std::lock_guard<std::mutex> g(mutex_);
    return written_;
}

uint64_t FramePool::writeErrors() const {
    std::lock_guard<std::mutex> g(mutex_);
    return writeErrors_;
}

void FramePool::senderLoop() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
        wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        // The queue is empty here only when stopping, so every frame queued before stop is still
        // written first.
        if (queue_.empty()) return;
        Frame* f = queue_.front();
        queue_.pop_front();
        g.unlock();
        ssize_t n;
        do {
            n = ::send(link_, f->payload, f->length, MSG_NOSIGNAL);
            // A TUN descriptor is not a socket: send fails with ENOTSOCK and the frame goes out
            // with write.
            if (n < 0 && errno == ENOTSOCK) n = ::write(link_, f->payload, f->length);
        } while (n < 0 && errno == EINTR);
        g.lock();
        if (n == f->length) {
            ++written_;
        } else {
            ++writeErrors_;
        }
        free_.push_back(f);
    }
}

}  // namespace stackharness
