// The UDP header (RFC 768) and the checksum of a received datagram. No
// protocol state lives here.
#pragma once

#include <cstdint>

#include "lib/stack/kern/byte_order.h"

namespace Kstn::System::Net {

struct mbuf;

// Fields as on the wire: ports, length (header included) and checksum.
struct udp_header {
    uint16_t source_port;
    uint16_t destination_port;
    uint8_t length[2];
    uint8_t checksum[2];

    int datagram_length() const { return load_be16(length); }
    bool has_checksum() const { return checksum[0] != 0 || checksum[1] != 0; }
};
static_assert(sizeof(udp_header) == 8);

inline constexpr int udp_header_size = 8;

// Checksum of the UDP datagram of `length` bytes at `offset` in the chain
// over the IPv4 pseudo header (addresses in network order); 0 for a
// correct received datagram.
uint16_t udp_ipv4_checksum(const mbuf* chain, int offset, int length, uint32_t source, uint32_t destination);

}  // namespace Kstn::System::Net
