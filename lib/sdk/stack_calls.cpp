#include "lib/sdk/stack_calls.h"

#include <atomic>
#include <thread>

namespace Kstn::QX::Sdk {

namespace {

// Plain atomics in static storage: nothing to destroy at exit, usable from
// any exit handler.
std::atomic<int> inProgress{0};
std::atomic<bool> refusing{false};

}  // namespace

StackCall::StackCall() : admitted_(true) {
  inProgress.fetch_add(1);
  if (refusing.load()) {
    inProgress.fetch_sub(1);
    admitted_ = false;
  }
}

StackCall::~StackCall() {
  if (admitted_) inProgress.fetch_sub(1);
}

bool StackCall::Quiesce(std::chrono::milliseconds limit) {
  refusing.store(true);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (inProgress.load() != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace Kstn::QX::Sdk
