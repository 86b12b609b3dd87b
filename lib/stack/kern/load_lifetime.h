// What the stack holds for one load of the library, and its return when
// the library is unloaded.
//
// The stack's pools (zone slabs and free stacks, hash tables, the blocks
// behind every stack mutex and condition) come from tracked blocks; what
// a module makes once per load that is none of these registers a release
// hook, or lives in the library's own storage (load_static). The
// library's unload calls kernel_release once no thread of the stack is
// left: the hooks run (last registered first), then every tracked block
// still held is returned. Records that pointed into them are dead from
// then on: the stack cannot be used again in this load.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Kstn::System::Net {

// A block that kernel_release returns if it is still held then. alignment
// is a power of two (at most 4096); destroy, when given, runs on the block
// before it is returned at release (not by tracked_free). Null when memory
// runs out.
void* tracked_alloc(std::size_t size, std::size_t alignment, void (*destroy)(void*) = nullptr);
void tracked_free(void* block);
// Blocks currently held (tests).
std::size_t tracked_block_count();

// A record in a tracked block (value-initialised); release runs its
// destructor when it is still held then. Null when memory runs out.
template <typename T, typename... A>
T* tracked_new(A&&... args) {
    void (*destroy)(void*) = nullptr;
    if constexpr (!std::is_trivially_destructible_v<T>) destroy = [](void* p) { static_cast<T*>(p)->~T(); };
    void* p = tracked_alloc(sizeof(T), alignof(T), destroy);
    return p ? new (p) T{std::forward<A>(args)...} : nullptr;
}

template <typename T>
void tracked_delete(T* record) {
    if (!record) return;
    record->~T();
    tracked_free(record);
}

// count value-initialised records of a trivially destructible type.
template <typename T>
T* tracked_new_array(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
    void* p = tracked_alloc(count * sizeof(T), alignof(T));
    if (!p) return nullptr;
    T* records = static_cast<T*>(p);
    for (std::size_t i = 0; i < count; ++i) new (records + i) T();
    return records;
}

// count zeroed elements of size bytes in a tracked block (free with
// tracked_free); null when memory runs out or the size overflows.
inline void* tracked_calloc(std::size_t count, std::size_t size) {
    if (size && count > static_cast<std::size_t>(-1) / size) return nullptr;
    void* p = tracked_alloc(count * size, alignof(std::max_align_t));
    if (p) __builtin_memset(p, 0, count * size);
    return p;
}

using release_hook = void (*)(void* argument);
// False when the table of hooks is full (the record then stays held).
bool stack_at_release(release_hook hook, void* argument);

// Runs the release hooks, then returns every tracked block still held.
// Call once, after every thread that could touch the stack has ended.
void kernel_release();
bool kernel_released();

// An object made once per load in the library's own storage: nothing to
// return at unload, and no destructor that could run while another
// static's destructor or an exiting thread still uses it.
template <typename T>
class load_static {
public:
    // Call once (from a function-local static's initialiser).
    template <typename... A>
    T* construct(A&&... args) {
        return new (storage_) T(std::forward<A>(args)...);
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace Kstn::System::Net
