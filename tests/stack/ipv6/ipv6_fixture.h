// In-process stack for the IPv6 tests: the IPv4 tests' stack (started once
// per program, fake session client) with the IPv6 session address
// 2001:db8:1::2 installed beside 198.18.0.2, packet builders whose
// checksums are computed here on their own (RFC 1071 over the RFC 8200
// pseudo header), and the buffer baseline every case ends with.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_wire.h"
#include "stack/ipv4/stack_fixture.h"

namespace ipv6test {

using namespace Kstn::System::Net;
using ipv4test::fake_client;

inline ipv6_address a6(const char* text) {
    ipv6_address a{};
    if (::inet_pton(AF_INET6, text, a.bytes) != 1) ADD_FAILURE() << "bad address " << text;
    return a;
}

inline socket_address_ipv6 sin6(const char* text, int port = 0) {
    return make_socket_address_ipv6(a6(text), htons(static_cast<uint16_t>(port)));
}

inline const char* stack_address = "2001:db8:1::2";
inline const char* peer_address = "2001:db8:ffff::1";

inline int install6(const char* text, int attach = 1) {
    socket_address_ipv6 a = sin6(text);
    return stack_set_tunnel_address(&a, 28, attach);
}

// RFC 1071 sum over the pseudo header and the upper-layer bytes.
inline uint16_t reference_checksum(const ipv6_address& src, const ipv6_address& dst, int next_header,
                                   const std::vector<uint8_t>& upper) {
    std::vector<uint8_t> b(src.bytes, src.bytes + 16);
    b.insert(b.end(), dst.bytes, dst.bytes + 16);
    uint32_t length = static_cast<uint32_t>(upper.size());
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(length >> (8 * k)));
    b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(next_header)});
    b.insert(b.end(), upper.begin(), upper.end());
    if (b.size() & 1) b.push_back(0);
    uint32_t sum = 0;
    for (size_t k = 0; k < b.size(); k += 2) sum += static_cast<uint32_t>(b[k] << 8 | b[k + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv6 packet: header, then extension bytes (already chained by the
// caller) and the upper-layer bytes; payload length from the sizes.
inline std::vector<uint8_t> ipv6_packet(const ipv6_address& src, const ipv6_address& dst, int next_header,
                                        const std::vector<uint8_t>& payload, int hop_limit = 64) {
    std::vector<uint8_t> p(40);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload.size() >> 8);
    p[5] = static_cast<uint8_t>(payload.size());
    p[6] = static_cast<uint8_t>(next_header);
    p[7] = static_cast<uint8_t>(hop_limit);
    std::memcpy(p.data() + 8, src.bytes, 16);
    std::memcpy(p.data() + 24, dst.bytes, 16);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An ICMPv6 message with its checksum filled for the two addresses.
inline std::vector<uint8_t> icmpv6_message(const ipv6_address& src, const ipv6_address& dst, int type, int code,
                                           uint32_t word, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(type), static_cast<uint8_t>(code), 0, 0,
                              static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                              static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    m.insert(m.end(), body.begin(), body.end());
    uint16_t sum = reference_checksum(src, dst, 58, m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

inline std::vector<uint8_t> echo_request(const ipv6_address& src, const ipv6_address& dst, size_t data,
                                         uint16_t sequence = 1) {
    std::vector<uint8_t> body(data);
    for (size_t k = 0; k < data; ++k) body[k] = static_cast<uint8_t>(k * 7 + 3);
    return ipv6_packet(src, dst, 58, icmpv6_message(src, dst, 128, 0, 0x4242u << 16 | sequence, body));
}

// Feeds one packet to IPv6 input on the calling thread.
inline void receive(const std::vector<uint8_t>& packet) {
    mbuf* m = mbuf_from_buffer(packet.data(), static_cast<int>(packet.size()), 0, tun0);
    ASSERT_NE(m, nullptr);
    ipv6_input(m);
}

inline ipv6_address source_of(const std::vector<uint8_t>& p) {
    ipv6_address a;
    std::memcpy(a.bytes, p.data() + 8, 16);
    return a;
}
inline ipv6_address destination_of(const std::vector<uint8_t>& p) {
    ipv6_address a;
    std::memcpy(a.bytes, p.data() + 24, 16);
    return a;
}
// Whether the frame's upper layer (after the 40-byte header) checksums to
// zero with its own addresses.
inline bool checksum_ok(const std::vector<uint8_t>& p) {
    if (p.size() < 40) return false;
    std::vector<uint8_t> upper(p.begin() + 40, p.end());
    return reference_checksum(source_of(p), destination_of(p), p[6], upper) == 0;
}

inline void stack_up6() {
    ipv4test::stack_up();
    static bool installed = [] {
        EXPECT_EQ(install6(stack_address, 0), 0);
        return true;
    }();
    (void)installed;
}

class Ipv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        stack_up6();
        kern_test::settle_pools(drain);
        baseline_ = kern_test::pool_snapshot::take();
        fake_client()->take();
    }
    void TearDown() override {
        kern_test::wait_for_pools(baseline_, drain);
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_) << "pools not back at their baseline";
    }
    static constexpr auto drain = [] { ipv6_drain(); ipv4_drain(); };
    kern_test::pool_snapshot baseline_;
};

}  // namespace ipv6test
