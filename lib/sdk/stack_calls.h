// Application threads inside the stack through the SDK.
//
// Unloading the library (or the process's exit) closes every SDK socket and
// wakes every thread blocked in the stack, but a woken thread is still on
// its way out of the stack's code for a moment. The stack's memory is
// returned only once no such call is left; from then on new calls are
// refused (they report a closed socket or a lost tunnel) and never enter.
#pragma once

#include <chrono>

namespace Kstn::QX::Sdk {

class StackCall {
 public:
  StackCall();
  ~StackCall();
  StackCall(const StackCall&) = delete;
  StackCall& operator=(const StackCall&) = delete;

  // False when the stack is going away: do not enter it.
  explicit operator bool() const { return admitted_; }

  // Refuses new calls, then waits up to `limit` for the calls in progress
  // to end. True when none is left (the stack's memory may go).
  static bool Quiesce(std::chrono::milliseconds limit);

 private:
  bool admitted_;
};

}  // namespace Kstn::QX::Sdk
