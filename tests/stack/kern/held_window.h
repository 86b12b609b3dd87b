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

}  // namespace kern_test
