// Per-object, per-thread error codes: no limit on threads, no code seen
// by another thread or inherited by a new object at a freed one's address.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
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

// A new object never inherits the code of a freed one at the same address:
// neither the destroying thread's code nor that of a thread still alive
// that failed on the old object and never cleared it.
TEST(ErrorCodes, NewObjectAtReusedAddressStartsAtZero) {
  alignas(QuexwayErrorBase) unsigned char storage[sizeof(QuexwayErrorBase)];
  auto* first = new (storage) QuexwayErrorBase;
  first->SetLastError(30);
  std::mutex m;
  std::condition_variable changed;
  int step = 0;  // 1: the other thread failed on the first object; 2: the second exists
  int seen = -1;
  std::thread other([&] {
    first->SetLastError(31);
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
    seen = reinterpret_cast<QuexwayErrorBase*>(storage)->GetLastErrorCode();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return step == 1; });
  }
  first->~QuexwayErrorBase();
  auto* second = new (storage) QuexwayErrorBase;
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(second->GetLastErrorCode(), 0);
  {
    std::lock_guard<std::mutex> lock(m);
    step = 2;
  }
  changed.notify_all();
  other.join();
  EXPECT_EQ(seen, 0);
  second->~QuexwayErrorBase();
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
