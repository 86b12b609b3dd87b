// Frame queues: the free pool and the bounded send queue of a client.
#include "lib/client/frames.h"

#include <chrono>

namespace Kstn::QX::Protocol {

bool CPacketQueue::Push(TunnelFrame* frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ != 0 && list_.size() >= capacity_) return false;
    list_.push_back(frame);
  }
  condition_.notify_one();
  return true;
}

TunnelFrame* CPacketQueue::Pop(bool wait, unsigned sliceMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (list_.empty()) {
    if (!wait) return nullptr;
    const uint64_t kicksBefore = kicks_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
    condition_.wait_until(lock, deadline, [&] { return !list_.empty() || kicks_ != kicksBefore; });
    if (list_.empty()) return nullptr;
  }
  TunnelFrame* frame = list_.front();
  list_.pop_front();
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
  return list_.size();
}

}  // namespace Kstn::QX::Protocol
