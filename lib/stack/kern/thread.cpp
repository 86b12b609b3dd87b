/*
 * Starts stack threads with the tunable stack size, and joins each one before freeing its record.
 */
#include "lib/stack/kern/thread.h"

#include <new>

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

stack_thread* thread_start(void (*function)(void*), void* argument) {
    auto* t = new (std::nothrow) stack_thread();
    if (!t) return nullptr;
    // A failed start leaves the handle null, so the record is freed and null returned.
    t->thread = stackos::start_thread(stack_thread_stack_size, [function, argument] { function(argument); });
    if (!t->thread) {
        delete t;
        return nullptr;
    }
    return t;
}

void thread_join_and_free(stack_thread* t) {
    if (!t) return;
    t->thread->join();
    delete t;
}

}  // namespace Kstn::System::Net
