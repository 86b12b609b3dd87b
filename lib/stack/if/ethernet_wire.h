// Ethernet wire format: the 14-byte header, the types the stack knows and
// the address tests. No protocol state lives here.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/stack/kern/byte_order.h"

namespace Kstn::System::Net {

inline constexpr int ethernet_address_length = 6;
inline constexpr int ethernet_header_length = 14;  // destination, source, type
inline constexpr int ethernet_fcs_length = 4;      // trailing frame checksum
inline constexpr int ethernet_vlan_length = 4;     // an 802.1Q tag

namespace ethernet_type {
inline constexpr uint16_t ipv4 = 0x0800;
inline constexpr uint16_t arp = 0x0806;
inline constexpr uint16_t reverse_arp = 0x8035;
inline constexpr uint16_t vlan = 0x8100;
inline constexpr uint16_t ipv6 = 0x86DD;
}  // namespace ethernet_type

// Field offsets in the header.
inline constexpr int ethernet_destination_offset = 0;
inline constexpr int ethernet_source_offset = 6;
inline constexpr int ethernet_type_offset = 12;

inline uint16_t ethernet_header_type(const uint8_t* header) { return load_be16(header + ethernet_type_offset); }

inline void ethernet_write_header(uint8_t* header, const uint8_t* destination, const uint8_t* source,
                                  uint16_t type) {
    std::memcpy(header + ethernet_destination_offset, destination, ethernet_address_length);
    std::memcpy(header + ethernet_source_offset, source, ethernet_address_length);
    store_be16(header + ethernet_type_offset, type);
}

// The group bit: broadcast and multicast destinations.
inline bool ethernet_is_group(const uint8_t* address) { return (address[0] & 1) != 0; }

inline bool ethernet_is_broadcast(const uint8_t* address) {
    for (int i = 0; i < ethernet_address_length; ++i)
        if (address[i] != 0xff) return false;
    return true;
}

}  // namespace Kstn::System::Net
