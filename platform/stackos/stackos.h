// The operating-system services the user-space stack needs, and nothing
// else: a monotonic millisecond clock, a strong random source and threads
// with an explicit stack size. The stack calls no other OS primitive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace stackos {

// Milliseconds of the monotonic clock (never goes back, unaffected by
// calendar changes). The origin is arbitrary.
uint64_t monotonic_ms();

// Fills the buffer from the kernel's CSPRNG. Blocks only until the pool is
// first initialised at boot; never fails once the process runs (aborts when
// the kernel refuses, which leaves nothing secure to fall back on).
void strong_random(void* buffer, size_t length);

// A started thread. Joining or detaching is the owner's choice; destroying
// a handle that was neither detaches it.
class thread_handle {
public:
    virtual ~thread_handle() = default;
    virtual void join() = 0;
    virtual void detach() = 0;
    virtual bool joinable() const = 0;
};

// Starts body on a new thread with the given stack size in bytes. Returns
// null when the thread cannot be created (resources exhausted).
std::unique_ptr<thread_handle> start_thread(size_t stack_size, std::function<void()> body);

// Names the calling thread for profilers and /proc (at most 15 characters
// are kept).
void name_this_thread(const char* name);

}  // namespace stackos
