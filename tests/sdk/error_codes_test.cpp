// Per-object, per-thread error codes: no limit on threads, no code seen
// by another thread or inherited by a new object at a freed one's address.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lib/sdk/error_base.h"

using Kstn::QX::QuexwayErrorBase;

TEST(ErrorCodes, ZeroUntilSetPerObjectPerThread) {
  QuexwayErrorBase a, b;
  EXPECT_EQ(a.GetLastErrorCode(), 0);
  a.SetLastError(14);
  EXPECT_EQ(a.GetLastErrorCode(), 14);
  EXPECT_EQ(b.GetLastErrorCode(), 0);
  std::thread([&] {
    EXPECT_EQ(a.GetLastErrorCode(), 0);
    a.SetLastError(3);
    EXPECT_EQ(a.GetLastErrorCode(), 3);
  }).join();
  EXPECT_EQ(a.GetLastErrorCode(), 14);
  a.ClearLastError();
  EXPECT_EQ(a.GetLastErrorCode(), 0);
}

// Two hundred threads on one object at once, each with its own code,
// each reading back only its own (the 64-entry table dropped codes past
// 64 threads).
TEST(ErrorCodes, ManyThreadsOnOneObject) {
  QuexwayErrorBase shared;
  constexpr int kThreads = 200;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const int code = 1 + i % 42;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 100; ++round) {
        shared.SetLastError(code);
        if (shared.GetLastErrorCode() != code) wrong.fetch_add(1);
        shared.ClearLastError();
        if (shared.GetLastErrorCode() != 0) wrong.fetch_add(1);
      }
      shared.SetLastError(code);
      if (shared.GetLastErrorCode() != code) wrong.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared.GetLastErrorCode(), 0);  // this thread never set one
}

// A new object never inherits the code of a freed one, even at the same
// address.
TEST(ErrorCodes, NewObjectAtReusedAddressStartsAtZero) {
  for (int i = 0; i < 100; ++i) {
    auto first = std::make_unique<QuexwayErrorBase>();
    first->SetLastError(30);
    void* where = first.get();
    first.reset();
    auto second = std::make_unique<QuexwayErrorBase>();
    if (second.get() == where) {
      EXPECT_EQ(second->GetLastErrorCode(), 0);
      return;
    }
  }
}

// A thread holding failures on many objects keeps the newest; objects
// it succeeded on take no room.
TEST(ErrorCodes, ManyObjectsOnOneThread) {
  std::vector<std::unique_ptr<QuexwayErrorBase>> objects;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(std::make_unique<QuexwayErrorBase>());
    objects.back()->SetLastError(5);
    objects.back()->ClearLastError();
  }
  QuexwayErrorBase failing;
  failing.SetLastError(21);
  for (auto& o : objects) o->GetLastErrorCode();
  EXPECT_EQ(failing.GetLastErrorCode(), 21);
  // Failures on more objects than the table holds: the latest ones stay.
  for (auto& o : objects) o->SetLastError(7);
  EXPECT_EQ(objects.back()->GetLastErrorCode(), 7);
}
