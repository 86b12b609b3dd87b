/*
 * Allocates zeroed power-of-two arrays of list heads from tracked blocks and reports size - 1 as
 * the mask for indexing; hash_table_free returns them.
 */
#include "lib/stack/kern/hash_table.h"

#include <cstring>

#include "lib/stack/kern/load_lifetime.h"

namespace Kstn::System::Net {

hash_list_head* hash_table_alloc(int count, int, uint32_t* mask) {
    uint32_t size = 1;
    // A count below 2 (0 included) still gives a table of one.
    while (count > 1 && size <= static_cast<uint32_t>(count) / 2) size <<= 1;
    auto* table = static_cast<hash_list_head*>(tracked_alloc(size * sizeof(hash_list_head), alignof(hash_list_head)));
    if (table) std::memset(static_cast<void*>(table), 0, size * sizeof(hash_list_head));
    if (table && mask) *mask = size - 1;
    return table;
}

void hash_table_free(hash_list_head* table) { tracked_free(table); }

}  // namespace Kstn::System::Net
