// Small helpers of the transport tests: the text of an expected exception
// and the CPU time of the calling thread (to tell a wait from a spin).
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>

namespace qxtest {

// The message of the exception of type E that f throws, else `none`.
template <typename E, typename F>
std::string messageOf(F&& f, std::string none = "(no exception)") {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.GetMessage();
  }
  return none;
}

inline double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace qxtest
