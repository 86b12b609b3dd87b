// IPv6 and ICMPv6 wire formats: header layouts, the family's socket
// address, address classes and field accessors. No protocol state lives
// here, and nothing here reads past the bytes it is given.
//
// Headers stay in wire order inside the stack; multi-byte fields are read
// and written with the helpers of kern/byte_order.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/stack/kern/byte_order.h"

namespace Kstn::System::Net {

struct socket_address;

inline constexpr int AF_INET6_FAMILY = 23;

// 16 address bytes as they lie in a header.
struct ipv6_address {
    uint8_t bytes[16];
};
static_assert(sizeof(ipv6_address) == 16);

inline bool operator==(const ipv6_address& a, const ipv6_address& b) {
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// {length 28, family 23, port (network order), flow information (network
// order), 16 address bytes, scope id (host order)}.
struct socket_address_ipv6 {
    uint8_t length;
    uint8_t family;
    uint16_t port;
    uint32_t flow_info;
    ipv6_address address;
    uint32_t scope_id;
};
static_assert(sizeof(socket_address_ipv6) == 28);

inline socket_address_ipv6 make_socket_address_ipv6(const ipv6_address& address, uint16_t port_network = 0) {
    socket_address_ipv6 a{};
    a.length = 28;
    a.family = AF_INET6_FAMILY;
    a.port = port_network;
    a.address = address;
    return a;
}
inline socket_address* as_socket_address(socket_address_ipv6* a) { return reinterpret_cast<socket_address*>(a); }
inline const socket_address* as_socket_address(const socket_address_ipv6* a) {
    return reinterpret_cast<const socket_address*>(a);
}
inline socket_address_ipv6* as_ipv6(socket_address* a) { return reinterpret_cast<socket_address_ipv6*>(a); }
inline const socket_address_ipv6* as_ipv6(const socket_address* a) {
    return reinterpret_cast<const socket_address_ipv6*>(a);
}

// The fixed header: version 4 bits, traffic class 8, flow label 20 (one
// network-order word), payload length, next header, hop limit, addresses.
struct ipv6_header {
    uint8_t flow_word[4];
    uint8_t payload_length[2];
    uint8_t next_header;
    uint8_t hop_limit;
    ipv6_address source;
    ipv6_address destination;

    uint32_t flow() const { return load_be32(flow_word); }
    void set_flow(uint32_t v) { store_be32(flow_word, v); }
    int version() const { return flow_word[0] >> 4; }
    int traffic_class() const { return static_cast<int>((flow() >> 20) & 0xff); }
    int payload() const { return load_be16(payload_length); }
    void set_payload(int v) { store_be16(payload_length, static_cast<uint16_t>(v)); }
};
static_assert(sizeof(ipv6_header) == 40);

inline constexpr int IPV6_HEADER_LENGTH = 40;
inline constexpr uint32_t IPV6_VERSION_WORD = 0x60000000u;
inline constexpr uint32_t IPV6_VERSION_MASK = 0xf0000000u;
inline constexpr uint32_t IPV6_FLOW_LABEL_MASK = 0x000fffffu;
inline constexpr uint32_t IPV6_CLASS_MASK = 0x0ff00000u;

// Next-header numbers.
namespace ipv6_nh {
inline constexpr int hop_by_hop = 0;
inline constexpr int tcp = 6;
inline constexpr int udp = 17;
inline constexpr int ipv6 = 41;
inline constexpr int routing = 43;
inline constexpr int fragment = 44;
inline constexpr int esp = 50;
inline constexpr int auth = 51;
inline constexpr int icmpv6 = 58;
inline constexpr int none = 59;
inline constexpr int destination = 60;
inline constexpr int raw = 255;
inline constexpr int done = 257;  // an upper-layer input consumed the packet
}  // namespace ipv6_nh

// Fragment header: next header, reserved, offset (13 bits, in 8-byte
// units) with the more-fragments bit, identification.
struct ipv6_fragment_header {
    uint8_t next_header;
    uint8_t reserved;
    uint8_t offset_flags[2];
    uint8_t identification[4];

    int offset_bytes() const { return load_be16(offset_flags) & 0xfff8; }
    bool more() const { return (offset_flags[1] & 1) != 0; }
};
static_assert(sizeof(ipv6_fragment_header) == 8);

inline constexpr int IPV6_MIN_MTU = 1280;
inline constexpr int IPV6_MAX_PAYLOAD = 65535;
// Hop-by-hop option types.
namespace ipv6_option {
inline constexpr uint8_t pad1 = 0;
inline constexpr uint8_t padn = 1;
inline constexpr uint8_t router_alert = 5;
inline constexpr uint8_t jumbo = 0xc2;
}  // namespace ipv6_option

// ICMPv6 header: type, code, checksum, then a 4-byte word (identifier and
// sequence, pointer, MTU).
struct icmpv6_header {
    uint8_t type;
    uint8_t code;
    uint8_t checksum[2];
    uint8_t word[4];
};
static_assert(sizeof(icmpv6_header) == 8);

namespace icmpv6_type {
inline constexpr uint8_t unreachable = 1;
inline constexpr uint8_t packet_too_big = 2;
inline constexpr uint8_t time_exceeded = 3;
inline constexpr uint8_t parameter_problem = 4;
inline constexpr uint8_t echo_request = 128;
inline constexpr uint8_t echo_reply = 129;
inline constexpr uint8_t redirect = 137;
}  // namespace icmpv6_type

// Codes of a parameter problem.
namespace icmpv6_parameter {
inline constexpr uint8_t header = 0;
inline constexpr uint8_t next_header = 1;
inline constexpr uint8_t option = 2;
}  // namespace icmpv6_parameter

// Address classes.
inline bool ipv6_is_unspecified(const ipv6_address& a) {
    static const ipv6_address zero{};
    return a == zero;
}
inline bool ipv6_is_loopback(const ipv6_address& a) {
    static const ipv6_address one{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return a == one;
}
inline bool ipv6_is_multicast(const ipv6_address& a) { return a.bytes[0] == 0xff; }
inline int ipv6_multicast_scope(const ipv6_address& a) { return a.bytes[1] & 0x0f; }
inline bool ipv6_is_link_local(const ipv6_address& a) { return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }
inline bool ipv6_is_site_local(const ipv6_address& a) { return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0xc0; }
inline bool ipv6_is_v4_mapped(const ipv6_address& a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.bytes, prefix, 12) == 0;
}
// Addresses whose zone id the stack keeps in bytes 2 and 3: link-local
// unicast and interface- or link-local multicast.
inline bool ipv6_is_scoped(const ipv6_address& a) {
    return ipv6_is_link_local(a) || (ipv6_is_multicast(a) && (ipv6_multicast_scope(a) == 1 || ipv6_multicast_scope(a) == 2));
}
inline ipv6_address ipv6_v4_mapped(uint32_t ipv4_network_order) {
    ipv6_address a{};
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes + 12, &ipv4_network_order, 4);
    return a;
}
inline uint32_t ipv6_mapped_ipv4(const ipv6_address& a) {
    uint32_t v;
    std::memcpy(&v, a.bytes + 12, 4);
    return v;
}

// Length of an extension header from its first two bytes: (length + 2) x 4
// for the authentication header, (length + 1) x 8 for the others.
inline int ipv6_extension_length(int type, uint8_t length_byte) {
    return type == ipv6_nh::auth ? (length_byte + 2) * 4 : (length_byte + 1) * 8;
}

}  // namespace Kstn::System::Net
