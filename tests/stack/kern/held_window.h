// Race tests: holds the first thread that reaches a test hook point until
// the test lets it go. The test waits until a thread is held, lets it go
// and at once runs the other side, so that the two run together with
// nothing ordering the held thread's next steps after the other side's
// (ThreadSanitizer then sees an unlocked access as a race whichever comes
// first). Later threads pass the point.
//
// The stack's queue threads are not joined by a test: one that was held
// (or one that merely passes) may reach the point again just as the window
// goes, and run the hook it took there only after the next window on the
// point has opened. A thread takes the hook and its argument together (one
// binding), so it runs with its own window's argument; that argument is no
// pointer to the window but the window's number, and what a thread looks
// at lives in static storage: a late caller finds its window over and
// passes, and never counts as the first thread of a later window on the
// same point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "lib/stack/kern/test_hooks.h"

namespace kern_test {

namespace held_window_detail {

struct point_state {
    std::atomic<uint64_t> armed{0};  // the window whose first thread is still to come
    std::atomic<uint64_t> held{0};   // the window whose thread is held
    std::atomic<uint64_t> go{0};     // windows up to this one let their thread go
};
inline constexpr int points = static_cast<int>(Kstn::System::Net::test_hook_point::count);
static_assert(points < 256);
inline point_state states[points];
inline std::atomic<uint64_t> next_number{1};

}  // namespace held_window_detail

class held_window {
public:
    explicit held_window(Kstn::System::Net::test_hook_point point)
        : point_(point), number_(held_window_detail::next_number.fetch_add(1)) {
        slot_state().armed.store(number_);
        Kstn::System::Net::test_hook_set(point, &reached, argument_of(point, number_));
    }
    ~held_window() {
        Kstn::System::Net::test_hook_set(point_, nullptr, nullptr);
        uint64_t armed = number_;
        slot_state().armed.compare_exchange_strong(armed, 0);
        release();
    }
    held_window(const held_window&) = delete;
    held_window& operator=(const held_window&) = delete;

    // Whether a thread is held (waits for one, within the limit).
    bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!is_held() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return is_held();
    }
    void release() {
        // Numbers only grow: a later window never holds back this one's thread.
        std::atomic<uint64_t>& go = slot_state().go;
        uint64_t seen = go.load();
        while (seen < number_ && !go.compare_exchange_weak(seen, number_)) {
        }
    }

private:
    using state = held_window_detail::point_state;

    static void* argument_of(Kstn::System::Net::test_hook_point point, uint64_t number) {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(number << 8 | static_cast<uint64_t>(point)));
    }

    static void reached(void* argument) {
        const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument));
        state& s = held_window_detail::states[value & 0xff];
        uint64_t number = value >> 8;
        if (!s.armed.compare_exchange_strong(number, 0)) return;  // not the first, or the window is over
        number = value >> 8;
        s.held.store(number);
        // Bounded, so that a test that fails before it releases still ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (s.go.load() < number && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    }

    state& slot_state() const { return held_window_detail::states[static_cast<int>(point_)]; }
    bool is_held() const { return slot_state().held.load() == number_; }

    Kstn::System::Net::test_hook_point point_;
    uint64_t number_;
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
