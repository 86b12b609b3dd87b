// The wait of one read on either socket wrapper: the read time-out, or the
// caller's wait when that is shorter (the head's deadline), on the
// monotonic clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace dovemark::server {

using WaitClock = std::chrono::steady_clock;

inline WaitClock::time_point ReadDeadline(int timeoutMs, std::chrono::milliseconds wait) {
  const auto bound = std::clamp(wait, std::chrono::milliseconds::zero(), std::chrono::milliseconds(timeoutMs));
  return WaitClock::now() + bound;
}

// What is left until deadline, rounded up: 0 only once it has passed.
inline int MsLeft(WaitClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace dovemark::server
