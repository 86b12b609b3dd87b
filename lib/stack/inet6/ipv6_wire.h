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
enum ipv6_next_header_number : int {
    IPV6_NH_HOP_BY_HOP = 0,
    IPV6_NH_TCP = 6,
    IPV6_NH_UDP = 17,
    IPV6_NH_IPV6 = 41,
    IPV6_NH_ROUTING = 43,
    IPV6_NH_FRAGMENT = 44,
    IPV6_NH_ESP = 50,
    IPV6_NH_AUTH = 51,
    IPV6_NH_ICMPV6 = 58,
    IPV6_NH_NONE = 59,
    IPV6_NH_DESTINATION = 60,
    IPV6_NH_RAW = 255,
    IPV6_NH_DONE = 257,  // an upper-layer input consumed the packet
};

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
inline constexpr uint8_t IPV6_OPTION_PAD1 = 0;
inline constexpr uint8_t IPV6_OPTION_PADN = 1;
inline constexpr uint8_t IPV6_OPTION_ROUTER_ALERT = 5;
inline constexpr uint8_t IPV6_OPTION_JUMBO = 0xc2;

// ICMPv6 header: type, code, checksum, then a 4-byte word (identifier and
// sequence, pointer, MTU).
struct icmpv6_header {
    uint8_t type;
    uint8_t code;
    uint8_t checksum[2];
    uint8_t word[4];
};
static_assert(sizeof(icmpv6_header) == 8);

enum icmpv6_type : uint8_t {
    ICMPV6_UNREACHABLE = 1,
    ICMPV6_PACKET_TOO_BIG = 2,
    ICMPV6_TIME_EXCEEDED = 3,
    ICMPV6_PARAMETER_PROBLEM = 4,
    ICMPV6_ECHO_REQUEST = 128,
    ICMPV6_ECHO_REPLY = 129,
    ICMPV6_REDIRECT = 137,
};

enum icmpv6_parameter_code : uint8_t {
    ICMPV6_PARAM_HEADER = 0,
    ICMPV6_PARAM_NEXT_HEADER = 1,
    ICMPV6_PARAM_OPTION = 2,
};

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
    return type == IPV6_NH_AUTH ? (length_byte + 2) * 4 : (length_byte + 1) * 8;
}

}  // namespace Kstn::System::Net
