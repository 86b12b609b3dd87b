/*
 * Pure time arithmetic for the head deadline: the allowance grows with the bytes received, is
 * capped at a multiple of the setting, and what remains is measured from the head's start.
 */
#include "app/server/head_deadline.h"

#include <algorithm>

#include "app/server/server_limits.h"

namespace dovemark::server {

std::chrono::milliseconds HeadAllowance(std::chrono::milliseconds setting, size_t received) {
  // Integer division counts whole multiples only, so 2.5 times kHeadBytesPerExtraSecond bytes earn
  // two extra seconds.
  const auto extra = std::chrono::seconds(static_cast<int64_t>(received / kHeadBytesPerExtraSecond));
  return std::min<std::chrono::milliseconds>(setting + extra, setting * kHeadTimeoutMaxFactor);
}

std::chrono::milliseconds HeadTimeLeft(std::chrono::milliseconds setting, size_t received,
                                       std::chrono::steady_clock::time_point start,
                                       std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + HeadAllowance(setting, received) - now);
  return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace dovemark::server
