// A fixed-capacity text buffer that fails for good once it overflows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::System::Net {

enum string_buffer_flags : uint32_t {
    STRING_BUFFER_GROWABLE = 0x1,
    STRING_BUFFER_DATA_OWNED = 0x10000,
    STRING_BUFFER_OVERFLOWED = 0x40000,
    STRING_BUFFER_RECORD_OWNED = 0x80000,
};

struct string_buffer {
    char* data;
    uintptr_t reserved;
    int capacity;
    int length;
    uint32_t flags;
};

string_buffer* string_buffer_new(void* ignored1, int ignored2, int capacity);
void string_buffer_delete(string_buffer* buffer);
// 0 when all bytes went in; -1 when the buffer is or becomes overflowed.
int string_buffer_append(string_buffer* buffer, const void* bytes, int count);

}  // namespace Kstn::System::Net
