// Race tests: holds the first thread that reaches a test hook point until
// the test lets it go. The test waits until a thread is held, lets it go
// and at once runs the other side, so that the two run together with
// nothing ordering the held thread's next steps after the other side's
// (ThreadSanitizer then sees an unlocked access as a race whichever comes
// first). Later threads pass the point.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/stack/kern/test_hooks.h"

namespace kern_test {

class held_window {
public:
    explicit held_window(Kstn::System::Net::test_hook_point point) : point_(point) {
        Kstn::System::Net::test_hook_set(point, &reached, this);
    }
    ~held_window() { Kstn::System::Net::test_hook_set(point_, nullptr, nullptr); }
    held_window(const held_window&) = delete;
    held_window& operator=(const held_window&) = delete;

    // Whether a thread is held (waits for one, within the limit).
    bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!held_.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held_.load();
    }
    void release() { go_.store(true); }

private:
    static void reached(void* argument) {
        auto* w = static_cast<held_window*>(argument);
        if (w->taken_.exchange(true)) return;
        w->held_.store(true);
        // Bounded, so that a test that fails before it releases still ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!w->go_.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    }

    Kstn::System::Net::test_hook_point point_;
    std::atomic<bool> taken_{false}, held_{false}, go_{false};
};

// Holds the first thread that reaches a point until the test lets it go,
// with nothing between the two threads that ThreadSanitizer counts as
// ordering (relaxed flags only). For a window that closes right after the
// point: the test runs the other side while the thread is still held, so
// that what the held thread did before the point stays unordered against
// it, though a lock the held thread takes afterwards would order a later
// start of the other side.
class quiet_hold {
public:
    explicit quiet_hold(Kstn::System::Net::test_hook_point point) : point_(point) {
        Kstn::System::Net::test_hook_set(point, &reached, this);
    }
    ~quiet_hold() {
        release();
        Kstn::System::Net::test_hook_set(point_, nullptr, nullptr);
    }
    quiet_hold(const quiet_hold&) = delete;
    quiet_hold& operator=(const quiet_hold&) = delete;

    bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!held_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held_.load(std::memory_order_relaxed);
    }
    void release() { go_.store(true, std::memory_order_relaxed); }

private:
    static void reached(void* argument) {
        auto* h = static_cast<quiet_hold*>(argument);
        if (h->taken_.exchange(true, std::memory_order_relaxed)) return;
        h->held_.store(true, std::memory_order_relaxed);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!h->go_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }

    Kstn::System::Net::test_hook_point point_;
    std::atomic<bool> taken_{false}, held_{false}, go_{false};
};

}  // namespace kern_test
