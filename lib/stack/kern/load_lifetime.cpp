#include "lib/stack/kern/load_lifetime.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace Kstn::System::Net {

namespace {

// Sits right before the caller's block; `offset` leads back from the block
// to the start of the allocation.
struct alignas(16) tracked_header {
    tracked_header* prev;
    tracked_header* next;
    void (*destroy)(void*);
    std::size_t offset;
};

// std::mutex is trivially destructible here: no exit-time destructor.
std::mutex registry_lock;
tracked_header registry{&registry, &registry, nullptr, 0};  // guarded by registry_lock
std::size_t registry_count = 0;                              // guarded by registry_lock
bool released = false;                                       // guarded by registry_lock

struct hook_entry {
    release_hook hook;
    void* argument;
};
constexpr int max_hooks = 64;
hook_entry hooks[max_hooks];  // guarded by registry_lock
int hook_count = 0;           // guarded by registry_lock

void* block_of(tracked_header* h) { return reinterpret_cast<unsigned char*>(h) + sizeof(tracked_header); }

void unlink(tracked_header* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    registry_count -= 1;
}

void return_allocation(tracked_header* h) { std::free(reinterpret_cast<unsigned char*>(h) - h->offset); }

}  // namespace

void* tracked_alloc(std::size_t size, std::size_t alignment, void (*destroy)(void*)) {
    if (alignment < alignof(tracked_header)) alignment = alignof(tracked_header);
    if (alignment > 4096 || (alignment & (alignment - 1))) return nullptr;
    if (size > SIZE_MAX - alignment - sizeof(tracked_header)) return nullptr;
    // Room for the header and the alignment padding in front of the block.
    auto* raw = static_cast<unsigned char*>(std::malloc(size + sizeof(tracked_header) + alignment));
    if (!raw) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(tracked_header);
    auto aligned = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    auto* h = reinterpret_cast<tracked_header*>(aligned - sizeof(tracked_header));
    h->destroy = destroy;
    h->offset = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(h) - raw);
    std::lock_guard<std::mutex> g(registry_lock);
    h->next = &registry;
    h->prev = registry.prev;
    registry.prev->next = h;
    registry.prev = h;
    registry_count += 1;
    return block_of(h);
}

void tracked_free(void* block) {
    if (!block) return;
    auto* h = reinterpret_cast<tracked_header*>(static_cast<unsigned char*>(block) - sizeof(tracked_header));
    {
        std::lock_guard<std::mutex> g(registry_lock);
        unlink(h);
    }
    return_allocation(h);
}

std::size_t tracked_block_count() {
    std::lock_guard<std::mutex> g(registry_lock);
    return registry_count;
}

bool stack_at_release(release_hook hook, void* argument) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (hook_count == max_hooks) return false;
    hooks[hook_count++] = {hook, argument};
    return true;
}

void kernel_release() {
    for (;;) {
        hook_entry e;
        {
            std::lock_guard<std::mutex> g(registry_lock);
            if (released || hook_count == 0) break;
            e = hooks[--hook_count];
        }
        // Hooks may free tracked blocks: the lock is not held.
        e.hook(e.argument);
    }
    std::lock_guard<std::mutex> g(registry_lock);
    if (released) return;
    released = true;
    while (registry.next != &registry) {
        tracked_header* h = registry.next;
        unlink(h);
        if (h->destroy) h->destroy(block_of(h));
        return_allocation(h);
    }
}

bool kernel_released() {
    std::lock_guard<std::mutex> g(registry_lock);
    return released;
}

}  // namespace Kstn::System::Net
