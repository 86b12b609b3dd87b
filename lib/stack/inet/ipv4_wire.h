// IPv4 and ICMPv4 wire formats: header layouts, field accessors and the
// socket address of the family. No protocol state lives here.
//
// Multi-byte fields are kept as they lie in memory; callers convert with
// net16/net32 where the contract says so (IPv4 input turns total length and
// fragment field to host order for the transports, output turns them back).
#pragma once

#include <cstdint>
#include <cstring>

namespace Kstn::System::Net {

struct socket_address;

inline uint16_t net16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t net32(uint32_t v) { return __builtin_bswap32(v); }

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

inline constexpr uint16_t IP_RF = 0x8000;
inline constexpr uint16_t IP_DF = 0x4000;
inline constexpr uint16_t IP_MF = 0x2000;
inline constexpr uint16_t IP_OFFMASK = 0x1fff;
inline constexpr int IP_MAXPACKET = 65535;
inline constexpr int IP_DEFAULT_TTL = 64;

inline constexpr int IPPROTO_ICMP_STACK = 1;
inline constexpr int IPPROTO_TCP_STACK = 6;
inline constexpr int IPPROTO_UDP_STACK = 17;

// IP options.
inline constexpr uint8_t IPOPT_EOL = 0;
inline constexpr uint8_t IPOPT_NOP = 1;
inline constexpr uint8_t IPOPT_RR = 7;
inline constexpr uint8_t IPOPT_TS = 68;
inline constexpr uint8_t IPOPT_SECURITY = 130;
inline constexpr uint8_t IPOPT_LSRR = 131;
inline constexpr uint8_t IPOPT_SSRR = 137;
inline constexpr uint8_t IPOPT_COPIED = 0x80;

// Address tests on network-order values.
inline uint32_t host32(uint32_t network_value) { return net32(network_value); }
inline bool ipv4_is_multicast(uint32_t a) { return (host32(a) & 0xf0000000u) == 0xe0000000u; }
inline bool ipv4_is_loopback_net(uint32_t a) { return (host32(a) >> 24) == 127; }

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

inline constexpr int ICMP_MINLEN = 8;
inline constexpr int ICMP_TSLEN = 20;    // header + 3 timestamps
inline constexpr int ICMP_ADVLENMIN = 36;  // header + 20-byte IP header + 8 bytes
inline constexpr int ICMP_MAXTYPE = 40;

enum icmp_type : uint8_t {
    ICMP_ECHOREPLY = 0,
    ICMP_UNREACH = 3,
    ICMP_SOURCEQUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_TIMXCEED = 11,
    ICMP_PARAMPROB = 12,
    ICMP_TSTAMP = 13,
    ICMP_TSTAMPREPLY = 14,
};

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
