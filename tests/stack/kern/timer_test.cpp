// Timer callouts on the virtual clock: the firing rules, re-arming from a
// handler, self-destruction, and tick comparisons across the 32-bit wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kern_fixture.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/kern/timer.h"
#include "tests/support/test_support.h"

namespace {

using namespace Kstn::System::Net;

struct probe {
    timer_callout callout;
    std::atomic<int> fired{0};
    // Written only by the handler. The test reads it after advance returns.
    std::vector<uint64_t> at;  // stack clock of each firing (dispatcher only)
    bool claim_and_stop = false;
};

void count_handler(void* arg) {
    auto* p = static_cast<probe*>(arg);
    // With claim_and_stop set, a successful claim disarms the callout. A failed claim skips the
    // firing without recording it.
    if (p->claim_and_stop && !timer_callout_claim(&p->callout)) return;
    p->at.push_back(stack_clock_ms());
    p->fired += 1;
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kern_test::kernel_up();
        // The virtual clock makes timer_service_advance the only thing that moves time, so firing
        // times can be compared exactly.
        stack_clock_use_virtual();
        timer_service_settle();
    }
};

TEST_F(TimerTest, ResetTwiceBeforeItFiresFiresOnceAfterTheSecondInterval) {
    probe p;
    p.claim_and_stop = true;
    timer_callout_init(&p.callout);
    uint64_t t0 = stack_clock_ms();
    // Reset returns 0 because nothing was pending. The second reset at t0+50 returns 1 because it
    // replaces a pending deadline, which moves it to t0+150.
    EXPECT_EQ(timer_callout_reset(&p.callout, 100, count_handler, &p), 0);
    timer_service_advance(50);
    EXPECT_EQ(timer_callout_reset(&p.callout, 100, count_handler, &p), 1);
    // Advancing 99 ticks reaches t0+149, one tick short, and the next tick fires it exactly at
    // t0+150.
    timer_service_advance(99);
    EXPECT_EQ(p.fired, 0);
    timer_service_advance(1);
    EXPECT_EQ(p.fired, 1);
    EXPECT_EQ(p.at.at(0), t0 + 150);
    timer_service_advance(1000);
    EXPECT_EQ(p.fired, 1) << "claimed and so disarmed";
    EXPECT_FALSE(timer_callout_armed(&p.callout));
    // After the claim the callout is idle, so this reset reports nothing pending again.
    EXPECT_EQ(timer_callout_reset(&p.callout, 10, count_handler, &p), 0);
    timer_callout_destroy(&p.callout);
}

TEST_F(TimerTest, StoppedBeforeItFiresDoesNotFire) {
    probe p;
    timer_callout_init(&p.callout);
    timer_callout_reset(&p.callout, 10, count_handler, &p);
    // This test expects stop to return 1 on the first call and on the repeated call alike.
    EXPECT_EQ(timer_callout_stop(&p.callout), 1);
    EXPECT_EQ(timer_callout_stop(&p.callout), 1);
    timer_service_advance(100);
    EXPECT_EQ(p.fired, 0);
    timer_callout_destroy(&p.callout);
}

TEST_F(TimerTest, AHandlerThatNeitherReArmsNorDisarmsFiresEveryInterval) {
    probe p;
    timer_callout_init(&p.callout);
    uint64_t t0 = stack_clock_ms();
    timer_callout_reset(&p.callout, 100, count_handler, &p);
    timer_service_advance(1000);
    // An interval of 100 over 1000 ticks gives firings at t0+100, t0+200, …, t0+1000: ten in all.
    EXPECT_EQ(p.fired, 10);
    for (size_t i = 0; i < p.at.size(); ++i) EXPECT_EQ(p.at[i], t0 + 100 * (i + 1));
    timer_callout_stop(&p.callout);
    timer_callout_destroy(&p.callout);
}

struct rearming {
    timer_callout callout;
    int fired = 0;
};

void rearm_handler(void* arg) {
    auto* r = static_cast<rearming*>(arg);
    r->fired += 1;
    // The protocol timers re-arm themselves: 200 ticks after each run.
    timer_callout_reset(&r->callout, 200, rearm_handler, r);
}

TEST_F(TimerTest, AHandlerThatReArmsUsesItsNewInterval) {
    rearming r;
    timer_callout_init(&r.callout);
    timer_callout_reset(&r.callout, 1, rearm_handler, &r);
    timer_service_advance(1);
    EXPECT_EQ(r.fired, 1);
    timer_service_advance(1000);
    // The first run is at tick 1. Runs follow at 201, 401, 601, 801 and 1001, which are all inside
    // the next 1000 ticks: 6 runs in all.
    EXPECT_EQ(r.fired, 6);
    timer_callout_stop(&r.callout);
    timer_callout_destroy(&r.callout);
}

struct self_destroying {
    timer_callout callout;
    std::atomic<int>* fired;
};

void destroy_self_handler(void* arg) {
    auto* s = static_cast<self_destroying*>(arg);
    // Copied out before the delete, which frees s.
    std::atomic<int>* fired = s->fired;
    timer_callout_destroy(&s->callout);  // from its own handler: no wait
    delete s;                            // the service must not touch it again
    *fired += 1;
}

TEST_F(TimerTest, DestroyFromItsOwnHandler) {
    std::atomic<int> fired{0};
    for (int i = 0; i < 20; ++i) {
        auto* s = new self_destroying{{}, &fired};
        timer_callout_init(&s->callout);
        // Due from 5 to 24 ticks out, so all 20 fire within the 100 ticks advanced below.
        timer_callout_reset(&s->callout, 5 + i, destroy_self_handler, s);
    }
    timer_service_advance(100);
    EXPECT_EQ(fired, 20);
}

TEST_F(TimerTest, AsyncDestroyOfAnIdleCalloutReleasesAtOnce) {
    probe p;
    timer_callout_init(&p.callout);
    timer_callout_reset(&p.callout, 10, count_handler, &p);
    bool released = false;
    // The callout is armed but no handler is running, so the release runs before the call returns,
    // and the call reports 0 runs to wait for.
    EXPECT_EQ(timer_callout_destroy_async(&p.callout, [](void* a) { *static_cast<bool*>(a) = true; }, &released), 0);
    EXPECT_TRUE(released);
    EXPECT_EQ(timer_callout_reset(&p.callout, 10, count_handler, &p), 0) << "a retired callout stays retired";
    timer_service_advance(100);
    EXPECT_EQ(p.fired, 0);
}

TEST_F(TimerTest, TicksCompareAcrossTheWrap) {
    // Start 5000 ticks before the wrap so that this case crosses it.
    stack_clock_set_tick_start(static_cast<uint32_t>(0xFFFFFFFFull - 5000 - stack_clock_ms()));
    uint32_t t0 = stack_ticks();
    EXPECT_GT(t0, 0xFFFF0000u);
    probe p;
    timer_callout_init(&p.callout);
    timer_callout_reset(&p.callout, 1000, count_handler, &p);
    timer_service_advance(10000);
    uint32_t t1 = stack_ticks();
    // Unsigned subtraction wraps, so the difference stays 10000 even though t1 is numerically
    // smaller than t0.
    EXPECT_EQ(t1 - t0, 10000u);
    EXPECT_TRUE(tick_before(t0, t1));
    EXPECT_FALSE(tick_before(t1, t0));
    EXPECT_EQ(p.fired, 10);
    timer_callout_stop(&p.callout);
    timer_callout_destroy(&p.callout);

    int64_t window = 0;
    int count = 0;
    // With a limit of 200, the first 199 checks pass and the 200th is refused in this window.
    for (int i = 0; i < 199; ++i) EXPECT_EQ(rate_limit_check(&window, &count, 200), 1);
    EXPECT_EQ(rate_limit_check(&window, &count, 200), 0);
    timer_service_advance(999);
    // 999 ticks later the same window still refuses. At 1000 ticks a new window opens and passes
    // again.
    EXPECT_EQ(rate_limit_check(&window, &count, 200), 0);
    timer_service_advance(1);
    EXPECT_EQ(rate_limit_check(&window, &count, 200), 1) << "a new window 1000 ticks later";
}

// The tick count passes 0 once every 49 days: a window that opens at that
// tick limits like any other.
TEST_F(TimerTest, ARateLimitWindowOpenedAtTickZeroCounts) {
    stack_clock_set_tick_start(static_cast<uint32_t>(0 - stack_clock_ms()));
    ASSERT_EQ(stack_ticks(), 0u);
    int64_t window = 0;
    int count = 0;
    int allowed = 0;
    // Of 250 checks, 199 pass, exactly as in a window opened at any other tick.
    for (int i = 0; i < 250; ++i) allowed += rate_limit_check(&window, &count, 200);
    EXPECT_EQ(allowed, 199);
    // The ICMP replies' lock-free record alike.
    response_rate_limit replies{"replies", {0}, {0}};
    allowed = 0;
    for (int i = 0; i < 250; ++i) allowed += response_rate_check(&replies, 200);
    EXPECT_EQ(allowed, 199);
    timer_service_advance(1000);
    EXPECT_EQ(rate_limit_check(&window, &count, 200), 1) << "a new window 1000 ticks later";
}

struct slow_probe {
    timer_callout callout;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void slow_handler(void* arg) {
    auto* p = static_cast<slow_probe*>(arg);
    p->started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p->finished = true;
}

// Shutdown waits for the running handler, joins every dispatcher and the
// monitor, leaves armed callouts unfired until the service starts again,
// and a second shutdown does nothing.
TEST_F(TimerTest, ShutdownJoinsItsThreadsAndStaysStoppedUntilStarted) {
    kern_test::watchdog dog("timer shutdown", std::chrono::seconds(60));
    slow_probe slow;
    timer_callout_init(&slow.callout);
    timer_callout_reset(&slow.callout, 10, slow_handler, &slow);
    // Moves the clock 10 ms ahead, so the 10-tick callout is due without calling advance.
    stack_clock_virtual_set(stack_clock_ms() + 10);  // a dispatcher notices within its wait slice
    while (!slow.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(timer_service_running());
    const int before = qxtest::threadCount();
    // The thread count includes the monitor as well as the dispatchers, and shutdown is expected
    // to join all of them.
    const unsigned service_threads = timer_service_thread_count() + 1;  // and the monitor
    timer_service_shutdown();
    EXPECT_TRUE(slow.finished) << "shutdown returned while a handler ran";
    EXPECT_FALSE(timer_service_running());
    EXPECT_EQ(timer_service_thread_count(), 0u);
    // Waits up to about one second for the exited threads to disappear from the process's thread
    // count.
    for (int i = 0; i < 100 && qxtest::threadCount() > before - static_cast<int>(service_threads); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(qxtest::threadCount(), before - static_cast<int>(service_threads));
    timer_callout_stop(&slow.callout);
    timer_callout_destroy(&slow.callout);

    // Stopped: arming works, nothing fires, nothing starts a thread.
    probe p;
    timer_callout_init(&p.callout);
    // Arming works while the service is stopped. It returns 0 because nothing was pending.
    EXPECT_EQ(timer_callout_reset(&p.callout, 100, count_handler, &p), 0);
    timer_service_advance(1000);
    timer_service_settle();
    EXPECT_EQ(p.fired, 0);
    EXPECT_EQ(timer_service_thread_count(), 0u);
    // A second shutdown of a service that is already stopped.
    timer_service_shutdown();

    // Started again, the callout armed meanwhile fires.
    timer_service_start();
    EXPECT_TRUE(timer_service_running());
    EXPECT_GT(timer_service_thread_count(), 0u);
    // The callout armed while the service was stopped fires now that the service runs again.
    timer_service_advance(100);
    EXPECT_GE(p.fired, 1);
    timer_callout_stop(&p.callout);
    timer_callout_destroy(&p.callout);
}

}  // namespace
