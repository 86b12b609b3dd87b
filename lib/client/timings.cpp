// The one record of the client's protocol time limits (see timings.h).
#include "lib/client/timings.h"

#include <mutex>

namespace Kstn::QX {
namespace {

std::mutex& timingsLock() {
  static std::mutex lock;
  return lock;
}

Timings& timingsRecord() {  // guarded by timingsLock()
  static Timings record;
  return record;
}

}  // namespace

Timings currentTimings() {
  std::lock_guard<std::mutex> guard(timingsLock());
  return timingsRecord();
}

void setTimings(const Timings& timings) {
  std::lock_guard<std::mutex> guard(timingsLock());
  timingsRecord() = timings;
}

}  // namespace Kstn::QX
