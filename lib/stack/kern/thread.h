// Starting the stack's own threads (protocol queues, timer dispatchers).
// Every thread gets the stack size of tunables.h.
#pragma once

#include <memory>

#include "platform/stackos/stackos.h"

namespace Kstn::System::Net {

struct stack_thread {
    std::unique_ptr<stackos::thread_handle> thread;
};

// A new thread running function(argument) at once; null when it cannot be
// started. The handle joins or detaches; deleting it detaches.
stack_thread* thread_start(void (*function)(void*), void* argument);
void thread_join_and_free(stack_thread* t);

}  // namespace Kstn::System::Net
