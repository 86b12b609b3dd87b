/*
 * Fixed-capacity byte buffer: creation allocates the record and zero-filled data and marks both
 * owned, deletion frees only what the flags mark owned, and appends copy bytes one by one until
 * overflow, after which every append fails.
 */
#include "lib/stack/kern/string_buffer.h"

#include <new>

namespace Kstn::System::Net {

string_buffer* string_buffer_new(void*, int, int capacity) {
    if (capacity < 1) return nullptr;
    auto* b = new (std::nothrow) string_buffer{};
    if (!b) return nullptr;
    // Zero-filled and never written at or past length, so data[length] stays zero.
    b->data = new (std::nothrow) char[static_cast<size_t>(capacity)]();
    if (!b->data) {
        delete b;
        return nullptr;
    }
    b->capacity = capacity;
    b->flags = STRING_BUFFER_RECORD_OWNED | STRING_BUFFER_DATA_OWNED;
    return b;
}

void string_buffer_delete(string_buffer* buffer) {
    if (!buffer) return;
    if (buffer->flags & STRING_BUFFER_DATA_OWNED) delete[] buffer->data;
    if (buffer->flags & STRING_BUFFER_RECORD_OWNED) delete buffer;
}

int string_buffer_append(string_buffer* buffer, const void* bytes, int count) {
    if (buffer->flags & STRING_BUFFER_OVERFLOWED) return -1;
    const auto* in = static_cast<const char*>(bytes);
    for (int i = 0; i < count; ++i) {
        // One byte always stays free; no buffer is created growable.
        if (buffer->length >= buffer->capacity - 1) {
            buffer->flags |= STRING_BUFFER_OVERFLOWED;
            return -1;
        }
        // Example: capacity 4 holds 3 bytes; appending 5 copies 3, sets overflowed and returns -1,
        // keeping those 3.
        buffer->data[buffer->length++] = in[i];
    }
    return 0;
}

}  // namespace Kstn::System::Net
