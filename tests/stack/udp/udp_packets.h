// UDP datagrams from the peer for the in-process tests, with checksums
// computed here on their own (RFC 768 over the pseudo header of either
// family), and their delivery to the stack's input on the calling thread.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "stack/ipv6/ipv6_fixture.h"

namespace ipv6test {

inline const char* peer4 = "198.19.0.1";

// A UDP header (checksum 0) and the data.
inline std::vector<uint8_t> udp_datagram(uint16_t sport, uint16_t dport, const std::string& data) {
    std::vector<uint8_t> u(8 + data.size());
    u[0] = static_cast<uint8_t>(sport >> 8);
    u[1] = static_cast<uint8_t>(sport);
    u[2] = static_cast<uint8_t>(dport >> 8);
    u[3] = static_cast<uint8_t>(dport);
    u[4] = static_cast<uint8_t>(u.size() >> 8);
    u[5] = static_cast<uint8_t>(u.size());
    std::memcpy(u.data() + 8, data.data(), data.size());
    return u;
}

// A UDP/IPv4 datagram from the peer, checksum filled (RFC 768 over the
// pseudo header, computed here on its own).
inline std::vector<uint8_t> udp4_packet(uint16_t sport, uint16_t dport, const std::string& data,
                                        const char* src = peer4, const char* dst = "198.18.0.2") {
    std::vector<uint8_t> u = udp_datagram(sport, dport, data);
    std::vector<uint8_t> pseudo(12);
    uint32_t s = ipv4test::addr(src), d = ipv4test::addr(dst);
    std::memcpy(pseudo.data(), &s, 4);
    std::memcpy(pseudo.data() + 4, &d, 4);
    pseudo[9] = 17;
    pseudo[10] = u[4];
    pseudo[11] = u[5];
    pseudo.insert(pseudo.end(), u.begin(), u.end());
    if (pseudo.size() & 1) pseudo.push_back(0);
    uint32_t sum = 0;
    for (size_t k = 0; k < pseudo.size(); k += 2) sum += static_cast<uint32_t>(pseudo[k] << 8 | pseudo[k + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = static_cast<uint16_t>(~sum);
    if (c == 0) c = 0xffff;
    u[6] = static_cast<uint8_t>(c >> 8);
    u[7] = static_cast<uint8_t>(c);
    return ipv4test::ip_packet(s, d, 17, u);
}

inline std::vector<uint8_t> udp6_packet(uint16_t sport, uint16_t dport, const std::string& data,
                                        const char* src = peer_address, const char* dst = stack_address) {
    std::vector<uint8_t> u = udp_datagram(sport, dport, data);
    uint16_t c = reference_checksum(a6(src), a6(dst), 17, u);
    u[6] = static_cast<uint8_t>(c >> 8);
    u[7] = static_cast<uint8_t>(c);
    return ipv6_packet(a6(src), a6(dst), 17, u);
}

inline void receive4(const std::vector<uint8_t>& packet) {
    mbuf* m = mbuf_from_buffer(packet.data(), static_cast<int>(packet.size()), 0, tun0);
    ASSERT_NE(m, nullptr);
    ipv4_input(m);
}

}  // namespace ipv6test
