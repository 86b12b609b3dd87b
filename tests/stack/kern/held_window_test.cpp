// The held window of the race tests: a thread that took a point's hook
// while one window was open, and runs it only after the next window
// opened (it lost its processor in between), is not the next window's
// thread. Nothing but the test's own threads reaches the point here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "lib/stack/kern/test_hooks.h"
#include "tests/stack/kern/held_window.h"

namespace {

using namespace Kstn::System::Net;
using Clock = std::chrono::steady_clock;

// Stops the late thread right after it took the hook, until let go.
std::atomic<bool> late_stopped{false}, late_go{false};
thread_local bool is_late = false;

void stop_the_late_one(test_hook_point) {
    if (!is_late) return;
    late_stopped.store(true);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!late_go.load() && Clock::now() < end) std::this_thread::yield();
}

bool wait_for(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(HeldWindow, ALateCallerIsNotTheNextWindowsThread) {
    const test_hook_point point = test_hook_point::link_address_copy;
    test_hook_taken.store(&stop_the_late_one);
    auto first = std::make_unique<kern_test::held_window>(point);
    std::atomic<bool> late_done{false};
    std::jthread late([&] {
        is_late = true;
        test_hook_reached(point);
        late_done.store(true);
    });
    EXPECT_TRUE(wait_for([] { return late_stopped.load(); }));
    first.reset();
    kern_test::held_window second(point);
    late_go.store(true);
    // The late thread passes; were it taken for the second window's first
    // thread, it would be held there.
    EXPECT_TRUE(wait_for([&] { return late_done.load() || second.wait_held(std::chrono::seconds(0)); }));
    EXPECT_TRUE(late_done.load());
    EXPECT_FALSE(second.wait_held(std::chrono::seconds(0)));
    std::jthread next([point] { test_hook_reached(point); });
    EXPECT_TRUE(second.wait_held());
    second.release();
    next.join();
    late.join();
    test_hook_taken.store(nullptr);
}

}  // namespace
