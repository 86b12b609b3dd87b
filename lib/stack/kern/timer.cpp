// Timer service: a min-heap of callout deadlines served by a small pool of
// dispatcher threads, and a monitor that adds a dispatcher when every one is
// stuck in a handler while work is due. Every thread is joined: an idle
// dispatcher that ends is reaped by the monitor, and shutdown joins them
// all, so no thread is left running the library's code once it returns.
#include "lib/stack/kern/timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/thread.h"
#include "lib/stack/kern/tunables.h"
#include "platform/stackos/stackos.h"

namespace Kstn::System::Net {

namespace {

constexpr uint32_t not_in_heap = UINT32_MAX;

struct dispatcher {
    timer_callout* current = nullptr;
    bool current_gone = false;  // the handler destroyed its own callout
};

// One started dispatcher thread. The handle is set under the service lock
// right after the start, before the thread can take that lock.
struct worker {
    stack_thread* handle = nullptr;
};

enum class service_state { idle, running, stopping, stopped };

thread_local dispatcher* this_dispatcher = nullptr;

struct timer_service {
    std::mutex lock;
    std::condition_variable work;     // dispatchers wait for due work
    std::condition_variable done;     // destroyers and advance wait for handlers
    std::condition_variable monitor;  // the monitor waits for "all busy"
    std::vector<timer_callout*> heap;
    uint64_t next_sequence = 0;
    unsigned threads = 0;
    unsigned peak = 0;
    unsigned busy = 0;
    uint64_t all_busy_since = 0;  // real ms
    service_state state = service_state::idle;
    std::vector<worker*> workers;  // running dispatchers
    std::vector<worker*> exited;   // ended on their own, not yet joined
    stack_thread* monitor_thread = nullptr;

    timer_service() { heap.reserve(1024); }
};

// Returns the service's own blocks when the library unloads; the threads
// were joined by the shutdown before. The callouts are not touched: the
// records that hold them are being returned too.
void release_service_storage(void* argument) {
    auto* s = static_cast<timer_service*>(argument);
    std::lock_guard<std::mutex> lk(s->lock);
    if (s->state == service_state::running || s->state == service_state::stopping) return;
    std::vector<timer_callout*>().swap(s->heap);
    std::vector<worker*>().swap(s->workers);
    std::vector<worker*>().swap(s->exited);
}

// Never destroyed: callouts stay on its heap across a shutdown, and
// threads of the application may still arm or stop them at process exit.
// It lives in the library's own storage and gives back its blocks at
// unload.
timer_service& service() {
    static load_static<timer_service> storage;
    static timer_service* s = [] {
        timer_service* made = storage.construct();
        stack_at_release(release_service_storage, made);
        return made;
    }();
    return *s;
}

uint64_t real_ms() { return stackos::monotonic_ms(); }

bool earlier(const timer_callout* a, const timer_callout* b) {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->sequence < b->sequence;
}

void heap_set(timer_service& s, uint32_t i, timer_callout* c) {
    s.heap[i] = c;
    c->heap_index = i;
}

void sift_up(timer_service& s, uint32_t i) {
    timer_callout* c = s.heap[i];
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (!earlier(c, s.heap[parent])) break;
        heap_set(s, i, s.heap[parent]);
        i = parent;
    }
    heap_set(s, i, c);
}

void sift_down(timer_service& s, uint32_t i) {
    timer_callout* c = s.heap[i];
    uint32_t n = static_cast<uint32_t>(s.heap.size());
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(s.heap[child + 1], s.heap[child])) ++child;
        if (!earlier(s.heap[child], c)) break;
        heap_set(s, i, s.heap[child]);
        i = child;
    }
    heap_set(s, i, c);
}

void heap_remove(timer_service& s, timer_callout* c) {
    uint32_t i = c->heap_index;
    if (i == not_in_heap) return;
    timer_callout* last = s.heap.back();
    s.heap.pop_back();
    c->heap_index = not_in_heap;
    if (last == c) return;
    heap_set(s, i, last);
    sift_up(s, i);
    sift_down(s, last->heap_index);
}

// Puts c on the heap (or moves it) with its current deadline.
void heap_schedule(timer_service& s, timer_callout* c) {
    c->sequence = s.next_sequence++;
    if (c->heap_index == not_in_heap) {
        s.heap.push_back(c);
        c->heap_index = static_cast<uint32_t>(s.heap.size() - 1);
        sift_up(s, c->heap_index);
    } else {
        uint32_t i = c->heap_index;
        sift_up(s, i);
        sift_down(s, c->heap_index);
    }
    if (c->heap_index == 0) s.work.notify_one();
    if (s.busy == s.threads) s.monitor.notify_one();
}

bool due_work(timer_service& s) { return !s.heap.empty() && s.heap.front()->deadline <= stack_clock_ms(); }

void dispatcher_main(void*);

// Lock held.
bool start_dispatcher(timer_service& s) {
    auto* w = new (std::nothrow) worker();
    if (!w) return false;
    w->handle = thread_start(dispatcher_main, w);
    if (!w->handle) {
        delete w;
        return false;
    }
    s.workers.push_back(w);
    s.threads += 1;
    s.peak = std::max(s.peak, s.threads);
    return true;
}

// Runs c's handler and settles the callout afterwards; called and returns
// with the service lock held.
void run_handler(timer_service& s, std::unique_lock<std::mutex>& lk, dispatcher& me, timer_callout* c) {
    c->flags.fetch_and(~uint32_t{CALLOUT_WAITING}, std::memory_order_acq_rel);
    c->running = true;
    c->running_on = &me;
    me.current = c;
    me.current_gone = false;
    s.busy += 1;
    if (s.busy == s.threads) {
        s.all_busy_since = real_ms();
        s.monitor.notify_one();
    }
    timer_handler handler = c->handler;
    void* argument = c->argument;
    lk.unlock();
    handler(argument);
    lk.lock();
    s.busy -= 1;
    me.current = nullptr;
    if (me.current_gone) {
        s.done.notify_all();
        return;
    }
    c->running = false;
    c->running_on = nullptr;
    if (c->release) {
        timer_release release = c->release;
        void* release_argument = c->release_argument;
        c->release = nullptr;
        c->deferred = false;
        lk.unlock();
        release(release_argument);  // the record may be gone after this
        lk.lock();
        s.done.notify_all();
        return;
    }
    uint32_t flags = c->flags.load(std::memory_order_acquire);
    if (!(flags & CALLOUT_TERMINATING)) {
        if (c->deferred) {
            c->deferred = false;
            if (flags & CALLOUT_WAITING) heap_schedule(s, c);
        } else if ((flags & CALLOUT_ARMED) && !(flags & CALLOUT_WAITING)) {
            c->deadline = stack_clock_ms() + static_cast<uint64_t>(c->interval);
            c->flags.fetch_or(CALLOUT_WAITING, std::memory_order_acq_rel);
            heap_schedule(s, c);
        }
    }
    s.done.notify_all();
}

// Lock held: w leaves the running set for the monitor (or shutdown) to join.
void worker_ends(timer_service& s, worker* w) {
    s.workers.erase(std::find(s.workers.begin(), s.workers.end(), w));
    s.exited.push_back(w);
    s.threads -= 1;
    s.done.notify_all();
    s.monitor.notify_one();
}

// Joins and frees the given workers. Called without the service lock.
void join_workers(std::vector<worker*>& ws) {
    for (worker* w : ws) {
        thread_join_and_free(w->handle);
        delete w;
    }
    ws.clear();
}

void dispatcher_main(void* argument) {
    stackos::name_this_thread("qx-timer");
    auto* self = static_cast<worker*>(argument);
    timer_service& s = service();
    dispatcher me;
    this_dispatcher = &me;
    std::unique_lock<std::mutex> lk(s.lock);
    uint64_t idle_since = real_ms();
    for (;;) {
        if (s.state != service_state::running) {
            // Shutdown: whatever is due stays on the heap.
            worker_ends(s, self);
            this_dispatcher = nullptr;
            return;
        }
        if (due_work(s)) {
            timer_callout* c = s.heap.front();
            heap_remove(s, c);
            if (c->running) {
                c->deferred = true;  // never overlap: fire when the handler ends
                continue;
            }
            run_handler(s, lk, me, c);
            idle_since = real_ms();
            continue;
        }
        if (s.threads > timer_service_min_dispatchers && real_ms() - idle_since >= timer_service_idle_exit_ms) {
            worker_ends(s, self);
            this_dispatcher = nullptr;
            return;
        }
        uint64_t wait_ms = timer_service_idle_exit_ms;
        if (stack_clock_is_virtual()) {
            wait_ms = 20;  // advance() wakes us; this only bounds a missed wake-up
        } else if (!s.heap.empty()) {
            uint64_t now = stack_clock_ms();
            uint64_t d = s.heap.front()->deadline;
            wait_ms = std::min<uint64_t>(wait_ms, d > now ? d - now : 0);
        }
        s.work.wait_for(lk, std::chrono::milliseconds(wait_ms));
    }
}

void monitor_main(void*) {
    stackos::name_this_thread("qx-timer-watch");
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.state != service_state::running) return;
        if (!s.exited.empty()) {
            // Idle dispatchers that ended: join them off the lock (they
            // hold it no longer).
            std::vector<worker*> ended;
            ended.swap(s.exited);
            lk.unlock();
            join_workers(ended);
            lk.lock();
            continue;
        }
        if (s.busy < s.threads || s.threads >= timer_service_max_dispatchers) {
            s.monitor.wait(lk);
            continue;
        }
        if (!due_work(s)) {
            // All busy but nothing due yet: look again when the first
            // deadline passes (or something changes).
            uint64_t wait_ms = 20;
            if (!s.heap.empty() && !stack_clock_is_virtual()) {
                uint64_t now = stack_clock_ms();
                uint64_t d = s.heap.front()->deadline;
                wait_ms = std::max<uint64_t>(1, d > now ? d - now : 1);
            }
            s.monitor.wait_for(lk, std::chrono::milliseconds(wait_ms));
            continue;
        }
        uint64_t busy_for = real_ms() - s.all_busy_since;
        if (busy_for < timer_service_grow_after_ms) {
            s.monitor.wait_for(lk, std::chrono::milliseconds(timer_service_grow_after_ms - busy_for));
            continue;
        }
        if (!start_dispatcher(s)) {
            // The work stays on the heap for the next free dispatcher.
            std::fprintf(stderr, "timer service: cannot start another dispatcher\n");
            s.monitor.wait_for(lk, std::chrono::milliseconds(100));
        }
        s.all_busy_since = real_ms();
    }
}

// Lock held. Starts the threads when the service has never run; after a
// shutdown it stays stopped until timer_service_start.
void start_threads(timer_service& s) {
    s.state = service_state::running;
    for (unsigned i = 0; i < timer_service_min_dispatchers; ++i) {
        if (!start_dispatcher(s)) {
            std::fprintf(stderr, "timer service: cannot start its dispatchers\n");
            std::abort();
        }
    }
    stack_thread* m = thread_start(monitor_main, nullptr);
    if (!m) {
        std::fprintf(stderr, "timer service: cannot start its monitor\n");
        std::abort();
    }
    s.monitor_thread = m;
}

void ensure_started(timer_service& s) {
    if (s.state == service_state::idle) start_threads(s);
}

// Disarms c and marks it retired; returns true when its handler runs on
// another thread (the caller then waits or defers). Lock held.
bool retire(timer_service& s, timer_callout* c) {
    c->flags.store(CALLOUT_TERMINATING, std::memory_order_release);
    heap_remove(s, c);
    c->deferred = false;
    if (!c->running) return false;
    if (c->running_on == this_dispatcher) {
        // Destroyed from its own handler: the dispatcher forgets it.
        this_dispatcher->current_gone = true;
        return false;
    }
    return true;
}

}  // namespace

void timer_callout_init(timer_callout* c, int) {
    new (c) timer_callout{};
    c->flags.store(CALLOUT_INITIALISED, std::memory_order_relaxed);
    c->interval = 1;
    c->heap_index = not_in_heap;
}

int timer_callout_reset(timer_callout* c, int ticks, timer_handler handler, void* argument) {
    timer_service& s = service();
    std::lock_guard<std::mutex> lk(s.lock);
    ensure_started(s);
    uint32_t flags = c->flags.load(std::memory_order_acquire);
    if (flags & CALLOUT_TERMINATING) return 0;
    int result = (flags & CALLOUT_WAITING) ? 1 : 0;
    c->interval = std::max(ticks, 1);
    c->handler = handler;
    c->argument = argument;
    c->deadline = stack_clock_ms() + static_cast<uint64_t>(c->interval);
    c->flags.fetch_or(CALLOUT_ARMED | CALLOUT_WAITING, std::memory_order_acq_rel);
    if (c->deferred) return result;  // goes back on the heap when its handler ends
    heap_schedule(s, c);
    return result;
}

int timer_callout_stop(timer_callout* c) {
    timer_service& s = service();
    std::lock_guard<std::mutex> lk(s.lock);
    c->flags.fetch_and(~uint32_t{CALLOUT_ARMED | CALLOUT_WAITING}, std::memory_order_acq_rel);
    heap_remove(s, c);
    c->deferred = false;
    return 1;
}

bool timer_callout_claim(timer_callout* c) {
    // Lock-free: a reset that races with us either lands first (pending set,
    // the claim fails) or after (it re-arms what we just disarmed).
    uint32_t flags = c->flags.load(std::memory_order_acquire);
    for (;;) {
        if (!(flags & CALLOUT_ARMED) || (flags & CALLOUT_WAITING)) return false;
        if (c->flags.compare_exchange_weak(flags, flags & ~uint32_t{CALLOUT_ARMED}, std::memory_order_acq_rel))
            return true;
    }
}

void timer_callout_destroy(timer_callout* c) {
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    if (!retire(s, c)) return;
    if (stack_locks_held() > 0) {
        std::fprintf(stderr, "timer_callout_destroy waits for a handler while holding a stack lock\n");
    }
    s.done.wait(lk, [c] { return !c->running; });
}

int timer_callout_destroy_async(timer_callout* c, timer_release release, void* argument) {
    timer_service& s = service();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (c->release) return 1;  // already retired and waiting: keep the first release
        if (retire(s, c)) {
            c->release = release;
            c->release_argument = argument;
            return 1;
        }
    }
    if (release) release(argument);
    return 0;
}

namespace {

void group_member_done(void* argument) {
    auto* g = static_cast<timer_release_group*>(argument);
    if (g->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) g->release(g->argument);
}

}  // namespace

int timer_callout_destroy_all(timer_callout* const* callouts, int count, timer_release_group* group,
                              timer_release release, void* argument) {
    group->release = release;
    group->argument = argument;
    group->remaining.store(count + 1, std::memory_order_relaxed);
    int running = 0;
    for (int i = 0; i < count; ++i) running += timer_callout_destroy_async(callouts[i], group_member_done, group);
    group_member_done(group);
    return running;
}

void timer_service_advance(uint64_t ticks) {
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    ensure_started(s);
    if (!stack_clock_is_virtual()) return;
    uint64_t target = stack_clock_ms() + ticks;
    for (;;) {
        s.done.wait(lk, [&s] { return s.busy == 0 && (!due_work(s) || s.state != service_state::running); });
        if (s.state != service_state::running) return;  // nothing would run what falls due
        uint64_t now = stack_clock_ms();
        if (now >= target) break;
        uint64_t next = target;
        if (!s.heap.empty()) next = std::min(next, s.heap.front()->deadline);
        stack_clock_virtual_set(std::max(next, now));
        s.work.notify_all();
        s.done.wait_for(lk, std::chrono::milliseconds(1));
    }
}

void timer_service_settle() {
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    s.done.wait(lk, [&s] { return s.busy == 0 && (!due_work(s) || s.state != service_state::running); });
}

void timer_service_shutdown() {
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    if (s.state != service_state::running) {
        if (s.state == service_state::idle) s.state = service_state::stopped;
        // A concurrent shutdown joins; wait for it to finish.
        s.done.wait(lk, [&s] { return s.state != service_state::stopping; });
        return;
    }
    if (this_dispatcher) {
        std::fprintf(stderr, "timer_service_shutdown called from a timer handler\n");
        std::abort();
    }
    if (stack_locks_held() > 0) {
        std::fprintf(stderr, "timer_service_shutdown waits for handlers while holding a stack lock\n");
    }
    s.state = service_state::stopping;
    s.work.notify_all();
    s.monitor.notify_all();
    // The monitor first: once it is gone nobody starts another dispatcher.
    stack_thread* m = s.monitor_thread;
    s.monitor_thread = nullptr;
    lk.unlock();
    thread_join_and_free(m);
    lk.lock();
    // Each dispatcher ends once its handler (if any) has returned.
    s.done.wait(lk, [&s] { return s.workers.empty(); });
    std::vector<worker*> ended;
    ended.swap(s.exited);
    lk.unlock();
    join_workers(ended);
    lk.lock();
    s.state = service_state::stopped;
    s.done.notify_all();
}

void timer_service_start() {
    timer_service& s = service();
    std::unique_lock<std::mutex> lk(s.lock);
    s.done.wait(lk, [&s] { return s.state != service_state::stopping; });
    if (s.state == service_state::running) return;
    start_threads(s);
    s.work.notify_all();
}

bool timer_service_running() {
    timer_service& s = service();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.state == service_state::running;
}

unsigned timer_service_thread_count() {
    timer_service& s = service();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.threads;
}

unsigned timer_service_peak_thread_count() {
    timer_service& s = service();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.peak;
}

}  // namespace Kstn::System::Net
