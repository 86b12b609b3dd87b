// The endpoint record that keys initial sequence numbers, SYN cookies, the
// SYN cache and the host cache: the layout of the connection_info inside
// every control block (IPv6 marker, ports in network order, foreign and
// local address; an IPv4 address sits in the last 4 bytes of its field).
#pragma once

#include <cstdint>
#include <cstring>

namespace Kstn::System::Net {

struct tcp_connection_key {
    uint8_t ipv6;  // 1 for IPv6 endpoints
    uint8_t pad[3];
    uint16_t foreign_port;  // network order
    uint16_t local_port;    // network order
    uint8_t foreign_address[16];
    uint8_t local_address[16];
};
static_assert(sizeof(tcp_connection_key) == 40);

// IPv4 addresses in network order.
inline tcp_connection_key tcp_key_ipv4(uint32_t foreign, uint16_t foreign_port, uint32_t local, uint16_t local_port) {
    tcp_connection_key k{};
    k.foreign_port = foreign_port;
    k.local_port = local_port;
    std::memcpy(k.foreign_address + 12, &foreign, 4);
    std::memcpy(k.local_address + 12, &local, 4);
    return k;
}
// IPv6 addresses: 16 bytes each, as they lie in a header.
inline tcp_connection_key tcp_key_ipv6(const uint8_t foreign[16], uint16_t foreign_port, const uint8_t local[16],
                                       uint16_t local_port) {
    tcp_connection_key k{};
    k.ipv6 = 1;
    k.foreign_port = foreign_port;
    k.local_port = local_port;
    std::memcpy(k.foreign_address, foreign, 16);
    std::memcpy(k.local_address, local, 16);
    return k;
}
inline uint32_t tcp_key_foreign_ipv4(const tcp_connection_key& k) {
    uint32_t a;
    std::memcpy(&a, k.foreign_address + 12, 4);
    return a;
}
inline uint32_t tcp_key_local_ipv4(const tcp_connection_key& k) {
    uint32_t a;
    std::memcpy(&a, k.local_address + 12, 4);
    return a;
}

}  // namespace Kstn::System::Net
