// Timer callouts on the real clock, under a watchdog: destroy while a
// sibling handler is blocked on the caller's lock, self-destroy, reset
// racing a firing timer, growth of the dispatcher pool while handlers block,
// and 640 armed callouts served by a handful of threads.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kern_fixture.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/tunables.h"
#include "tests/support/test_support.h"

namespace {

using namespace Kstn::System::Net;
using namespace std::chrono_literals;
using kern_test::watchdog;

// Polls pred once per millisecond until it holds or the limit passes. The predicate is checked
// before the deadline, so even a zero limit gets one try. It returns false only when the deadline
// passes while pred is still false.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An owner record in the shape of TCP's control block: a lock, two
// callouts and a release group; handlers take the owner's lock first.
struct owner {
    // released points outside the record because owner_release deletes the record before it sets
    // the flag. a_entered tells the test that handler a has started and is about to block on lock.
    stack_mutex lock{};
    timer_callout a, b;
    timer_release_group group;
    std::atomic<bool> a_entered{false};
    std::atomic<int> acted{0};
    std::atomic<bool>* released;
};

// Shared by all 200 rounds of the destroy test, which expects it to stay 0.
std::atomic<int> acted_after_destroy{0};

void owner_handler_a(void* arg) {
    auto* o = static_cast<owner*>(arg);
    // Set before taking the lock, so the test can see that this handler is running while the test
    // itself still holds the lock.
    o->a_entered = true;
    stack_lock(&o->lock);  // blocks while the destroying thread holds it
    // By now the owner destroyed the callout: the record is still valid and
    // the callout disarmed, so the handler does nothing.
    if (timer_callout_claim(&o->a)) acted_after_destroy += 1;
    stack_unlock(&o->lock);
}

void owner_handler_b(void* arg) {
    auto* o = static_cast<owner*>(arg);
    stack_lock(&o->lock);
    // acted counts only the runs of b whose claim succeeded. A run that loses the claim to the
    // destroy does nothing.
    if (timer_callout_claim(&o->b)) o->acted += 1;
    stack_unlock(&o->lock);
}

void owner_release(void* arg) {
    auto* o = static_cast<owner*>(arg);
    // Copied out first, because after the delete the record can no longer be read.
    std::atomic<bool>* released = o->released;
    stack_mutex_destroy(&o->lock);
    delete o;  // a late touch of the record would show under ASan
    *released = true;
}

TEST(TimerStress, DestroyWhileASiblingHandlerWaitsForTheCallersLock) {
    kern_test::kernel_up();
    watchdog dog("destroy while blocked", 60s);
    // In each round the test holds the lock while a's handler is already waiting for it, so
    // destroy_all has to return without waiting for that handler.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> released{false};
        auto* o = new owner();
        o->released = &released;
        ASSERT_TRUE(stack_mutex_init(&o->lock));
        timer_callout_init(&o->a);
        timer_callout_init(&o->b);
        stack_lock(&o->lock);
        timer_callout_reset(&o->a, 1, owner_handler_a, o);
        // Round % 3 makes b due 1, 2 or 3 ticks out, so b may be pending, may be firing, or may
        // also be stuck on the lock when the destroy runs.
        timer_callout_reset(&o->b, 1 + round % 3, owner_handler_b, o);
        ASSERT_TRUE(wait_for([&] { return o->a_entered.load(); }, 10s));
        // The handler of a now waits for our lock: destroying must not wait.
        timer_callout* both[] = {&o->a, &o->b};
        // Handler a is in progress, so at least one callout is reported as running. The release
        // must wait for it and run later, not here.
        int running = timer_callout_destroy_all(both, 2, &o->group, owner_release, o);
        EXPECT_GE(running, 1);
        EXPECT_FALSE(released.load()) << "released while a handler still runs";
        // Unlocking lets a's handler finish, fail its claim and return, and only after that does
        // owner_release run.
        stack_unlock(&o->lock);
        ASSERT_TRUE(wait_for([&] { return released.load(); }, 10s));
    }
    EXPECT_EQ(acted_after_destroy.load(), 0);
}

struct self_killer {
    timer_callout callout;
    std::atomic<int>* done;
};

// done is read before the destroy because the release deletes s, and it may do so before the call
// returns. A handler destroying its own callout is expected to get 0, not a count of runs
// elsewhere.
void self_kill(void* arg) {
    auto* s = static_cast<self_killer*>(arg);
    std::atomic<int>* done = s->done;
    if (timer_callout_destroy_async(&s->callout, [](void* p) { delete static_cast<self_killer*>(p); }, s) != 0) {
        ADD_FAILURE() << "a handler's own callout reported as running elsewhere";
    }
    *done += 1;
}

TEST(TimerStress, HandlersDestroyTheirOwnCallouts) {
    kern_test::kernel_up();
    watchdog dog("self-destroy", 60s);
    std::atomic<int> done{0};
    // 500 callouts due between 1 and 20 ticks out. Each handler destroys and frees its own record,
    // so the test only waits for all 500 to report.
    constexpr int count = 500;
    for (int i = 0; i < count; ++i) {
        auto* s = new self_killer{{}, &done};
        timer_callout_init(&s->callout);
        timer_callout_reset(&s->callout, 1 + i % 20, self_kill, s);
    }
    ASSERT_TRUE(wait_for([&] { return done.load() == count; }, 30s));
}

struct racer {
    stack_mutex lock{};
    timer_callout callout;
    // armed_sequence is written just before each reset. handled_sequence copies it when a run
    // claims the callout, so an equal value proves that a run saw that re-arm.
    int armed_sequence = 0;    // under lock
    int handled_sequence = 0;  // under lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
};

void racer_handler(void* arg) {
    auto* r = static_cast<racer*>(arg);
    // fetch_add returns the previous count, so a nonzero value means another run of this same
    // handler had not yet returned.
    if (r->inside.fetch_add(1) != 0) r->overlap = true;
    stack_lock(&r->lock);
    if (timer_callout_claim(&r->callout)) r->handled_sequence = r->armed_sequence;
    stack_unlock(&r->lock);
    r->inside.fetch_sub(1);
}

TEST(TimerStress, ResetRacingAFiringTimerIsNeverLost) {
    kern_test::kernel_up();
    watchdog dog("reset racing", 60s);
    racer r;
    ASSERT_TRUE(stack_mutex_init(&r.lock));
    timer_callout_init(&r.callout);
    // The fixed seed makes the pattern of random sleeps the same on every run.
    std::mt19937 rng(5);
    for (int i = 1; i <= 3000; ++i) {
        stack_lock(&r.lock);
        r.armed_sequence = i;
        timer_callout_reset(&r.callout, 1, racer_handler, &r);
        stack_unlock(&r.lock);
        // About one iteration in eight sleeps up to 1499 µs, so some resets land while the
        // previous run is firing and others land on an idle callout.
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        // At i = 500, 1000, …, 3000 the loop stops re-arming until a run has claimed re-arm i. A
        // reset swallowed by a firing timer would stall here and fail after 10 s.
        if (i % 500 == 0) {
            // Every re-arm must be followed by a run that sees it.
            ASSERT_TRUE(wait_for(
                [&] {
                    stack_lock_guard g(&r.lock);
                    return r.handled_sequence == i;
                },
                10s))
                << "re-arm " << i << " was lost";
        }
    }
    EXPECT_FALSE(r.overlap.load()) << "a handler overlapped itself";
    timer_callout_stop(&r.callout);
    timer_callout_destroy(&r.callout);
    stack_mutex_destroy(&r.lock);
}

void quick_handler(void* arg) { *static_cast<std::atomic<int>*>(arg) += 1; }

TEST(TimerStress, SixHundredFortyCalloutsNeedOnlyAHandfulOfThreads) {
    kern_test::kernel_up();
    watchdog dog("scale", 60s);
    int before = qxtest::threadCount();
    constexpr int count = 640;
    std::vector<timer_callout> callouts(count);
    std::vector<std::atomic<int>> fired(count);
    for (int i = 0; i < count; ++i) {
        timer_callout_init(&callouts[i]);
        // Intervals spread over 20 to 219 ticks. A callout whose handler neither re-arms nor
        // claims fires every interval, so each one keeps firing.
        timer_callout_reset(&callouts[i], 20 + i % 200, quick_handler, &fired[i]);
    }
    ASSERT_TRUE(wait_for(
        [&] {
            for (auto& f : fired)
                if (f.load() < 2) return false;
            return true;
        },
        30s));
    int after = qxtest::threadCount();
    unsigned timer_threads = timer_service_thread_count();
    std::printf("threads: %d before, %d with 640 armed callouts; %u timer dispatchers\n", before, after,
                timer_threads);
    EXPECT_LE(timer_threads, 6u);
    // Measured on the whole process, so it also counts any other threads started while the
    // callouts ran.
    EXPECT_LE(after - before, 7);
    for (auto& c : callouts) {
        timer_callout_stop(&c);
        timer_callout_destroy(&c);
    }
}

struct blocker {
    timer_callout callout;
    std::atomic<bool>* gate;
    std::atomic<int>* entered;
};

void blocking_handler(void* arg) {
    auto* b = static_cast<blocker*>(arg);
    *b->entered += 1;
    while (!b->gate->load()) std::this_thread::sleep_for(1ms);
    timer_callout_stop(&b->callout);
}

TEST(TimerStress, PoolGrowsWhileEveryDispatcherIsBlocked) {
    kern_test::kernel_up();
    watchdog dog("pool growth", 60s);
    std::atomic<bool> gate{false};
    std::atomic<int> entered{0};
    // Two more blocking callouts than the minimum pool, so the minimum number of dispatchers
    // cannot hold them all at once.
    std::vector<blocker> blockers(timer_service_min_dispatchers + 2);
    for (auto& b : blockers) {
        b.gate = &gate;
        b.entered = &entered;
        timer_callout_init(&b.callout);
        timer_callout_reset(&b.callout, 1, blocking_handler, &b);
    }
    // No handler returns before the gate opens, so reaching the full count means all of them are
    // inside their handlers at the same moment.
    ASSERT_TRUE(wait_for([&] { return entered.load() == static_cast<int>(blockers.size()); }, 20s));
    std::atomic<int> quick{0};
    timer_callout q;
    timer_callout_init(&q);
    timer_callout_reset(&q, 1, quick_handler, &quick);
    // The quick callout can only run on a dispatcher beyond the blocked ones, which shows that the
    // pool grew.
    ASSERT_TRUE(wait_for([&] { return quick.load() >= 1; }, 20s)) << "a timer starved behind blocked handlers";
    EXPECT_LE(timer_service_thread_count(), timer_service_max_dispatchers);
    unsigned grown = timer_service_thread_count();
    EXPECT_GT(grown, timer_service_min_dispatchers);
    gate = true;
    timer_callout_stop(&q);
    timer_callout_destroy(&q);
    // Destroyed only after the gate opened; otherwise a destroy waiting for a blocked handler
    // would never return.
    for (auto& b : blockers) timer_callout_destroy(&b.callout);
    // The extra dispatchers end once they have idled long enough.
    ASSERT_TRUE(wait_for([] { return timer_service_thread_count() == timer_service_min_dispatchers; },
                         std::chrono::milliseconds(timer_service_idle_exit_ms * 3)))
        << "grew to " << grown << ", still " << timer_service_thread_count();
}

struct slow {
    timer_callout callout;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void slow_handler(void* arg) {
    auto* s = static_cast<slow*>(arg);
    s->started = true;
    std::this_thread::sleep_for(50ms);
    s->finished = true;
}

TEST(TimerStress, BlockingDestroyWaitsForTheRunningHandler) {
    kern_test::kernel_up();
    watchdog dog("blocking destroy", 60s);
    slow s;
    timer_callout_init(&s.callout);
    timer_callout_reset(&s.callout, 1, slow_handler, &s);
    ASSERT_TRUE(wait_for([&] { return s.started.load(); }, 10s));
    timer_callout_stop(&s.callout);
    // The handler sleeps 50 ms after setting started, so finished can only be true here if destroy
    // waited for the run to end.
    timer_callout_destroy(&s.callout);  // no stack lock held: it may wait
    EXPECT_TRUE(s.finished.load());
}

}  // namespace
