// Locks, conditions, the shared/exclusive lock, time conversion, the rate
// check, random numbers, hash tables and string buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "kern_fixture.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/hash_table.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/string_buffer.h"

namespace {

using namespace Kstn::System::Net;
using namespace std::chrono_literals;

// Wraps a stack mutex so it is destroyed when the scope ends, on a failed assertion too; a failed
// init is only a non-fatal expectation, so the case carries on.
struct owned_mutex {
    stack_mutex m{};
    owned_mutex() { EXPECT_TRUE(stack_mutex_init(&m)); }
    ~owned_mutex() { stack_mutex_destroy(&m); }
};

// The condition is made as the member is initialised and destroyed with the holder.
struct owned_condition {
    stack_condition c = condition_create();
    ~owned_condition() { condition_destroy(&c); }
};

// Takes the mutex three times, then waits on a condition. The other thread can only get in if the
// wait drops all three levels, and after the wait the owner must have the same depth of 3 back.
TEST(StackMutex, WaitReleasesEveryNestingLevelAndRestoresIt) {
    owned_mutex om;
    owned_condition oc;
    std::atomic<bool> other_took_it{false};
    bool ready = false;
    stack_lock(&om.m);
    stack_lock(&om.m);
    stack_lock(&om.m);
    EXPECT_EQ(stack_mutex_depth(&om.m), 3u);
    std::thread t([&] {
        stack_lock(&om.m);
        other_took_it = true;
        // A plain bool is enough: it is written and read only while om.m is held.
        ready = true;
        condition_signal(&oc.c);
        stack_unlock(&om.m);
    });
    while (!ready) condition_wait(oc.c, &om.m);
    EXPECT_TRUE(other_took_it);
    EXPECT_TRUE(stack_mutex_owned(&om.m));
    EXPECT_EQ(stack_mutex_depth(&om.m), 3u);
    // One mutex is counted as held here although it is nested three deep.
    EXPECT_EQ(stack_locks_held(), 1);
    stack_unlock(&om.m);
    stack_unlock(&om.m);
    stack_unlock(&om.m);
    EXPECT_FALSE(stack_mutex_owned(&om.m));
    EXPECT_EQ(stack_locks_held(), 0);
    t.join();
}

// The TimevalToTicks rows give 1000 ticks a second, so a 5-tick wait with no signal should report
// STACK_EWOULDBLOCK after at least 5 ms.
TEST(StackMutex, TimedWait) {
    owned_mutex om;
    owned_condition oc;
    // Held for the whole case; the helper thread can take the mutex only while the waits below
    // give it up.
    stack_lock_guard g(&om.m);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(condition_timed_wait(oc.c, &om.m, 5), STACK_EWOULDBLOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);

    // 0 ticks waits until signalled.
    bool flag = false;
    // The 20 ms sleep lets the main thread reach the wait first; the loop on flag covers wake-ups
    // that come before it is set.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        stack_lock_guard g2(&om.m);
        flag = true;
        condition_broadcast(&oc.c);
    });
    while (!flag) EXPECT_EQ(condition_timed_wait(oc.c, &om.m, 0), 0);
    t.join();
}

TEST(StackMutexDeathTest, UnlockByAnotherThreadAborts) {
    // The "threadsafe" style re-runs the test binary for the death case, so the thread started
    // inside it runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static stack_mutex m{};
            stack_mutex_init(&m);
            stack_lock(&m);
            std::thread([] { stack_unlock(&m); }).join();
        },
        "does not hold it");
}

// Four threads each take the lock exclusively 2000 times, so a lost update would leave the counter
// below 8000. A state of 0 afterwards means no holder is left recorded.
TEST(SharedExclusiveLock, ExcludesAndHandsOver) {
    kernel_init();
    shared_exclusive_lock lock{};
    shared_exclusive_lock_init(&lock, "test");
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; ++j) {
                shared_exclusive_lock_exclusive(&lock);
                ++counter;
                shared_exclusive_lock_unlock(&lock);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(lock.state, 0);
    // The lock's mutex comes from lock_pool, chosen by the lock's own address.
    EXPECT_EQ(lock.pool_mutex, mutex_pool_by_address(&lock_pool, &lock));
    condition_destroy(&lock.shared_waiters);
    condition_destroy(&lock.exclusive_waiters);
}

// Measured from whatever entry comes first, so earlier calls on the pool do not matter: the next
// mutex_pool_size - 1 entries differ from it and the one after is it again.
TEST(MutexPool, RoundRobinWraps) {
    kernel_init();
    stack_mutex* first = mutex_pool_next(file_lock_pool);
    for (uint32_t i = 1; i < mutex_pool_size; ++i) EXPECT_NE(mutex_pool_next(file_lock_pool), first);
    EXPECT_EQ(mutex_pool_next(file_lock_pool), first);
}

TEST(Time, TimevalToTicks) {
    struct row {
        int64_t s;
        int32_t us;
        int ticks;
    };
    // Microseconds round up to whole milliseconds and one tick is added, e.g. {0, 1001}: 1001 us
    // gives 2 ticks, plus 1 makes 3. Zero and negative times give 1. {2147, 999999}: 2147000 +
    // 1000 + 1 = 2148001. Results above INT32_MAX are clamped: {2147484, 0} would be 2147484001.
    const row rows[] = {
        {0, 0, 1},           {1, 0, 1001},         {-1, 0, 1},          {0, -5, 1},
        {0, 1, 2},           {0, 999, 2},          {0, 1000, 2},        {0, 1001, 3},
        {2147, 999999, 2148001}, {2148, 0, 2148001}, {2147483, 0, 2147483001}, {2147484, 0, 2147483647},
        {INT64_MAX / 2, 0, 2147483647},
    };
    for (const row& r : rows) {
        Kstn::System::Net::timeval tv{r.s, r.us};
        EXPECT_EQ(timeval_to_ticks(&tv), r.ticks) << r.s << " s " << r.us << " us";
    }
    // 5.000100 - 2.000200 borrows one second: 2 s and 999900 us.
    Kstn::System::Net::timeval a{5, 100}, b{2, 200};
    timeval_subtract(&a, &b);
    EXPECT_EQ(a.seconds, 2);
    EXPECT_EQ(a.microseconds, 999900);
}

TEST(Time, TicksAdvanceAndCompareAcrossTheWrap) {
    uint32_t t0 = stack_ticks();
    std::this_thread::sleep_for(3ms);
    uint32_t t1 = stack_ticks();
    EXPECT_TRUE(tick_before(t0, t1));
    EXPECT_FALSE(tick_before(t1, t0));
    // The comparison is by wrapped difference: 0x10 is 0x20 ticks after 0xfffffff0.
    EXPECT_TRUE(tick_before(0xfffffff0u, 0x10u));
    Kstn::System::Net::timeval now = current_time(nullptr);
    EXPECT_EQ(static_cast<uint64_t>(now.seconds), stack_ticks64() / 1000);
}

// With a maximum of 200 a window lets 199 calls through.
TEST(Time, RateLimitAllowsOneBelowTheMaximumPerSecond) {
    int64_t window = 0;
    int count = 0;
    // Tests run on the real clock here; the window is 1000 ticks, so all of
    // these land in one window unless the machine stalls for a second.
    auto start = std::chrono::steady_clock::now();
    int allowed = 0;
    for (int i = 0; i < 250; ++i) allowed += rate_limit_check(&window, &count, 200);
    // The count is checked only if the loop stayed well inside one 1000-tick window.
    if (std::chrono::steady_clock::now() - start < 900ms) {
        EXPECT_EQ(allowed, 199);
    }
    EXPECT_NE(window, 0);
    // The window start is kept as a 32-bit tick value sign-extended to 64 bits.
    EXPECT_EQ(window, static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(window))))
        << "stored sign-extended";
}

// 20000 draws from 0..65535 should cover more than 15000 distinct values and put about half of
// them, within 600, in the upper half.
TEST(Random, RangeAndSpread) {
    std::set<int> seen;
    int high = 0;
    for (int i = 0; i < 20000; ++i) {
        int v = stack_random();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 65535);
        seen.insert(v);
        high += v >= 32768;
    }
    EXPECT_GT(seen.size(), 15000u);
    EXPECT_NEAR(high, 10000, 600);
    uint8_t a[32] = {}, b[32] = {};
    stack_secret(a, sizeof a);
    stack_secret(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(HashTable, SizesAreThePowerOfTwoNotAboveTheCount) {
    // The mask is the largest power of two not above the count, minus 1, e.g. 600 -> 512 -> 511.
    // Counts of 0, 1 or below zero give mask 0, a table of one bucket.
    const std::pair<int, uint32_t> rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {16, 15}, {512, 511}, {600, 511}, {-5, 0}};
    for (auto [count, mask] : rows) {
        // Seeded with a value that is not in any row, to show that the mask is always written.
        uint32_t got = 12345;
        hash_list_head* t = hash_table_alloc(count, 0, &got);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(got, mask) << count;
        // Buckets 0..mask inclusive all start empty.
        for (uint32_t i = 0; i <= got; ++i) EXPECT_EQ(t[i].first, nullptr);
        hash_table_free(t);
    }
}

TEST(StringBuffer, OverflowIsSticky) {
    // With a capacity of 8, 7 bytes fit and one more does not.
    string_buffer* b = string_buffer_new(nullptr, 0, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(string_buffer_append(b, "abcdefg", 7), 0);
    EXPECT_EQ(string_buffer_append(b, "h", 1), -1);
    // Once the buffer has overflowed, even an empty append fails, and the length stays at 7.
    EXPECT_EQ(string_buffer_append(b, "", 0), -1);
    EXPECT_EQ(b->length, 7);
    EXPECT_TRUE(b->flags & STRING_BUFFER_OVERFLOWED);
    string_buffer_delete(b);
}

}  // namespace
