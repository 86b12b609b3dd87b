// A transfer between a caller's segments and the stack (the socket layer
// copies send data in and receive data out through it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::System::Net {

struct call_context;

struct io_segment {
    void* base;
    size_t length;
};

enum io_space : int {
    IO_SPACE_USER = 0,
    IO_SPACE_SYSTEM = 1,
    IO_SPACE_NONE = 2,  // counters move, nothing is copied
};

enum io_direction : int {
    IO_READ = 0,   // from the stack to the segments
    IO_WRITE = 1,  // from the segments into the stack
};

struct io_transfer {
    io_segment* segments;
    int segment_count;
    int64_t offset;
    int32_t resid;  // bytes left
    int space;
    int direction;
    call_context* context;
};

// Copies up to count bytes between buffer and the segments in the
// transfer's direction, advancing segments, offset and bytes left. 0.
int io_transfer_move(void* buffer, int count, io_transfer* io);

}  // namespace Kstn::System::Net
