// ARP wire format for IPv4 over Ethernet-like links: the fixed 8-byte part
// and the four addresses behind it, whose places follow from the two
// length bytes. No protocol state lives here.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/stack/kern/byte_order.h"

namespace Kstn::System::Net {

inline constexpr uint16_t arp_hardware_ethernet = 1;
inline constexpr uint16_t arp_protocol_ipv4 = 0x0800;
inline constexpr int arp_fixed_length = 8;  // types, lengths, operation
inline constexpr int arp_ipv4_length = 4;

namespace arp_operation {
inline constexpr uint16_t request = 1;
inline constexpr uint16_t reply = 2;
inline constexpr uint16_t reverse_request = 3;
inline constexpr uint16_t reverse_reply = 4;
}  // namespace arp_operation

// Bytes of a packet with these address lengths.
constexpr int arp_packet_length(int hardware_length, int protocol_length = arp_ipv4_length) {
    return arp_fixed_length + 2 * (hardware_length + protocol_length);
}

// A view of an ARP packet. The fixed part may be read once 8 bytes are
// there; the addresses only once the caller has checked that the packet
// holds arp_packet_length of its own two length bytes.
class arp_view {
public:
    explicit arp_view(uint8_t* bytes) : p_(bytes) {}

    uint16_t hardware_type() const { return load_be16(p_); }
    uint16_t protocol_type() const { return load_be16(p_ + 2); }
    int hardware_length() const { return p_[4]; }
    int protocol_length() const { return p_[5]; }
    uint16_t operation() const { return load_be16(p_ + 6); }
    int length() const { return arp_packet_length(hardware_length(), protocol_length()); }

    uint8_t* sender_hardware() const { return p_ + arp_fixed_length; }
    uint8_t* sender_protocol() const { return sender_hardware() + hardware_length(); }
    uint8_t* target_hardware() const { return sender_protocol() + protocol_length(); }
    uint8_t* target_protocol() const { return target_hardware() + hardware_length(); }

    void set_hardware_type(uint16_t v) { store_be16(p_, v); }
    void set_operation(uint16_t v) { store_be16(p_ + 6, v); }
    // Writes the fixed part for IPv4 with the given hardware length.
    void set_fixed(uint16_t hardware_type, int hardware_length, uint16_t operation) {
        store_be16(p_, hardware_type);
        store_be16(p_ + 2, arp_protocol_ipv4);
        p_[4] = static_cast<uint8_t>(hardware_length);
        p_[5] = arp_ipv4_length;
        store_be16(p_ + 6, operation);
    }

private:
    uint8_t* p_;
};

// An IPv4 address as it lies in the packet (kept in network order).
inline uint32_t arp_load_ipv4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void arp_store_ipv4(uint8_t* p, uint32_t network_order) { std::memcpy(p, &network_order, sizeof network_order); }

}  // namespace Kstn::System::Net
