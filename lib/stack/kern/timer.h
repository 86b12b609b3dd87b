// Timer callouts and the timer service that runs them.
//
// A callout is a record its owner embeds (TCP's control block holds five).
// timer_callout_reset arms it; when the interval has passed, one of a few
// dispatcher threads runs the handler without any lock of ours. The
// service keeps a heap of deadlines; dispatchers grow in number, up to a
// cap, while every one of them has been busy with due work waiting
// (handlers may block on locks that application threads hold), and the
// extra ones end again when idle.
//
// Rules the protocols rely on:
//  - a handler never overlaps itself and runs off the arming thread;
//  - armed (2) stays set while the handler runs, so a callout whose handler
//    neither re-arms nor clears armed fires again after the same interval;
//  - reset marks the callout pending (waiting, 4); the dispatcher clears the
//    mark just before the handler runs, so a re-arm made while the timer
//    fires is never lost. A protocol handler acts only when the callout is
//    armed and not pending, and disarms it first: timer_callout_claim();
//  - destroy never has to wait while the caller holds stack locks: the
//    asynchronous form reports whether the handler is running and calls the
//    owner's release routine once it has ended, so a late handler finds its
//    record valid and disarmed; a handler that destroys its own callout is
//    never touched by the service again.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kstn::System::Net {

enum timer_callout_flag : uint32_t {
    CALLOUT_ARMED = 2,
    CALLOUT_WAITING = 4,  // pending: armed and waiting for its deadline
    CALLOUT_INITIALISED = 16,
    CALLOUT_TERMINATING = 32,
};

using timer_handler = void (*)(void*);
using timer_release = void (*)(void*);

struct timer_callout {
    uintptr_t reserved[2];
    int interval;  // ticks, at least 1
    void* argument;
    timer_handler handler;
    std::atomic<uint32_t> flags;
    // Owned by the timer service (guarded by its lock).
    uint64_t deadline;  // stack clock ms
    uint64_t sequence;  // arming order among equal deadlines
    uint32_t heap_index;
    bool running;
    bool deferred;  // fell due while its handler still ran
    void* running_on;
    timer_release release;
    void* release_argument;
};

// Shared completion of an owner's several callouts (TCP's five).
struct timer_release_group {
    std::atomic<int> remaining;
    timer_release release;
    void* argument;
};

void timer_callout_init(timer_callout* c, int ignored = 0);
// Arms the callout for max(ticks, 1) ticks. 1 when it was already pending
// on an earlier arming (that arming is replaced), else 0. Ignored once
// the callout is being destroyed.
int timer_callout_reset(timer_callout* c, int ticks, timer_handler handler, void* argument);
// Disarms it; a pending firing is cancelled. Always 1.
int timer_callout_stop(timer_callout* c);
// Disarms and retires the callout, waiting for a running handler to end
// unless called from that handler. Only for callers that hold no stack
// lock (stack stop); the owner may free the record afterwards.
void timer_callout_destroy(timer_callout* c);
// Disarms and retires the callout without waiting. release(argument) runs
// exactly once: before this returns 0 when no handler is running, or on the
// dispatcher right after the running handler ends (result 1). The owner
// frees the callout's record in release, not before.
int timer_callout_destroy_async(timer_callout* c, timer_release release, void* argument);
// The same for several callouts of one owner: release(argument) runs once,
// after every running handler among them has ended. Returns how many were
// still running. The group record lives in the owner's record.
int timer_callout_destroy_all(timer_callout* const* callouts, int count, timer_release_group* group,
                              timer_release release, void* argument);

inline bool timer_callout_armed(const timer_callout* c) {
    return (c->flags.load(std::memory_order_acquire) & CALLOUT_ARMED) != 0;
}
inline bool timer_callout_pending(const timer_callout* c) {
    return (c->flags.load(std::memory_order_acquire) & CALLOUT_WAITING) != 0;
}
// For protocol handlers: true (and the callout disarmed) when it is armed
// and was not re-armed since this firing; false when it was stopped or
// reset meanwhile, in which case the handler does nothing.
bool timer_callout_claim(timer_callout* c);

// The service's threads start with the first arming. Shutdown stops and
// joins every dispatcher and the monitor, waiting for running handlers to
// return; callers hold no stack lock and are no handler. Afterwards
// callouts can still be armed, stopped and destroyed, but nothing fires
// until timer_service_start runs the service again. A second shutdown
// does nothing.
void timer_service_shutdown();
void timer_service_start();
bool timer_service_running();

// Test hooks.
// Runs the virtual clock forward by ticks, firing everything that falls due
// in deadline order and waiting for each batch of handlers to end. Callers
// must hold no lock that handlers take.
void timer_service_advance(uint64_t ticks);
// Waits (real time) until no handler runs and nothing is due.
void timer_service_settle();
unsigned timer_service_thread_count();
unsigned timer_service_peak_thread_count();

}  // namespace Kstn::System::Net
