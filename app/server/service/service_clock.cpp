#include "app/server/service/service_clock.h"

namespace dovemark::server {

namespace {
// How long a virtual pause lasts in real time.
constexpr auto kVirtualMoment = std::chrono::milliseconds(1);
}  // namespace

bool ServiceClock::Sleep(const char* who, std::chrono::milliseconds d, const std::function<bool()>& until) {
  std::unique_lock<std::mutex> g(lock_);
  if (until && until()) return false;
  if (virtualTime_) {
    pauses_.push_back({who, d.count()});
    d = kVirtualMoment;
  }
  if (!until) {
    const auto end = std::chrono::steady_clock::now() + d;
    wake_.wait_until(g, end, [] { return false; });
    return true;
  }
  return !wake_.wait_for(g, d, until);
}

void ServiceClock::WakeAll() {
  // Taking the lock orders the change the caller made before any pause
  // that is about to test its condition.
  { std::lock_guard<std::mutex> g(lock_); }
  wake_.notify_all();
}

std::vector<ServiceClock::Pause> ServiceClock::Pauses(const std::string& who) const {
  std::lock_guard<std::mutex> g(lock_);
  if (who.empty()) return pauses_;
  std::vector<Pause> out;
  for (const Pause& p : pauses_)
    if (p.who == who) out.push_back(p);
  return out;
}

}  // namespace dovemark::server
