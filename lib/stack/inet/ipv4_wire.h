// IPv4 and ICMPv4 wire formats: header layouts, field accessors and the
// socket address of the family. No protocol state lives here.
//
// Multi-byte fields are kept as they lie on the wire and read through
// kern/byte_order.h. Input leaves received headers so; only output takes
// total length and fragment field in host order (see ipv4.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/stack/kern/byte_order.h"

namespace Kstn::System::Net {

struct socket_address;

// Generic view of any stack socket address: length byte, family byte.
inline uint8_t socket_address_length(const void* a) { return static_cast<const uint8_t*>(a)[0]; }
inline uint8_t socket_address_family(const void* a) { return static_cast<const uint8_t*>(a)[1]; }

// {length 16, family 2, port (network order), address (network order), 8 zero bytes}
struct socket_address_ipv4 {
    uint8_t length;
    uint8_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(socket_address_ipv4) == 16);

inline socket_address_ipv4 make_socket_address_ipv4(uint32_t address_network, uint16_t port_network = 0) {
    socket_address_ipv4 a{};
    a.length = 16;
    a.family = 2;
    a.port = port_network;
    a.address = address_network;
    return a;
}
inline socket_address* as_socket_address(socket_address_ipv4* a) { return reinterpret_cast<socket_address*>(a); }
inline socket_address_ipv4* as_ipv4(socket_address* a) { return reinterpret_cast<socket_address_ipv4*>(a); }
inline const socket_address_ipv4* as_ipv4(const socket_address* a) {
    return reinterpret_cast<const socket_address_ipv4*>(a);
}

// Link-level socket address (family 18) of an interface.
struct socket_address_link {
    uint8_t length;
    uint8_t family;
    uint16_t index;
    uint8_t type;
    uint8_t name_length;
    uint8_t address_length;
    uint8_t selector_length;
    uint8_t data[46];  // name bytes, then address bytes
};

struct ipv4_header {
    uint8_t version_length;  // version << 4 | header length in words
    uint8_t tos;
    uint16_t total_length;
    uint16_t id;
    uint16_t fragment;  // flags (0x8000 reserved, 0x4000 DF, 0x2000 MF) | offset in 8-byte units
    uint8_t ttl;
    uint8_t protocol;
    uint16_t checksum;
    uint32_t source;
    uint32_t destination;

    int version() const { return version_length >> 4; }
    int header_length() const { return (version_length & 0x0f) * 4; }
    void set_version_length(int length) { version_length = static_cast<uint8_t>(0x40 | (length >> 2)); }
};
static_assert(sizeof(ipv4_header) == 20);

namespace ipv4_fragment_field {
inline constexpr uint16_t reserved = 0x8000;
inline constexpr uint16_t dont_fragment = 0x4000;
inline constexpr uint16_t more_fragments = 0x2000;
inline constexpr uint16_t offset_mask = 0x1fff;
}  // namespace ipv4_fragment_field
inline constexpr int ipv4_max_packet = 65535;
inline constexpr int ipv4_default_ttl = 64;

inline constexpr int IPPROTO_ICMP_STACK = 1;
inline constexpr int IPPROTO_TCP_STACK = 6;
inline constexpr int IPPROTO_UDP_STACK = 17;

// IP options.
namespace ipv4_option {
inline constexpr uint8_t end = 0;
inline constexpr uint8_t nop = 1;
inline constexpr uint8_t record_route = 7;
inline constexpr uint8_t timestamp = 68;
inline constexpr uint8_t security = 130;
inline constexpr uint8_t loose_source_route = 131;
inline constexpr uint8_t strict_source_route = 137;
inline constexpr uint8_t copied = 0x80;
}  // namespace ipv4_option

// Address tests on network-order values.
inline bool ipv4_is_multicast(uint32_t a) { return (be32_to_host(a) & 0xf0000000u) == 0xe0000000u; }
inline bool ipv4_is_loopback_net(uint32_t a) { return (be32_to_host(a) >> 24) == 127; }

// ICMP header: type, code, checksum, then a 4-byte word whose meaning
// depends on the type (identifier and sequence, gateway, pointer, MTU).
struct icmp_header {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    union {
        struct {
            uint16_t id;
            uint16_t sequence;
        } echo;
        uint32_t gateway;
        uint8_t pointer;
        struct {
            uint16_t unused;
            uint16_t mtu;
        } frag;
        uint32_t word;
    } u;
};
static_assert(sizeof(icmp_header) == 8);

inline constexpr int icmp_min_length = 8;
inline constexpr int icmp_timestamp_length = 20;  // header + 3 timestamps
inline constexpr int icmp_error_min_length = 36;  // header + 20-byte IP header + 8 bytes
inline constexpr int icmp_max_type = 40;

namespace icmp_type {
inline constexpr uint8_t echo_reply = 0;
inline constexpr uint8_t unreachable = 3;
inline constexpr uint8_t source_quench = 4;
inline constexpr uint8_t redirect = 5;
inline constexpr uint8_t echo = 8;
inline constexpr uint8_t time_exceeded = 11;
inline constexpr uint8_t parameter_problem = 12;
inline constexpr uint8_t timestamp = 13;
inline constexpr uint8_t timestamp_reply = 14;
}  // namespace icmp_type

// Reads and writes of unaligned wire fields.
template <class T>
inline T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace Kstn::System::Net
