// IPv6 input and output in the in-process stack: packets go in through
// ipv6_input on the test's thread (so everything they cause has been sent
// when it returns) and what the stack sends is read from the fake session
// client. Echo replies, the address and length checks, hop-by-hop
// options, unknown next headers, the rules for ICMPv6 errors, and output
// with fragmentation.
#include <gtest/gtest.h>

#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "stack/ipv6/ipv6_fixture.h"

namespace {

using namespace ipv6test;

using bytes = std::vector<uint8_t>;

const ipv6_address me = a6(stack_address);
const ipv6_address peer = a6(peer_address);

// A parameter problem (or other error) the stack sent: type, code, word.
struct error_seen {
    int type = -1, code = -1;
    uint32_t word = 0;
};

error_seen only_error(const std::vector<bytes>& frames) {
    error_seen e;
    if (frames.size() != 1 || frames[0].size() < 48 || frames[0][6] != 58) return e;
    const bytes& f = frames[0];
    e.type = f[40];
    e.code = f[41];
    e.word = static_cast<uint32_t>(f[44]) << 24 | f[45] << 16 | f[46] << 8 | f[47];
    return e;
}

// A hop-by-hop header (next header, length, options padded to 8k bytes).
bytes hop_by_hop(int next, bytes options) {
    bytes h = {static_cast<uint8_t>(next), 0};
    h.insert(h.end(), options.begin(), options.end());
    while (h.size() % 8) h.push_back(0);  // Pad1
    h[1] = static_cast<uint8_t>(h.size() / 8 - 1);
    return h;
}

bytes echo_body(const ipv6_address& src, const ipv6_address& dst, size_t n) {
    bytes body(n, 0x5a);
    return icmpv6_message(src, dst, 128, 0, 0x01020304, body);
}

bytes with_hop_by_hop(const ipv6_address& src, const ipv6_address& dst, bytes options) {
    bytes payload = hop_by_hop(58, std::move(options));
    bytes icmp = echo_body(src, dst, 8);
    payload.insert(payload.end(), icmp.begin(), icmp.end());
    return ipv6_packet(src, dst, 0, payload);
}

class InputOutputTest : public Ipv6Test {};

TEST_F(InputOutputTest, EchoRequestsAreAnsweredFromThePingedAddress) {
    for (size_t data : {56u, 1452u - 8u, 8u}) {
        bytes request = echo_request(peer, me, data, 7);
        receive(request);
        auto frames = fake_client()->take();
        ASSERT_EQ(frames.size(), 1u) << data;
        const bytes& reply = frames[0];
        ASSERT_EQ(reply.size(), request.size());
        EXPECT_EQ(reply[0] >> 4, 6);
        EXPECT_EQ(reply[6], 58);
        EXPECT_EQ(reply[7], 64);  // hop limit
        EXPECT_EQ(source_of(reply), me);
        EXPECT_EQ(destination_of(reply), peer);
        EXPECT_EQ(reply[40], 129);
        EXPECT_EQ(reply[41], 0);
        EXPECT_TRUE(std::equal(reply.begin() + 44, reply.end(), request.begin() + 44));  // id, sequence, data
        EXPECT_TRUE(checksum_ok(reply));
    }
}

TEST_F(InputOutputTest, PacketsThatAreDroppedSilently) {
    auto with = [](bytes p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    bytes echo = echo_request(peer, me, 16);
    bytes zoned = echo_request(peer, a6("fe80:1::2"), 16);  // a zone id in the wire bytes
    bytes bad_sum = echo;
    bad_sum[42] ^= 0xff;
    bytes truncated = echo;
    truncated.resize(echo.size() - 4);
    bytes mapped = echo_request(a6("::ffff:198.19.0.1"), me, 16);
    struct {
        const char* name;
        bytes packet;
        ipv6_counter* counter;
    } table[] = {
        {"version 4 on the IPv6 queue", with(echo, 0, 0x45), &ip6stat.bad_version},
        {"multicast source", echo_request(a6("ff02::1"), me, 16), &ip6stat.bad_scope},
        {"unspecified destination", echo_request(peer, a6("::"), 16), &ip6stat.bad_scope},
        {"interface-local multicast from the wire", echo_request(peer, a6("ff01::1"), 16), &ip6stat.bad_scope},
        {"zone already embedded", zoned, &ip6stat.bad_scope},
        {"IPv4-mapped source", mapped, &ip6stat.bad_scope},
        {"shorter than its payload length", truncated, &ip6stat.too_short},
        {"shorter than a header", bytes(echo.begin(), echo.begin() + 30), &ip6stat.too_short},
        {"bad ICMPv6 checksum", bad_sum, &icmp6stat.bad_checksum},
        {"echo with code 1", echo_request(peer, me, 0) /*patched below*/, &icmp6stat.bad_code},
        {"echo from the unspecified address", echo_request(a6("::"), me, 16), &icmp6stat.reflected},
    };
    // Code 1 with the checksum adjusted.
    bytes code1 = ipv6_packet(peer, me, 58, icmpv6_message(peer, me, 128, 1, 0, {}));
    table[9].packet = code1;
    for (auto& c : table) {
        uint64_t before = c.counter->load();
        receive(c.packet);
        EXPECT_TRUE(fake_client()->take().empty()) << c.name;
        // Counted where it was dropped; the unspecified source is no reply.
        uint64_t expected = c.counter == &icmp6stat.reflected ? before : before + 1;
        EXPECT_EQ(c.counter->load(), expected) << c.name;
    }
}

TEST_F(InputOutputTest, TrailingBytesAreTrimmed) {
    bytes request = echo_request(peer, me, 24);
    bytes longer = request;
    longer.insert(longer.end(), 10, 0xee);
    receive(longer);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), request.size());
    EXPECT_TRUE(checksum_ok(frames[0]));
}

TEST_F(InputOutputTest, HopByHopOptions) {
    // A jumbo option of 65535 in a packet whose payload length is 0.
    bytes jumbo = with_hop_by_hop(peer, me, {0xc2, 4, 0, 0, 0xff, 0xff});
    jumbo[4] = jumbo[5] = 0;
    struct {
        const char* name;
        bytes packet;
        int type, code;
        uint32_t pointer;
    } table[] = {
        {"0x3e is skipped", with_hop_by_hop(peer, me, {0x3e, 2, 0, 0}), 129, 0, 0},
        {"0x7e drops silently", with_hop_by_hop(peer, me, {0x7e, 2, 0, 0}), -1, -1, 0},
        {"0xbe draws code 2", with_hop_by_hop(peer, me, {0x01, 0, 0xbe, 0}), 4, 2, 44},
        {"0xfe draws code 2", with_hop_by_hop(peer, me, {0xfe, 0}), 4, 2, 42},
        {"0xfe to a multicast address is dropped", with_hop_by_hop(peer, a6("ff02::1"), {0xfe, 0}), -1, -1, 0},
        {"router alert with a bad length", with_hop_by_hop(peer, me, {0x05, 3, 0, 0, 0}), 4, 0, 43},
        {"jumbo 65535", jumbo, 4, 0, 44},
        {"jumbo in a packet with a payload length", with_hop_by_hop(peer, me, {0xc2, 4, 0, 1, 0, 0}), 4, 0, 42},
        {"PadN is skipped", with_hop_by_hop(peer, me, {0x01, 2, 0, 0}), 129, 0, 0},
    };
    for (auto& c : table) {
        receive(c.packet);
        auto frames = fake_client()->take();
        if (c.type < 0) {
            EXPECT_TRUE(frames.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0][40], c.type) << c.name;
        EXPECT_TRUE(checksum_ok(frames[0])) << c.name;
        if (c.type == 4) {
            error_seen e = only_error(frames);
            EXPECT_EQ(e.code, c.code) << c.name;
            EXPECT_EQ(e.word, c.pointer) << c.name;
            // The quote starts with the offending header as it was sent.
            EXPECT_TRUE(std::equal(frames[0].begin() + 48, frames[0].end(), c.packet.begin())) << c.name;
        }
    }
    // Payload length 0 without a jumbo option: the payload-length field.
    bytes zero = with_hop_by_hop(peer, me, {0x01, 0});
    zero[4] = zero[5] = 0;
    receive(zero);
    error_seen e = only_error(fake_client()->take());
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.word, 4u);
}

TEST_F(InputOutputTest, UnknownNextHeaders) {
    // Destination options right after the header: the header's own field.
    bytes dst_options = {59, 0, 1, 4, 0, 0, 0, 0};
    receive(ipv6_packet(peer, me, 60, dst_options));
    error_seen e = only_error(fake_client()->take());
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.word, 6u);
    // Behind a hop-by-hop header: that header's next-header byte.
    bytes payload = hop_by_hop(60, {1, 0});
    payload.insert(payload.end(), dst_options.begin(), dst_options.end());
    receive(ipv6_packet(peer, me, 0, payload));
    e = only_error(fake_client()->take());
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.word, 40u);
    // No next header: nothing.
    receive(ipv6_packet(peer, me, 59, {1, 2, 3, 4}));
    EXPECT_TRUE(fake_client()->take().empty());
}

TEST_F(InputOutputTest, NoErrorAboutErrorsOrToWhomCannotHearIt) {
    // An ICMPv6 error whose quote names an unknown header draws nothing.
    bytes quoted = ipv6_packet(me, peer, 60, {59, 0, 0, 0, 0, 0, 0, 0});
    bytes error = ipv6_packet(peer, me, 58, icmpv6_message(peer, me, 1, 4, 0, quoted));
    receive(error);
    EXPECT_TRUE(fake_client()->take().empty());
    // From the unspecified address: nowhere to send the error.
    receive(ipv6_packet(a6("::"), me, 60, {59, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(fake_client()->take().empty());
    // To a multicast address: only code 2 and Packet Too Big are sent.
    receive(ipv6_packet(peer, a6("ff02::1"), 60, {59, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(fake_client()->take().empty());
}

// An outgoing packet: header with the given payload size.
mbuf* outgoing(const ipv6_address& src, const ipv6_address& dst, int payload, int next = 59) {
    bytes p = ipv6_packet(src, dst, next, bytes(static_cast<size_t>(payload), 0x33));
    return mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
}

TEST_F(InputOutputTest, OutputFragmentsAtTheMtu) {
    ASSERT_EQ(ipv6_output(outgoing(me, peer, 3008), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 3u);
    int sizes[3] = {1448, 1448, 112};
    uint32_t id = 0;
    for (int k = 0; k < 3; ++k) {
        const bytes& f = frames[static_cast<size_t>(k)];
        ASSERT_EQ(f.size(), static_cast<size_t>(48 + sizes[k])) << k;
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(f[40], 59);  // the original next header
        int field = f[42] << 8 | f[43];
        EXPECT_EQ(field & ~7, 1448 * k);
        EXPECT_EQ(field & 1, k < 2 ? 1 : 0);
        uint32_t this_id = static_cast<uint32_t>(f[44]) << 24 | f[45] << 16 | f[46] << 8 | f[47];
        if (k == 0) id = this_id;
        EXPECT_EQ(this_id, id);
        EXPECT_EQ((f[4] << 8 | f[5]), sizes[k] + 8);
    }
    // Another packet gets another identification.
    ASSERT_EQ(ipv6_output(outgoing(me, peer, 3008), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(static_cast<uint32_t>(frames[0][44]) << 24 | frames[0][45] << 16 | frames[0][46] << 8 | frames[0][47],
              id);
}

TEST_F(InputOutputTest, OutputRefusals) {
    EXPECT_EQ(ipv6_output(outgoing(a6("::"), peer, 8), nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              STACK_EOPNOTSUPP);
    EXPECT_EQ(ipv6_output(outgoing(a6("ff02::1"), peer, 8), nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              STACK_EOPNOTSUPP);
    EXPECT_EQ(ipv6_output(outgoing(a6("::"), peer, 8), nullptr, nullptr, IPV6_OUTPUT_UNSPECIFIED_SOURCE, nullptr,
                          nullptr, nullptr),
              0);
    ipv6_packet_options dont_fragment;
    dont_fragment.flags = IPV6_OPTIONS_DONT_FRAGMENT;
    EXPECT_EQ(ipv6_output(outgoing(me, peer, 1600), &dont_fragment, nullptr, 0, nullptr, nullptr, nullptr),
              STACK_EMSGSIZE);
    EXPECT_EQ(ipv6_output(outgoing(me, peer, 1400), &dont_fragment, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // More than a payload length can say: only a jumbo packet could, and
    // those are never fragmented.
    bytes big(70000, 1);
    mbuf* m = mbuf_from_buffer(big.data(), static_cast<int>(big.size()), 0, nullptr);
    ASSERT_NE(m, nullptr);
    bytes header = ipv6_packet(me, peer, 59, {});
    std::memcpy(m->data, header.data(), 40);
    EXPECT_EQ(ipv6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr), STACK_EMSGSIZE);
    fake_client()->take();
}

TEST_F(InputOutputTest, MinimumMtuAndTrafficClass) {
    ipv6_packet_options options;
    options.minimum_mtu = 1;
    options.traffic_class = 0xb8;
    options.hop_limit = 9;
    ASSERT_EQ(ipv6_output(outgoing(me, peer, 1400), &options, nullptr, 0, nullptr, nullptr, nullptr), 0);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 2u);  // 1280 at most
    EXPECT_LE(frames[0].size(), 1280u);
    EXPECT_EQ(((frames[0][0] & 0x0f) << 4) | (frames[0][1] >> 4), 0xb8);
    EXPECT_EQ(frames[0][7], 9);
}

TEST_F(InputOutputTest, PacketTooBigBelowTheMinimumCountsAs1280) {
    tcp_connection_key key{};
    key.ipv6 = 1;
    const ipv6_address far = a6("2001:db8:ffff::77");
    std::memcpy(key.foreign_address, far.bytes, 16);
    EXPECT_EQ(icmpv6_path_mtu_update(key, 40), 0u);  // below 56: ignored
    EXPECT_EQ(hostcache_get_mtu(key), 0u);
    EXPECT_EQ(icmpv6_path_mtu_update(key, 600), 1280u);  // RFC 8201: taken as the minimum
    EXPECT_EQ(hostcache_get_mtu(key), 1280u);
    uint32_t mtu = 0;
    bool always_fragment = true;
    ASSERT_EQ(ipv6_path_mtu(tun0, far, &mtu, &always_fragment), 0);
    EXPECT_EQ(mtu, 1280u);
    EXPECT_FALSE(always_fragment);  // no atomic fragments (RFC 8021)
    ASSERT_EQ(ipv6_output(outgoing(me, far, 1000), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][6], 59);  // as it was: no fragment header
    ASSERT_EQ(ipv6_output(outgoing(me, far, 1400), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) EXPECT_LE(f.size(), 1280u);
    // Not to be fragmented: what the path cannot carry is refused, though
    // the interface could send it.
    ipv6_packet_options dont_fragment;
    dont_fragment.flags = IPV6_OPTIONS_DONT_FRAGMENT;
    EXPECT_EQ(ipv6_output(outgoing(me, far, 1400), &dont_fragment, nullptr, 0, nullptr, nullptr, nullptr),
              STACK_EMSGSIZE);
    EXPECT_TRUE(fake_client()->take().empty());
    hostcache_flush();
}

// A link below the IPv6 minimum MTU carries what fits it, and nothing that
// IPv6 would have to fragment for it.
TEST_F(InputOutputTest, NoFragmentsForALinkBelowTheMinimumMtu) {
    const uint32_t mtu = tun0->mtu;
    tun0->mtu = 1000;
    uint64_t failed = ip6stat.fragmentation_failed.load();
    EXPECT_EQ(ipv6_output(outgoing(me, peer, 900), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ipv6_output(outgoing(me, peer, 1100), nullptr, nullptr, 0, nullptr, nullptr, nullptr), STACK_EMSGSIZE);
    tun0->mtu = mtu;
    EXPECT_EQ(ip6stat.fragmentation_failed.load(), failed + 1);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 940u);
}

// The interface address a packet was addressed to is what its tag
// records; a packet without one (input never attaches it) has none.
TEST_F(InputOutputTest, APacketsDestinationAddressIsWhatItsTagRecords) {
    ipv6_interface_address* own = ipv6_address_lookup(me);
    ASSERT_NE(own, nullptr);
    bytes packet = ipv6_packet(peer, me, 59, {});
    struct {
        const char* what;
        uint16_t id;
        uint32_t cookie;
        ipv6_interface_address* expected;
    } cases[] = {
        {"no tag", 0, 0, nullptr},
        {"the destination tag", IPV6_DESTINATION_TAG, 0, own},
        {"another cookie", IPV6_DESTINATION_TAG, 7, nullptr},
        {"another tag", IPV6_DESTINATION_TAG + 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mbuf* m = mbuf_from_buffer(packet.data(), static_cast<int>(packet.size()), 0, tun0);
        ASSERT_NE(m, nullptr);
        if (c.id != 0) {
            packet_tag* t = packet_tag_alloc(c.id, sizeof own, c.cookie);
            ASSERT_NE(t, nullptr);
            std::memcpy(t->data(), &own, sizeof own);
            packet_tag_prepend(m, t);
        }
        EXPECT_EQ(ipv6_packet_destination_address(m), c.expected);
        mbuf_free_chain(m);
    }
}

TEST_F(InputOutputTest, ZonesNeverReachTheWire) {
    // A link-local peer: the reply goes to it without the zone input put
    // into the address while it was inside the stack.
    ASSERT_EQ(ipv6_output(outgoing(me, a6("fe80::77"), 8), nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
    bytes request = echo_request(a6("fe80::77"), me, 8);
    receive(request);
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(destination_of(frames[1]), a6("fe80::77"));
    EXPECT_TRUE(checksum_ok(frames[1]));
}

}  // namespace
