// The stack's locks: the recursive stack_mutex (a plain mutex with an owner
// and a nesting count, so that a condition wait can release every level and
// restore it), the condition bound to it, the mutex pools, the
// shared/exclusive lock and the global locks made at start.
//
// Lock: stack_lock(&m) ... stack_unlock(&m), or stack_lock_guard. A thread
// may re-take a mutex it holds. Unlocking a mutex the thread does not own is
// a bug in our code: it is reported and the process aborts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

struct stack_mutex_block {
    std::mutex lock;
    std::atomic<uintptr_t> owner{0};  // token of the holding thread, 0 when free
    uint32_t count = 0;               // nesting; touched only by the owner
};

// Record of two words: initialised (1 once created) and the lock block.
struct stack_mutex {
    int initialised;
    stack_mutex_block* block;
};

namespace lock_detail {
inline thread_local int held = 0;
inline thread_local char token_byte = 0;
}  // namespace lock_detail

// A token unique to the calling thread while it lives (never 0).
inline uintptr_t stack_thread_token() { return reinterpret_cast<uintptr_t>(&lock_detail::token_byte); }
// Number of stack mutexes the calling thread holds (each counted once).
inline int stack_locks_held() { return lock_detail::held; }

stack_mutex_block* mutex_create(int ignored = 0);
void mutex_block_destroy(stack_mutex_block* block);
// Creates the lock block of a zeroed record; false when memory runs out.
bool stack_mutex_init(stack_mutex* m);
void stack_mutex_destroy(stack_mutex* m);

void stack_mutex_abort_not_owner(const stack_mutex* m);

inline void stack_lock(stack_mutex* m) {
    stack_mutex_block* b = m->block;
    uintptr_t self = stack_thread_token();
    if (b->owner.load(std::memory_order_relaxed) == self) {
        ++b->count;
        return;
    }
    b->lock.lock();
    b->owner.store(self, std::memory_order_relaxed);
    b->count = 1;
    ++lock_detail::held;
}

inline bool stack_try_lock(stack_mutex* m) {
    stack_mutex_block* b = m->block;
    uintptr_t self = stack_thread_token();
    if (b->owner.load(std::memory_order_relaxed) == self) {
        ++b->count;
        return true;
    }
    if (!b->lock.try_lock()) return false;
    b->owner.store(self, std::memory_order_relaxed);
    b->count = 1;
    ++lock_detail::held;
    return true;
}

inline void stack_unlock(stack_mutex* m) {
    stack_mutex_block* b = m->block;
    if (b->owner.load(std::memory_order_relaxed) != stack_thread_token() || b->count == 0) {
        stack_mutex_abort_not_owner(m);
    }
    if (--b->count == 0) {
        b->owner.store(0, std::memory_order_relaxed);
        --lock_detail::held;
        b->lock.unlock();
    }
}

inline bool stack_mutex_owned(const stack_mutex* m) {
    return m->block && m->block->owner.load(std::memory_order_relaxed) == stack_thread_token();
}

inline uint32_t stack_mutex_depth(const stack_mutex* m) { return stack_mutex_owned(m) ? m->block->count : 0; }

class stack_lock_guard {
public:
    explicit stack_lock_guard(stack_mutex* m) : m_(m) { stack_lock(m_); }
    ~stack_lock_guard() { stack_unlock(m_); }
    stack_lock_guard(const stack_lock_guard&) = delete;
    stack_lock_guard& operator=(const stack_lock_guard&) = delete;

private:
    stack_mutex* m_;
};

// A lock held from construction until unlock() or the end of the scope,
// whichever comes first; a null mutex holds nothing.
class stack_unique_lock {
public:
    explicit stack_unique_lock(stack_mutex* m) : m_(m) {
        if (m_) stack_lock(m_);
    }
    ~stack_unique_lock() { unlock(); }
    stack_unique_lock(const stack_unique_lock&) = delete;
    stack_unique_lock& operator=(const stack_unique_lock&) = delete;
    void unlock() {
        if (m_) stack_unlock(m_);
        m_ = nullptr;
    }

private:
    stack_mutex* m_;
};

// Conditions: a slot holding the record (null once destroyed).
struct stack_condition_record {
    std::condition_variable cv;
};
using stack_condition = stack_condition_record*;

stack_condition_record* condition_create();
void condition_destroy(stack_condition* slot);
// Releases every nesting level of the held mutex, waits, and re-takes it
// with its former nesting. 0 when woken.
int condition_wait(stack_condition_record* c, stack_mutex* m);
// As condition_wait with a limit in ticks: 35 (EWOULDBLOCK) once it passed;
// ticks <= 0 waits without limit. The limit runs on the stack clock.
int condition_timed_wait(stack_condition_record* c, stack_mutex* m, int ticks);
void condition_signal(stack_condition* slot);
void condition_broadcast(stack_condition* slot, int ignored = 0);

// Mutex pools: 128 mutexes, chosen by address hash or handed out in turn.
struct mutex_pool {
    uint32_t size;
    uint32_t mask;
    uint32_t shift;
    std::atomic<uint32_t> next;
    stack_mutex mutexes[mutex_pool_size];
};

bool mutex_pool_init(mutex_pool* pool);
stack_mutex* mutex_pool_by_address(mutex_pool* pool, const void* address);
stack_mutex* mutex_pool_next(mutex_pool* pool);

struct shared_exclusive_lock {
    stack_mutex* pool_mutex;
    int state;  // 0 free, -1 held exclusively
    stack_condition shared_waiters;
    int shared_waiter_count;
    stack_condition exclusive_waiters;
    int exclusive_waiter_count;
    uintptr_t holder;
};

void shared_exclusive_lock_init(shared_exclusive_lock* lock, const char* name);
void shared_exclusive_lock_exclusive(shared_exclusive_lock* lock);
void shared_exclusive_lock_unlock(shared_exclusive_lock* lock);

// Global locks, made by kernel_init and never destroyed.
extern mutex_pool lock_pool;
extern mutex_pool* file_lock_pool;
extern stack_mutex domain_list_lock;
extern stack_mutex accept_lock;
extern stack_mutex socket_count_lock;
extern stack_mutex giant_lock;
extern stack_mutex event_queue_global_lock;
extern stack_mutex event_list_default_lock;
extern stack_mutex event_filter_table_lock;
extern stack_mutex accept_filter_list_lock;

// Builds the pools and the global locks once; later calls do nothing.
void kernel_init();

}  // namespace Kstn::System::Net
