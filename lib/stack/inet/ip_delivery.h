// What network-layer input hands a transport with each packet: the
// addresses, where the transport's header starts, how many bytes follow
// it, and the header values a transport looks at. IPv4 input fills it; IPv6
// input fills the same record. The packet itself keeps its headers exactly
// as received (see kern/byte_order.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/stack/inet/ipv4_wire.h"

namespace Kstn::System::Net {

// A 16-byte address; an IPv4 address sits in the last 4 bytes.
struct in_address46 {
    uint8_t bytes[16];
    uint32_t ipv4() const { return load<uint32_t>(bytes + 12); }
    void set_ipv4(uint32_t a) {
        std::memset(bytes, 0, 12);
        store(bytes + 12, a);
    }
};

struct ip_delivery {
    in_address46 source;
    in_address46 destination;
    int header_length;   // bytes in front of the transport's header
    int payload_length;  // the transport's bytes (its header included)
    uint8_t ttl;         // TTL, or hop limit
    uint8_t tos;         // type of service, or traffic class
};

// The record of an IPv4 packet from its header (addresses, TTL and TOS)
// and the lengths that input established.
inline ip_delivery ipv4_delivery(const ipv4_header& ip, int header_length, int payload_length) {
    ip_delivery d{};
    d.source.set_ipv4(ip.source);
    d.destination.set_ipv4(ip.destination);
    d.header_length = header_length;
    d.payload_length = payload_length;
    d.ttl = ip.ttl;
    d.tos = ip.tos;
    return d;
}

}  // namespace Kstn::System::Net
