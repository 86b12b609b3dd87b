// The gate between application threads and the stack at unload: refused
// calls never enter, the calls in progress are waited for, and one that
// stays in makes the wait give up (the memory is then kept). One process:
// the gate closes for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/sdk/stack_calls.h"

using Kstn::QX::Sdk::StackCall;
using namespace std::chrono_literals;

TEST(StackCall, QuiesceWaitsForCallsInProgressAndRefusesNewOnes) {
  std::atomic<bool> inside{false}, leave{false}, held{false};
  std::thread stays([&] {
    StackCall call;
    held = static_cast<bool>(call);
    inside = true;
    while (!leave) std::this_thread::sleep_for(1ms);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held);

  // One call stays in: the wait gives up at its limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(StackCall::Quiesce(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  {
    StackCall late;
    EXPECT_FALSE(late) << "a call made once the gate closed enters anyway";
  }

  // It leaves while a second wait runs: that wait ends with it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    leave = true;
  });
  EXPECT_TRUE(StackCall::Quiesce(5s));
  stays.join();
  releaser.join();
  StackCall after;
  EXPECT_FALSE(after);
}
