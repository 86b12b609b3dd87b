// Raw sockets in the in-process stack (198.18.0.2 and 2001:db8:1::2 behind
// the fake session client): which raw sockets can be made, header-included
// IPv4 sends, the ICMPv6 checksum and its offset option, the ICMPv6 type
// filter, binding and connecting, and disconnect as abort.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/raw/raw_protocol.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/kern/held_window.h"
#include "tests/stack/udp/datagram_calls.h"

namespace {

using namespace ipv6test;
using bytes = std::vector<uint8_t>;
using dgram::stack_fd;

constexpr int ip_hdrincl = 2;
constexpr int ipv6_checksum = 26;

int request(int fd, int (*call)(Kstn::System::Net::socket*)) {
    return dgram::with_socket(fd, [call](Kstn::System::Net::socket* so, call_context&) { return call(so); });
}

class RawStack : public Ipv6Test {
protected:
    void SetUp() override {
        Ipv6Test::SetUp();
        blocks_ = raw_control_blocks.count;
    }
    void TearDown() override {
        EXPECT_EQ(raw_control_blocks.count, blocks_);
        Ipv6Test::TearDown();
    }
    uint32_t blocks_ = 0;
};

TEST_F(RawStack, WhichRawSocketsExist) {
    struct row {
        int family, protocol, error;
    };
    // IPv4: the raw entry (255) and ICMP; IPv6: ICMPv6 alone.
    for (row r : {row{2, 255, 0}, row{2, 1, 0}, row{2, 47, STACK_EPROTONOSUPPORT}, row{2, 300, STACK_EPROTONOSUPPORT},
                  row{23, 58, 0}, row{23, 255, STACK_EPROTONOSUPPORT}}) {
        int error = -1;
        stack_fd s(dgram::open(r.family, 3, r.protocol, &error));
        EXPECT_EQ(error, r.error) << r.family << "/" << r.protocol;
    }
    // The IPv6 raw entry refuses every request, its attach included.
    protocol_switch* raw6 = protocol_find(23, 255, SOCKET_RAW);
    ASSERT_NE(raw6, nullptr);
    EXPECT_EQ(raw6->requests->attach(nullptr, 255, nullptr), STACK_EOPNOTSUPP);
}

TEST_F(RawStack, HeaderIncludedSendGetsAnIdentificationForZero) {
    stack_fd s(dgram::open(2, 3, 255));
    int value = -1;
    ASSERT_EQ(dgram::get_option(s.get(), 0, ip_hdrincl, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(dgram::set_option(s.get(), 0, ip_hdrincl, 1), 0);
    ASSERT_EQ(dgram::get_option(s.get(), 0, ip_hdrincl, &value), 0);
    EXPECT_EQ(value, 0x8);  // the flag itself
    bytes packet =
        ipv4test::ip_packet(ipv4test::addr("198.18.0.2"), ipv4test::addr("198.19.0.1"), 253, bytes(20, 0xab), 0);
    ASSERT_EQ(dgram::send(s.get(), std::string(packet.begin(), packet.end()), dgram::address("198.19.0.1", 0)),
              static_cast<int>(packet.size()));
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    const bytes& f = frames[0];
    ASSERT_EQ(f.size(), packet.size());
    EXPECT_NE(f[4] << 8 | f[5], 0);
    EXPECT_EQ(ipv4_header_checksum(f.data()), 0);
    EXPECT_EQ(bytes(f.begin() + 20, f.end()), bytes(20, 0xab));
    // A length field beyond the packet, or below its header, is refused.
    for (uint16_t length : {uint16_t(packet.size() + 1), uint16_t(19)}) {
        bytes bad = packet;
        bad[2] = static_cast<uint8_t>(length >> 8);
        bad[3] = static_cast<uint8_t>(length);
        EXPECT_EQ(dgram::send(s.get(), std::string(bad.begin(), bad.end()), dgram::address("198.19.0.1", 0)),
                  -STACK_EINVAL);
    }
    EXPECT_TRUE(fake_client()->take().empty());
}

TEST_F(RawStack, OwnHeaderOtherwise) {
    stack_fd s(dgram::open(2, 3, 255));
    ASSERT_EQ(dgram::send(s.get(), "payload", dgram::address("198.19.0.1", 0)), 7);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][9], 255);
    EXPECT_EQ(frames[0].size(), 27u);
}

TEST_F(RawStack, DisconnectAbortsAConnectedSocket) {
    stack_fd s(dgram::open(2, 3, 255));
    EXPECT_EQ(request(s.get(), [](Kstn::System::Net::socket* so) { return so->protocol->requests->disconnect(so); }),
              STACK_ENOTCONN);
    ASSERT_EQ(dgram::connect(s.get(), "198.19.0.1", 0), 0);
    ASSERT_EQ(dgram::send(s.get(), "to the peer"), 11);
    EXPECT_EQ(fake_client()->wait(1).size(), 1u);
    EXPECT_EQ(request(s.get(), [](Kstn::System::Net::socket* so) { return so->protocol->requests->disconnect(so); }),
              0);
    EXPECT_EQ(dgram::send(s.get(), "after"), -STACK_EPIPE);
}

// A send on a connected socket is held after it took the peer, and the
// socket is connected to another peer meanwhile (the request itself: the
// descriptor call would abort the socket first). The send leaves whole for
// the peer it took; under ThreadSanitizer, that peer is read under the
// block's lock, as connect writes it.
TEST_F(RawStack, SendTakesThePeerWhileAConnectChangesIt) {
    stack_fd s(dgram::open(2, 3, 255));
    ASSERT_EQ(dgram::connect(s.get(), "198.19.0.1", 0), 0);
    int sent = 0;
    bool held = false;
    {
        // The sender waits between taking the peer and its output while
        // the connect changes the peer: only the lock of the peer's read
        // orders the two.
        kern_test::quiet_hold hold(test_hook_point::raw_send_destination);
        std::thread sender([&] { sent = dgram::send(s.get(), "held"); });
        held = hold.wait_held();
        socket_address_ipv4 other = make_socket_address_ipv4(ipv4test::addr("198.19.0.7"));
        EXPECT_EQ(dgram::with_socket(s.get(),
                                     [&](Kstn::System::Net::socket* so, call_context& c) {
                                         return so->protocol->requests->connect(so, as_socket_address(&other), &c);
                                     }),
                  0);
        hold.release();
        sender.join();
    }
    EXPECT_TRUE(held);
    EXPECT_EQ(sent, 4);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    uint32_t destination;
    std::memcpy(&destination, frames[0].data() + 16, 4);
    EXPECT_EQ(destination, ipv4test::addr("198.19.0.1"));
    EXPECT_EQ(bytes(frames[0].begin() + 20, frames[0].end()), bytes({'h', 'e', 'l', 'd'}));
}

TEST_F(RawStack, BindNeedsAnAddressOfTheStack) {
    stack_fd s4(dgram::open(2, 3, 255));
    EXPECT_EQ(dgram::bind(s4.get(), "198.18.0.9", 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::bind(s4.get(), "198.18.0.2", 0), 0);
    stack_fd s6(dgram::open(23, 3, 58));
    EXPECT_EQ(dgram::bind(s6.get(), "2001:db8:1::9", 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::bind(s6.get(), stack_address, 0), 0);
    EXPECT_EQ(dgram::text(dgram::local(s6.get()).data()), "[" + std::string(stack_address) + "]:0");
}

// With tun0 attached but no IPv6 address (the session's left), an ICMPv6
// socket binds to the unspecified address; a specific address must still
// be ours, and a connect finds no source.
TEST_F(RawStack, Ipv6BindWantsAnInterfaceNotAnAddress) {
    ipv6_retire_other_addresses(tun0, ipv6_address{});
    ASSERT_FALSE(ipv6_any_address());
    stack_fd s6(dgram::open(23, 3, 58));
    EXPECT_EQ(dgram::bind(s6.get(), "::", 0), 0);
    EXPECT_EQ(dgram::bind(s6.get(), stack_address, 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::connect(s6.get(), peer_address, 0), STACK_EADDRNOTAVAIL);
    ASSERT_EQ(install6(stack_address, 0), 0);
    EXPECT_EQ(dgram::bind(s6.get(), stack_address, 0), 0);
}

// An echo request body of n bytes after the 4-byte identifier/sequence.
std::string echo_request_body(size_t n) {
    std::string m = {static_cast<char>(128), 0, 0, 0, 0x12, 0x34, 0, 1};
    m.append(n, 'e');
    return m;
}

TEST_F(RawStack, Icmpv6ChecksumGoesAtOffsetTwo) {
    stack_fd s(dgram::open(23, 3, 58));
    ASSERT_EQ(dgram::connect(s.get(), peer_address, 0), 0);
    ASSERT_EQ(dgram::send(s.get(), echo_request_body(16)), 24);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][6], 58);
    EXPECT_EQ(source_of(frames[0]), a6(stack_address));
    EXPECT_TRUE(checksum_ok(frames[0]));
    EXPECT_EQ(icmp6stat.sent[128].load() > 0, true);
}

TEST_F(RawStack, ChecksumOffsetOptionOfAnIcmpv6Socket) {
    stack_fd s(dgram::open(23, 3, 58));
    int value = 0;
    ASSERT_EQ(dgram::get_option(s.get(), 41, ipv6_checksum, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(dgram::set_option(s.get(), 41, ipv6_checksum, 2), 0);
    EXPECT_EQ(dgram::set_option(s.get(), 41, ipv6_checksum, 4), STACK_EINVAL);
    EXPECT_EQ(dgram::set_option(s.get(), 41, ipv6_checksum, -1), STACK_EINVAL);
    // The checksum field must lie inside the payload.
    const std::vector<uint8_t> to = dgram::address(peer_address, 0);
    EXPECT_EQ(dgram::send(s.get(), std::string(1, '\x80'), to), -STACK_EINVAL);
    EXPECT_EQ(dgram::send(s.get(), std::string(3, '\x80'), to), -STACK_EINVAL);
    EXPECT_EQ(dgram::send(s.get(), std::string(4, '\x80'), to), 4);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(checksum_ok(frames[0]));
}

TEST_F(RawStack, Icmpv6TypeFilter) {
    stack_fd s(dgram::open(23, 3, 58));
    uint8_t filter[32];
    int size = sizeof filter;
    int e = dgram::with_socket(s.get(), [&](Kstn::System::Net::socket* so, call_context& c) {
        socket_option_request r{0, 58, 18, filter, size, &c};
        int error = so->protocol->control_output(so, &r);
        size = r.size;
        return error;
    });
    ASSERT_EQ(e, 0);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(bytes(filter, filter + 32), bytes(32, 0xff)) << "every type passes at first";
    auto set = [&](int length) {
        uint8_t none[33] = {};
        return dgram::with_socket(s.get(), [&](Kstn::System::Net::socket* so, call_context& c) {
            socket_option_request r{1, 58, 18, none, length, &c};
            return so->protocol->control_output(so, &r);
        });
    };
    EXPECT_EQ(set(31), STACK_EMSGSIZE);
    EXPECT_EQ(set(32), 0);
    EXPECT_EQ(dgram::set_option(s.get(), 58, 19, 0), STACK_ENOPROTOOPT);
    EXPECT_EQ(dgram::set_option(s.get(), 57, 18, 0), STACK_EINVAL);
}

}  // namespace
