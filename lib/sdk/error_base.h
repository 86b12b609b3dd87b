// QuexwayErrorBase: the per-object, per-thread error codes behind
// GetLastError.
//
// Every object gets a serial number that is never reused, and each thread
// keeps the non-zero codes it holds in a small table of its own, keyed by
// that serial. So there is no limit on the threads that use one object, no
// lock and no race (a thread touches only its own table), and a new object
// at the address of a freed one never inherits a code. The table is plain
// thread-local data without a destructor, which keeps the library
// unloadable (glibc defers dlclose while a thread-local destructor is
// registered).
//
// A thread's table holds kErrorSlotsPerThread codes. A success only removes
// the thread's entry, so the table fills only with failures not yet
// followed by a success on the same object; past that, the oldest such
// code is forgotten (its object then reads 0 on that thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::QX {

inline constexpr std::size_t kErrorSlotsPerThread = 64;

class QuexwayErrorBase {
 public:
  QuexwayErrorBase();
  QuexwayErrorBase(const QuexwayErrorBase&) = delete;
  QuexwayErrorBase& operator=(const QuexwayErrorBase&) = delete;
  ~QuexwayErrorBase();

  // The calling thread's code on this object; 0 when it has none.
  int GetLastErrorCode() const;
  void SetLastError(int code);
  void ClearLastError() { SetLastError(0); }

  uint64_t Serial() const { return serial_; }

 private:
  const uint64_t serial_;
};

}  // namespace Kstn::QX
