#include "lib/stack/kern/hash_table.h"

#include <new>

namespace Kstn::System::Net {

hash_list_head* hash_table_alloc(int count, int, uint32_t* mask) {
    uint32_t size = 1;
    // A count below 2 (0 included) still gives a table of one.
    while (count > 1 && size <= static_cast<uint32_t>(count) / 2) size <<= 1;
    auto* table = new (std::nothrow) hash_list_head[size]();
    if (table && mask) *mask = size - 1;
    return table;
}

void hash_table_free(hash_list_head* table) { delete[] table; }

}  // namespace Kstn::System::Net
