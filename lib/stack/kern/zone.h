// Zones: pools of fixed-size items with a capacity fixed once at start.
// Items come back last-freed-first-used. An in-use bitmap catches a double
// free (logged and ignored), and a free of an address outside the slab or
// off an item boundary is refused the same way.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

using zone_constructor = int (*)(void* item, int size, void* argument, int flags);
using zone_destructor = void (*)(void* item, int size, void* argument);

enum zone_alloc_flags : int {
    ZONE_NOWAIT = 1,
    ZONE_ZERO = 0x100,
};

struct zone {
    const char* name;
    stack_mutex* mutex;
    uint32_t item_size;  // bytes handed to the caller
    uint32_t capacity;
    uint32_t used;
    uint32_t* free_stack;  // capacity item indexes; [used, capacity) are free
    uint8_t* slab;
    zone_constructor constructor;
    zone_destructor destructor;
    // Slot layout: a slot may carry a header before the item (the cluster
    // zone keeps its reference count there); items start header bytes into
    // their slot.
    uint32_t slot_size;
    uint32_t header;
    uint64_t* in_use;  // one bit per slot
    std::atomic<uint32_t> refused_frees;
};

// Fills the caller's zeroed record; capacity 0 until zone_set_capacity.
// Null when the mutex cannot be made.
zone* zone_create(const char* name, int item_size, zone_constructor constructor, zone_destructor destructor,
                  zone* record);
// Gives a slot a header of `header` bytes before each item (before
// zone_set_capacity).
void zone_set_slot_header(zone* z, uint32_t header);
// Sizes the zone once: a zeroed slab of count items. False when memory
// runs out (the zone then hands out nothing).
bool zone_set_capacity(zone* z, int count);
// An item, or null when every item is in use. flags 0x100 zeroes it; the
// constructor runs under the zone's mutex with the argument and flags.
void* zone_alloc(zone* z, void* argument, int flags);
// Returns an item (the address zone_alloc gave); refuses and logs frees of
// items not in use, outside the slab or off an item boundary.
void zone_free(zone* z, void* item);

// Returns everything a zone holds. The stack's own zones live until the
// process ends; this is for zones whose owner ends first (tests, tools).
void zone_destroy(zone* z);

// The zones made and not destroyed, for diagnostics: up to capacity of
// them are written to out; returns how many there are.
int zone_list(zone** out, int capacity);

// Index of the slot holding address (anywhere inside the slot), or -1.
int zone_index_of(const zone* z, const void* address);
inline uint8_t* zone_slot(const zone* z, uint32_t index) { return z->slab + static_cast<size_t>(index) * z->slot_size; }
inline uint32_t zone_used(zone* z) {
    stack_lock_guard g(z->mutex);
    return z->used;
}

}  // namespace Kstn::System::Net
