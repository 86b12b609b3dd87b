// Frame queues: the free pool and the bounded send queue of a client.
//
// A consumer is woken only when the queue goes from empty to non-empty;
// a woken consumer that leaves frames behind passes the wake-up on to the
// next waiter, so that several waiters on the pool are all served.
#include "lib/client/frames.h"

#include <chrono>

namespace Kstn::QX::Protocol {

bool CPacketQueue::Push(TunnelFrame* frame) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ != 0 && count_ >= capacity_) return false;
    if (count_ == ring_.size()) {
      std::vector<TunnelFrame*> larger(ring_.empty() ? 16 : ring_.size() * 2);
      for (size_t i = 0; i < count_; ++i) larger[i] = ring_[(head_ + i) % ring_.size()];
      ring_.swap(larger);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = frame;
    wasEmpty = count_++ == 0;
  }
  if (wasEmpty) condition_.notify_one();
  return true;
}

TunnelFrame* CPacketQueue::Pop(bool wait, unsigned sliceMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ == 0) {
    if (!wait) return nullptr;
    const uint64_t kicksBefore = kicks_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
    ++waiters_;
    condition_.wait_until(lock, deadline, [&] { return count_ != 0 || kicks_ != kicksBefore; });
    --waiters_;
    if (count_ == 0) return nullptr;
  }
  TunnelFrame* frame = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  const bool passOn = count_ != 0 && waiters_ != 0;
  lock.unlock();
  if (passOn) condition_.notify_one();
  return frame;
}

void CPacketQueue::Kick() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++kicks_;
  }
  condition_.notify_all();
}

size_t CPacketQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace Kstn::QX::Protocol
