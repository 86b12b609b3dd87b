// Hash tables of list heads whose size is a power of two.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct hash_list_head {
    void* first;
};

// The largest power of two not above count (at least 1) of empty heads;
// mask = size - 1. Null when memory runs out. Free with hash_table_free.
hash_list_head* hash_table_alloc(int count, int ignored, uint32_t* mask);
void hash_table_free(hash_list_head* table);

}  // namespace Kstn::System::Net
