// Recursive stack mutex, conditions, mutex pools, the shared/exclusive lock
// and the global locks.
#include "lib/stack/kern/lock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"

namespace Kstn::System::Net {

// shared_exclusive_lock_init picks each lock's mutex from this pool by address; kernel_init fills
// it and the records below, whose block stays null until then.
mutex_pool lock_pool;
mutex_pool* file_lock_pool;
stack_mutex domain_list_lock;
stack_mutex accept_lock;
stack_mutex socket_count_lock;
stack_mutex giant_lock;
stack_mutex event_queue_global_lock;
stack_mutex event_list_default_lock;
stack_mutex event_filter_table_lock;
stack_mutex accept_filter_list_lock;

// Mutex blocks and condition records are tracked blocks: those still held
// when the library unloads (locks inside records that live until then) are
// returned with the stack's pools.
static_assert(std::is_trivially_destructible_v<stack_mutex_block>);

// The argument is unused; no destroy callback is given because the block is trivially destructible
// (asserted above), so release returns it without running anything.
stack_mutex_block* mutex_create(int) {
    void* p = tracked_alloc(sizeof(stack_mutex_block), alignof(stack_mutex_block));
    return p ? new (p) stack_mutex_block() : nullptr;
}

void mutex_block_destroy(stack_mutex_block* block) { tracked_free(block); }

// initialised follows block, so a failed creation leaves the record at 0 and null.
bool stack_mutex_init(stack_mutex* m) {
    m->block = mutex_create(0);
    m->initialised = m->block ? 1 : 0;
    return m->block != nullptr;
}

// A record without a block is left alone, so a second destroy or one after a failed init does
// nothing.
void stack_mutex_destroy(stack_mutex* m) {
    if (!m->block) return;
    mutex_block_destroy(m->block);
    m->block = nullptr;
    m->initialised = 0;
}

void stack_mutex_abort_not_owner(const stack_mutex* m) {
    std::fprintf(stderr, "stack_mutex %p released by a thread that does not hold it\n", static_cast<const void*>(m));
    std::abort();
}

// Unlike the mutex block, the record has a destructor, passed as the destroy callback for release;
// condition_destroy runs it itself because tracked_free does not.
stack_condition_record* condition_create() {
    void* p = tracked_alloc(sizeof(stack_condition_record), alignof(stack_condition_record),
                            [](void* c) { static_cast<stack_condition_record*>(c)->~stack_condition_record(); });
    return p ? new (p) stack_condition_record() : nullptr;
}

void condition_destroy(stack_condition* slot) {
    if (*slot) {
        (*slot)->~stack_condition_record();
        tracked_free(*slot);
    }
    *slot = nullptr;
}

namespace {

// Hands every nesting level of the held mutex to the wait and takes them
// back afterwards.
class nesting_release {
public:
    // Drops ownership and the held count before the wait gives up the std::mutex; the destructor
    // runs after the wait has retaken it, so nesting depth 3 before the wait is 3 again after it.
    explicit nesting_release(stack_mutex* m) : b_(m->block) {
        if (b_->owner.load(std::memory_order_relaxed) != stack_thread_token()) stack_mutex_abort_not_owner(m);
        saved_ = b_->count;
        b_->count = 0;
        b_->owner.store(0, std::memory_order_relaxed);
        --lock_detail::held;
    }
    ~nesting_release() {
        b_->owner.store(stack_thread_token(), std::memory_order_relaxed);
        b_->count = saved_;
        ++lock_detail::held;
    }
    std::mutex& lock() { return b_->lock; }

private:
    stack_mutex_block* b_;
    uint32_t saved_;
};

}  // namespace

// The std::mutex is already held, so adopt_lock wraps it without locking, and release() stops
// unique_lock from unlocking it. Without a predicate a spurious wakeup also returns 0, so callers
// re-check in a loop.
int condition_wait(stack_condition_record* c, stack_mutex* m) {
    nesting_release nr(m);
    std::unique_lock<std::mutex> lk(nr.lock(), std::adopt_lock);
    c->cv.wait(lk);
    lk.release();
    return 0;
}

int condition_timed_wait(stack_condition_record* c, stack_mutex* m, int ticks) {
    if (ticks <= 0) return condition_wait(c, m);
    nesting_release nr(m);
    std::unique_lock<std::mutex> lk(nr.lock(), std::adopt_lock);
    int result = 0;
    // On the real clock ticks count as milliseconds; a timeout gives STACK_EWOULDBLOCK, a wakeup
    // 0.
    if (!stack_clock_is_virtual()) {
        if (c->cv.wait_for(lk, std::chrono::milliseconds(ticks)) == std::cv_status::timeout) result = STACK_EWOULDBLOCK;
    } else {
        // Virtual time moves only when a test drives it: look at it every
        // real millisecond until woken or past the limit.
        uint64_t deadline = stack_clock_ms() + static_cast<uint64_t>(ticks);
        // Example: ticks 50 at virtual 1000 gives deadline 1050; a wakeup ends with 0, otherwise
        // the first poll after a test moves the clock to 1050 or later gives STACK_EWOULDBLOCK.
        for (;;) {
            if (c->cv.wait_for(lk, std::chrono::milliseconds(1)) == std::cv_status::no_timeout) break;
            if (stack_clock_ms() >= deadline) {
                result = STACK_EWOULDBLOCK;
                break;
            }
        }
    }
    lk.release();
    return result;
}

void condition_signal(stack_condition* slot) {
    if (*slot) (*slot)->cv.notify_one();
}

void condition_broadcast(stack_condition* slot, int) {
    if (*slot) (*slot)->cv.notify_all();
}

// Stops at the first mutex whose block cannot be made; earlier ones keep their blocks.
bool mutex_pool_init(mutex_pool* pool) {
    pool->size = mutex_pool_size;
    pool->mask = mutex_pool_mask;
    pool->shift = mutex_pool_shift;
    pool->next.store(0);
    for (auto& m : pool->mutexes) {
        if (!stack_mutex_init(&m)) return false;
    }
    return true;
}

// Only the low 32 address bits are hashed; the product's bits from shift upward, cut by mask, pick
// the mutex, so unrelated addresses may share one.
stack_mutex* mutex_pool_by_address(mutex_pool* pool, const void* address) {
    uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    uint32_t h = (a * 0x9e3779b9u) >> pool->shift;
    return &pool->mutexes[h & pool->mask];
}

// Round robin: the counter wraps freely and only its bits under mask choose the mutex.
stack_mutex* mutex_pool_next(mutex_pool* pool) {
    uint32_t i = pool->next.fetch_add(1, std::memory_order_relaxed);
    return &pool->mutexes[i & pool->mask];
}

// Several locks may share one pool mutex; it guards only state and the waiter counts, not the time
// the lock is held.
void shared_exclusive_lock_init(shared_exclusive_lock* lock, const char*) {
    lock->pool_mutex = mutex_pool_by_address(&lock_pool, lock);
    lock->state = 0;
    lock->shared_waiters = condition_create();
    lock->shared_waiter_count = 0;
    lock->exclusive_waiters = condition_create();
    lock->exclusive_waiter_count = 0;
    lock->holder = 0;
}

// A waiter counts itself while asleep so unlock knows to signal; the loop re-checks state because
// a wakeup may be spurious or another thread may win.
void shared_exclusive_lock_exclusive(shared_exclusive_lock* lock) {
    stack_lock(lock->pool_mutex);
    while (lock->state != 0) {
        lock->exclusive_waiter_count += 1;
        condition_wait(lock->exclusive_waiters, lock->pool_mutex);
        lock->exclusive_waiter_count -= 1;
    }
    lock->state = -1;
    lock->holder = stack_thread_token();
    stack_unlock(lock->pool_mutex);
}

// After an exclusive hold state goes from -1 to 0; all shared waiters are woken ahead of a single
// exclusive waiter.
void shared_exclusive_lock_unlock(shared_exclusive_lock* lock) {
    stack_lock(lock->pool_mutex);
    lock->state += 1;
    lock->holder = 0;
    if (lock->shared_waiter_count > 0) {
        condition_broadcast(&lock->shared_waiters);
    } else if (lock->exclusive_waiter_count > 0) {
        condition_signal(&lock->exclusive_waiters);
    }
    stack_unlock(lock->pool_mutex);
}

// call_once makes concurrent first callers wait for one build; ok short-circuits after a failure,
// which aborts rather than leaving locks without blocks.
void kernel_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        bool ok = mutex_pool_init(&lock_pool);
        static load_static<mutex_pool> file_pool_storage;
        file_lock_pool = file_pool_storage.construct();
        ok = ok && file_lock_pool && mutex_pool_init(file_lock_pool);
        for (stack_mutex* m : {&domain_list_lock, &accept_lock, &socket_count_lock, &giant_lock,
                               &event_queue_global_lock, &event_list_default_lock, &event_filter_table_lock,
                               &accept_filter_list_lock}) {
            ok = ok && stack_mutex_init(m);
        }
        if (!ok) {
            std::fprintf(stderr, "stack: no memory for the kernel locks\n");
            std::abort();
        }
    });
}

}  // namespace Kstn::System::Net
