// The stack's clock: millisecond ticks, calendar-free time since start, the
// timeval helpers and the per-second rate check.
//
// The clock is monotonic. Tests may switch it to a virtual clock that only
// moves when driven (timer_service_advance), so that minutes of protocol
// time pass in milliseconds. The 32-bit tick count may be started at any
// value (QX_STACK_TICK_START in the environment, or
// stack_clock_set_tick_start) so that wrap-around comparisons get exercised.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct timeval {
    int64_t seconds;
    int32_t microseconds;  // normalised to 0..999999
};

struct precise_time_value {
    int64_t seconds;
    uint64_t fraction;  // binary fraction of a second
};

// Milliseconds of the stack clock since it started (64 bits, no wrap).
uint64_t stack_clock_ms();
// The stack's tick count: 32 bits that wrap; compare with tick_before().
uint32_t stack_ticks();
// Ticks without the wrap (tick start included).
uint64_t stack_ticks64();

// Seconds for the routing table's expiry times (ARP's entries): whole
// seconds of the stack clock, counted from 1 so that 0 can keep meaning
// "never". Not the wall clock: expiry only compares these values with one
// another, and a step of the wall clock must neither age nor revive an
// entry. Moves with the virtual clock in tests.
inline int64_t stack_calendar_seconds() { return static_cast<int64_t>(stack_clock_ms() / 1000) + 1; }

inline bool tick_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// Test hooks. Switching to the virtual clock keeps the current reading.
void stack_clock_set_tick_start(uint32_t start);
void stack_clock_use_virtual();
bool stack_clock_is_virtual();
// Moves the virtual clock forward to ms (never back). Timer tests go through
// timer_service_advance, which also runs what falls due.
void stack_clock_virtual_set(uint64_t ms);

// Time since start: seconds and microseconds of the tick count. Returns the
// value and stores it when out is not null.
timeval current_time(timeval* out);
void precise_time(precise_time_value* out);
// a := a - b, normalised.
void timeval_subtract(timeval* a, const timeval* b);
// Interval in ticks, rounded up, plus one; computed in 64 bits.
int timeval_to_ticks(const timeval* interval);

// 1 when the event may proceed, 0 when it is to be suppressed. The window
// start holds the tick at which the window began, sign-extended (0: unset).
int rate_limit_check(int64_t* window_start, int* count, int max_per_second);
// The window start stored for a window opening at now: never 0.
int64_t rate_window_start(uint32_t now);

}  // namespace Kstn::System::Net
