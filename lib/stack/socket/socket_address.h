// Socket addresses inside the stack: a length byte, a family byte, then the
// family's bytes (IPv4 16 bytes in all, IPv6 28). Heap copies come from
// socket_address_copy and go back through socket_address_free.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct socket_address {
    uint8_t length;
    uint8_t family;
    uint8_t data[14];
};

inline constexpr int socket_address_max_length = 255;

// A heap copy of length bytes (room for at least a whole socket_address)
// whose length byte is set to length; null when memory runs out.
socket_address* socket_address_copy(const void* bytes, int length);
void socket_address_free(socket_address* address);

}  // namespace Kstn::System::Net
