/*
 * Fixed-capacity item pools: zone_create fills a caller-owned record and makes its mutex,
 * zone_set_slot_header can widen each slot, and zone_set_capacity must run before zone_alloc hands
 * out anything. Each zone keeps a stack of slot indexes in free_stack, where the entries below
 * used are handed out and the rest are free, plus one in-use bit per slot. zone_alloc pops from
 * position used and zone_free pushes back there, so the last item freed is the next one handed
 * out. A fixed table of up to 64 live zones serves zone_list.
 */
#include "lib/stack/kern/zone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/kern/load_lifetime.h"

namespace Kstn::System::Net {

namespace {

// Every zone made and not destroyed, for diagnostics (zone_list). Fixed
// room: the stack makes a few dozen.
struct zone_registry {
    std::mutex lock;
    // Zones past the 64th are not recorded; register_zone drops them silently.
    zone* zones[64];
    int count;
};
zone_registry registry{};

// At unload every zone's blocks (and some zone records) are returned: the
// registry forgets them all.
void forget_all_zones(void*) {
    std::lock_guard<std::mutex> g(registry.lock);
    registry.count = 0;
}

void register_zone(zone* z) {
    // The static local registers forget_all_zones with stack_at_release exactly once, on the first
    // zone made; a zone already in the table is not added twice.
    static const bool forget_at_release = stack_at_release(forget_all_zones, nullptr);
    (void)forget_at_release;
    std::lock_guard<std::mutex> g(registry.lock);
    for (int i = 0; i < registry.count; ++i) {
        if (registry.zones[i] == z) return;
    }
    if (registry.count < 64) registry.zones[registry.count++] = z;
}

void unregister_zone(zone* z) {
    std::lock_guard<std::mutex> g(registry.lock);
    for (int i = 0; i < registry.count; ++i) {
        if (registry.zones[i] == z) {
            // Moves the last entry into the hole, so the table's order changes on removal.
            registry.zones[i] = registry.zones[--registry.count];
            return;
        }
    }
}

}  // namespace

int zone_list(zone** out, int capacity) {
    std::lock_guard<std::mutex> g(registry.lock);
    for (int i = 0; i < registry.count && i < capacity; ++i) out[i] = registry.zones[i];
    // Returns the full count even when it exceeds capacity, so a caller can see that its array was
    // too small.
    return registry.count;
}

zone* zone_create(const char* name, int item_size, zone_constructor constructor, zone_destructor destructor,
                  zone* record) {
    auto* m = static_cast<stack_mutex*>(tracked_alloc(sizeof(stack_mutex), alignof(stack_mutex)));
    if (!m) return nullptr;
    *m = stack_mutex{};
    // On failure the mutex just allocated is returned, and the record is left untouched.
    if (!stack_mutex_init(m)) {
        tracked_free(m);
        return nullptr;
    }
    record->name = name;
    record->mutex = m;
    record->item_size = static_cast<uint32_t>(item_size);
    // slot_size starts equal to item_size; zone_set_slot_header widens it.
    record->slot_size = static_cast<uint32_t>(item_size);
    record->header = 0;
    record->capacity = 0;
    record->used = 0;
    record->constructor = constructor;
    record->destructor = destructor;
    register_zone(record);
    return record;
}

void zone_set_slot_header(zone* z, uint32_t header) {
    z->header = header;
    z->slot_size = z->item_size + header;
}

bool zone_set_capacity(zone* z, int count) {
    stack_lock_guard g(z->mutex);
    if (count < 0) count = 0;
    // A negative count is treated as 0; the allocations below still ask for at least one element
    // or byte, so none of them is zero-sized.
    size_t n = static_cast<size_t>(count);
    // Tracked blocks: the library's unload returns them.
    auto* stack = static_cast<uint32_t*>(tracked_alloc((n ? n : 1) * sizeof(uint32_t), alignof(uint32_t)));
    // Slabs start on a 256-byte boundary: mbufs and clusters stay aligned.
    auto* slab = static_cast<uint8_t*>(tracked_alloc(n * z->slot_size + 1, 256));
    // One bit per slot, rounded up to whole words, plus one word: 64 slots need 2 words, and 0
    // slots need 1.
    const size_t words = (n + 63) / 64 + 1;
    auto* bits = static_cast<uint64_t*>(tracked_alloc(words * sizeof(uint64_t), alignof(uint64_t)));
    if (!stack || !slab || !bits) {
        tracked_free(stack);
        tracked_free(slab);
        tracked_free(bits);
        z->capacity = 0;
        return false;
    }
    std::memset(slab, 0, n * z->slot_size + 1);
    std::memset(bits, 0, words * sizeof(uint64_t));
    // Every index starts free and in order, so the first zone_alloc gets slot 0.
    for (size_t i = 0; i < n; ++i) stack[i] = static_cast<uint32_t>(i);
    z->free_stack = stack;
    z->slab = slab;
    z->in_use = bits;
    z->capacity = static_cast<uint32_t>(n);
    z->used = 0;
    return true;
}

void* zone_alloc(zone* z, void* argument, int flags) {
    stack_lock_guard g(z->mutex);
    if (z->used >= z->capacity) return nullptr;
    // Takes the index at position used. For example, index 70 sets bit 6 of word 1.
    uint32_t index = z->free_stack[z->used++];
    z->in_use[index / 64] |= uint64_t{1} << (index % 64);
    uint8_t* slot = zone_slot(z, index);
    void* item = slot + z->header;
    if (flags & ZONE_ZERO) std::memset(item, 0, z->item_size);
    // With a header, the constructor gets the slot start so it can set up the header; without one,
    // it gets the item itself.
    if (z->constructor) z->constructor(z->header ? static_cast<void*>(slot) : item, static_cast<int>(z->item_size),
                                       argument, flags);
    return item;
}

void zone_destroy(zone* z) {
    unregister_zone(z);
    tracked_free(z->free_stack);
    tracked_free(z->slab);
    tracked_free(z->in_use);
    z->free_stack = nullptr;
    z->slab = nullptr;
    z->in_use = nullptr;
    z->capacity = z->used = 0;
    if (z->mutex) {
        stack_mutex_destroy(z->mutex);
        tracked_free(z->mutex);
        z->mutex = nullptr;
    }
}

int zone_index_of(const zone* z, const void* address) {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(z->slab);
    // Worked example: with slot_size 96, the address base + 200 gives index 2, even though it lies
    // 8 bytes into that slot.
    if (!z->slab || a < base || a >= base + static_cast<uintptr_t>(z->capacity) * z->slot_size) return -1;
    return static_cast<int>((a - base) / z->slot_size);
}

void zone_free(zone* z, void* item) {
    stack_lock_guard g(z->mutex);
    int index = zone_index_of(z, item);
    // The address must also be exactly the item start of its slot. In the example above, base +
    // 200 maps to slot 2 but is refused, because slot 2's item starts at base + 192 + header.
    if (index < 0 || static_cast<uint8_t*>(item) != zone_slot(z, static_cast<uint32_t>(index)) + z->header) {
        z->refused_frees.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "zone %s: free of %p, which is not one of its items, ignored\n", z->name, item);
        return;
    }
    uint64_t bit = uint64_t{1} << (index % 64);
    // A zone with used == 0 also refuses, so the --used below cannot wrap.
    if (!(z->in_use[index / 64] & bit) || z->used == 0) {
        z->refused_frees.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "zone %s: double free of item %d ignored\n", z->name, index);
        return;
    }
    z->in_use[index / 64] &= ~bit;
    // Pushes the index at position used - 1, where the next zone_alloc will take it.
    z->free_stack[--z->used] = static_cast<uint32_t>(index);
    if (z->destructor) {
        uint8_t* slot = zone_slot(z, static_cast<uint32_t>(index));
        z->destructor(z->header ? static_cast<void*>(slot) : item, static_cast<int>(z->item_size), nullptr);
    }
}

}  // namespace Kstn::System::Net
