// Stack clock over the platform's monotonic clock, with a virtual mode for
// tests.
#include "lib/stack/kern/clock.h"

#include <atomic>
#include <climits>
#include <cstdlib>

#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/tunables.h"
#include "platform/stackos/stackos.h"

namespace Kstn::System::Net {

namespace {

struct clock_state {
    uint64_t origin;
    std::atomic<uint32_t> tick_start;
    std::atomic<bool> virtual_mode{false};
    std::atomic<uint64_t> virtual_now{0};

    clock_state() : origin(stackos::monotonic_ms()), tick_start(0) {
        if (const char* env = std::getenv("QX_STACK_TICK_START")) {
            tick_start.store(static_cast<uint32_t>(std::strtoul(env, nullptr, 0)));
        }
    }
};

// Never destroyed: timer and queue threads read it until the process ends.
// In the library's own storage, so an unload leaves nothing behind.
clock_state& state() {
    static load_static<clock_state> storage;
    static clock_state* s = storage.construct();
    return *s;
}

}  // namespace

uint64_t stack_clock_ms() {
    clock_state& s = state();
    if (s.virtual_mode.load(std::memory_order_acquire)) return s.virtual_now.load(std::memory_order_acquire);
    return stackos::monotonic_ms() - s.origin;
}

uint64_t stack_ticks64() { return stack_clock_ms() + state().tick_start.load(std::memory_order_relaxed); }

uint32_t stack_ticks() { return static_cast<uint32_t>(stack_ticks64()); }

void stack_clock_set_tick_start(uint32_t start) { state().tick_start.store(start); }

void stack_clock_use_virtual() {
    clock_state& s = state();
    if (s.virtual_mode.load()) return;
    s.virtual_now.store(stackos::monotonic_ms() - s.origin);
    s.virtual_mode.store(true, std::memory_order_release);
}

bool stack_clock_is_virtual() { return state().virtual_mode.load(std::memory_order_acquire); }

void stack_clock_virtual_set(uint64_t ms) {
    clock_state& s = state();
    uint64_t now = s.virtual_now.load();
    while (ms > now && !s.virtual_now.compare_exchange_weak(now, ms)) {
    }
}

timeval current_time(timeval* out) {
    uint64_t ms = stack_ticks64();
    timeval tv{static_cast<int64_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
    if (out) *out = tv;
    return tv;
}

void precise_time(precise_time_value* out) {
    uint64_t ms = stack_ticks64();
    out->seconds = static_cast<int64_t>(ms / 1000);
    out->fraction = (ms % 1000) * 1000 * 18446744073709ull;
}

void timeval_subtract(timeval* a, const timeval* b) {
    int64_t us = (a->seconds - b->seconds) * 1000000 + (a->microseconds - b->microseconds);
    int64_t s = us / 1000000;
    int64_t rem = us % 1000000;
    if (rem < 0) {
        rem += 1000000;
        s -= 1;
    }
    a->seconds = s;
    a->microseconds = static_cast<int32_t>(rem);
}

int timeval_to_ticks(const timeval* interval) {
    int64_t sec = interval->seconds;
    int64_t usec = interval->microseconds;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    if (sec < 0) return 1;
    int64_t ticks;
    if (sec <= 2147) {
        ticks = (sec * 1000000 + usec + (tick - 1)) / tick + 1;
    } else if (sec <= INT_MAX / hz) {
        ticks = sec * hz + (usec + (tick - 1)) / tick + 1;
    } else {
        ticks = INT_MAX;
    }
    if (ticks < 0 || ticks > INT_MAX) ticks = INT_MAX;
    return static_cast<int>(ticks);
}

int64_t rate_window_start(uint32_t now) {
    // 0 means "no window yet", so a window opening at tick 0 (once every 49
    // days) keeps its tick in the low half and marks the high half instead
    // of being stored sign-extended: stored as 0, every event of that tick
    // would open it again.
    return now == 0 ? int64_t{1} << 32 : static_cast<int64_t>(static_cast<int32_t>(now));
}

int rate_limit_check(int64_t* window_start, int* count, int max_per_second) {
    uint32_t now = stack_ticks();
    uint32_t start = static_cast<uint32_t>(*window_start);
    if (*window_start == 0 || now - start >= static_cast<uint32_t>(hz)) {
        *window_start = rate_window_start(now);
        *count = 1;
        return 1;
    }
    *count += 1;
    return *count < max_per_second ? 1 : 0;
}

}  // namespace Kstn::System::Net
