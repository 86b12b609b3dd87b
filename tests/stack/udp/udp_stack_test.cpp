// UDP in the in-process stack (198.18.0.2 and 2001:db8:1::2 behind the fake
// session client): datagrams go in through the input functions on the
// test's thread, what the stack sends is read from the fake client, and
// the application side uses the descriptor calls. The requests' errors,
// automatic ports, send-from control data, connect and disconnect in both
// families and through mapped addresses, errors reported by ICMP and
// ICMPv6, multicast delivery and link-local sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/udp/udp_protocol.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/udp/datagram_calls.h"
#include "tests/stack/udp/udp_packets.h"

namespace {

using namespace ipv6test;
using bytes = std::vector<uint8_t>;
using dgram::stack_fd;

// The UDP source port of a sent frame of either family.
uint16_t source_port(const bytes& f) {
    const size_t at = (f[0] >> 4) == 6 ? 40 : static_cast<size_t>((f[0] & 15) * 4);
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

std::string source_text(const bytes& f) {
    char t[INET6_ADDRSTRLEN];
    if ((f[0] >> 4) == 6)
        ::inet_ntop(AF_INET6, f.data() + 8, t, sizeof t);
    else
        ::inet_ntop(AF_INET, f.data() + 12, t, sizeof t);
    return t;
}

class UdpStack : public Ipv6Test {
protected:
    void SetUp() override {
        Ipv6Test::SetUp();
        blocks_ = udp_control_blocks.count;
    }
    void TearDown() override {
        EXPECT_EQ(udp_control_blocks.count, blocks_);
        Ipv6Test::TearDown();
    }
    // A UDP socket of the family, bound to the unspecified address unless
    // `bound` is false; dual: an IPv6 one also takes IPv4.
    static int udp(int family, bool bound = true, bool dual = false) {
        int fd = dgram::open(family);
        if (dual) {
            EXPECT_EQ(dgram::set_option(fd, 41, 27, 0), 0);
        }
        if (bound) {
            EXPECT_EQ(dgram::bind(fd, family == 2 ? "0.0.0.0" : "::", 0), 0);
        }
        return fd;
    }
    // The request table entry as the socket layer calls it.
    static int disconnect(int fd) {
        return dgram::with_socket(
            fd, [](Kstn::System::Net::socket* so, call_context&) { return so->protocol->requests->disconnect(so); });
    }
    uint32_t blocks_ = 0;
};

struct send_error_case {
    const char* name;
    int family;
    bool dual;
    const char* bind_to;     // or null: unbound
    const char* connect_to;  // or null
    const char* to;          // destination, or null
    uint16_t port;
    size_t size;
    int error;
};

void PrintTo(const send_error_case& c, std::ostream* os) { *os << c.name; }

class UdpSendErrors : public UdpStack, public testing::WithParamInterface<send_error_case> {};

TEST_P(UdpSendErrors, Refused) {
    const send_error_case& c = GetParam();
    stack_fd s(udp(c.family, false, c.dual));
    if (c.bind_to) {
        ASSERT_EQ(dgram::bind(s.get(), c.bind_to, 0), 0);
    }
    if (c.connect_to) {
        ASSERT_EQ(dgram::connect(s.get(), c.connect_to, 7), 0);
    }
    std::vector<uint8_t> to;
    if (c.to) to = dgram::address(c.to, c.port);
    EXPECT_EQ(dgram::send(s.get(), std::string(c.size, 'x'), to), -c.error);
    EXPECT_TRUE(fake_client()->take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpSendErrors,
    testing::Values(
        send_error_case{"ipv4_65508_bytes", 2, false, nullptr, nullptr, peer4, 7, 65508, STACK_EMSGSIZE},
        send_error_case{"ipv4_address_while_connected", 2, false, nullptr, peer4, peer4, 7, 1, STACK_EISCONN},
        send_error_case{"ipv4_no_address_unconnected", 2, false, nullptr, nullptr, nullptr, 0, 1, STACK_EDESTADDRREQ},
        send_error_case{"ipv6_port_0", 23, false, nullptr, nullptr, peer_address, 0, 1, STACK_EADDRNOTAVAIL},
        send_error_case{"ipv6_address_while_connected", 23, false, nullptr, peer_address, peer_address, 7, 1,
                        STACK_EISCONN},
        send_error_case{"ipv6_ipv4_address", 23, false, nullptr, nullptr, peer4, 7, 1, STACK_EINVAL},
        send_error_case{"mapped_on_ipv6_only", 23, false, nullptr, nullptr, "::ffff:198.19.0.1", 7, 1, STACK_EINVAL},
        send_error_case{"mapped_from_an_ipv6_address", 23, true, stack_address, nullptr, "::ffff:198.19.0.1", 7, 1,
                        STACK_EINVAL}),
    [](const testing::TestParamInfo<send_error_case>& row) { return std::string(row.param.name); });

TEST_F(UdpStack, Ipv6AddressOfTheOtherFamilyIsRefused) {
    stack_fd s(udp(23));
    std::vector<uint8_t> to = dgram::address(peer_address, 7);
    to[1] = 2;  // length 28, family 2
    EXPECT_EQ(dgram::send(s.get(), "x", to), -STACK_EAFNOSUPPORT);
}

TEST_F(UdpStack, LargestIpv4DatagramLeavesInFragments) {
    stack_fd s(udp(2));
    ASSERT_EQ(dgram::send(s.get(), std::string(65507, 'y'), dgram::address(peer4, 7)), 65507);
    auto frames = fake_client()->wait(45);
    ASSERT_EQ(frames.size(), 45u);  // 65535 bytes in pieces of 1480
}

TEST_F(UdpStack, FirstSendBindsAnAutomaticPortThatLaterSendsKeep) {
    for (int family : {2, 23}) {
        stack_fd s(udp(family, false));
        const char* peer = family == 2 ? peer4 : peer_address;
        ASSERT_EQ(dgram::send(s.get(), "one", dgram::address(peer, 7)), 3);
        ASSERT_EQ(dgram::send(s.get(), "two", dgram::address(peer, 8)), 3);
        auto frames = fake_client()->wait(2);
        ASSERT_EQ(frames.size(), 2u);
        const uint16_t port = dgram::local_port(s.get());
        EXPECT_GE(port, 49152);
        EXPECT_EQ(source_port(frames[0]), port);
        EXPECT_EQ(source_port(frames[1]), port);
        // Only the port was kept: the socket is still bound to no address.
        std::vector<uint8_t> local = dgram::local(s.get());
        EXPECT_EQ(dgram::text(local.data()), (family == 2 ? "0.0.0.0:" : "[::]:") + std::to_string(port));
        EXPECT_EQ(source_text(frames[0]), family == 2 ? "198.18.0.2" : stack_address);
    }
}

TEST_F(UdpStack, SendFromControlData) {
    stack_fd s(udp(2));
    const uint32_t from = ipv4test::addr("198.18.0.2");
    const std::vector<uint8_t> good = dgram::control_message(0, 7, &from, 4);
    ASSERT_EQ(dgram::send(s.get(), "x", dgram::address(peer4, 7), good), 1);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(source_text(frames[0]), "198.18.0.2");
    const uint64_t wide = from;
    EXPECT_EQ(dgram::send(s.get(), "x", dgram::address(peer4, 7), dgram::control_message(0, 8, &from, 4)),
              -STACK_ENOPROTOOPT);
    EXPECT_EQ(dgram::send(s.get(), "x", dgram::address(peer4, 7), dgram::control_message(0, 7, &wide, 8)),
              -STACK_EINVAL);
    // Other levels are passed over.
    const int value = 1;
    EXPECT_EQ(dgram::send(s.get(), "x", dgram::address(peer4, 7), dgram::control_message(0xffff, 2, &value, 4)), 1);
    stack_fd unbound(udp(2, false));
    EXPECT_EQ(dgram::send(unbound.get(), "x", dgram::address(peer4, 7), good), -STACK_EINVAL);
    fake_client()->wait(1);
}

TEST_F(UdpStack, DisconnectUnbindsTheAddressAndEndsTheConnection) {
    struct row {
        int family;
        const char* own;
        const char* peer;
        const char* any;
    };
    for (const row& r : {row{2, "198.18.0.2", peer4, "0.0.0.0"}, row{23, stack_address, peer_address, "::"}}) {
        stack_fd s(dgram::open(r.family));
        ASSERT_EQ(dgram::bind(s.get(), r.own, 0), 0);
        const uint16_t port = dgram::local_port(s.get());
        ASSERT_EQ(dgram::connect(s.get(), r.peer, 7), 0);
        EXPECT_EQ(disconnect(s.get()), 0);
        std::vector<uint8_t> local = dgram::local(s.get());
        const std::string any = r.family == 2 ? std::string(r.any) : "[" + std::string(r.any) + "]";
        EXPECT_EQ(dgram::text(local.data()), any + ":" + std::to_string(port));
        uint8_t peer[28];
        int length = 28, e = 0;
        EXPECT_EQ(stack_getpeername(s.get(), peer, &length, &e), -1);
        EXPECT_EQ(e, STACK_ENOTCONN);
        EXPECT_EQ(dgram::send(s.get(), "x"), -STACK_EDESTADDRREQ);
        // Connected again, it sends from the port it kept.
        ASSERT_EQ(dgram::connect(s.get(), r.peer, 9), 0);
        ASSERT_EQ(dgram::send(s.get(), "x"), 1);
        auto frames = fake_client()->wait(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(source_port(frames[0]), port);
    }
}

TEST_F(UdpStack, DisconnectOfAnUnconnectedSocket) {
    stack_fd s4(udp(2));
    EXPECT_EQ(disconnect(s4.get()), STACK_ENOTCONN);
    stack_fd s6(udp(23));
    EXPECT_EQ(disconnect(s6.get()), 0);
}

TEST_F(UdpStack, MappedConnectOnADualSocketSpeaksIpv4) {
    stack_fd s(udp(23, true, true));
    ASSERT_EQ(dgram::connect(s.get(), "::ffff:198.19.0.1", 7), 0);
    uint8_t peer[28];
    int length = 28, e = 0;
    ASSERT_EQ(stack_getpeername(s.get(), peer, &length, &e), 0);
    EXPECT_EQ(dgram::text(peer), "[::ffff:198.19.0.1]:7");
    ASSERT_EQ(dgram::send(s.get(), "v4"), 2);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0] >> 4, 4);
    EXPECT_EQ(source_text(frames[0]), "198.18.0.2");
    // The IPv4 connection's answers come in with a mapped source.
    receive4(udp4_packet(7, dgram::local_port(s.get()), "back"));
    dgram::datagram d = dgram::receive(s.get());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.data, "back");
    EXPECT_EQ(dgram::text(d.from.data()), "[::ffff:198.19.0.1]:7");
    EXPECT_EQ(disconnect(s.get()), 0);
}

TEST_F(UdpStack, MappedConnectFromAnIpv6AddressIsRefused) {
    stack_fd s(udp(23, false, true));
    ASSERT_EQ(dgram::bind(s.get(), stack_address, 0), 0);
    EXPECT_EQ(dgram::connect(s.get(), "::ffff:198.19.0.1", 7), STACK_EINVAL);
    EXPECT_TRUE(fake_client()->take().empty());
}

TEST_F(UdpStack, PortUnreachableReachesTheConnectedSocket) {
    for (int family : {2, 23}) {
        stack_fd s(udp(family));
        ASSERT_EQ(dgram::connect(s.get(), family == 2 ? peer4 : peer_address, 7), 0);
        ASSERT_EQ(dgram::send(s.get(), "hello?"), 6);
        auto frames = fake_client()->wait(1);
        ASSERT_EQ(frames.size(), 1u);
        const bytes& sent = frames[0];
        if (family == 2) {
            bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
            icmp.insert(icmp.end(), sent.begin(), sent.begin() + 28);
            uint16_t sum = static_cast<uint16_t>(
                ~checksum_fold16(internet_checksum_buffer(icmp.data(), static_cast<int>(icmp.size()))));
            std::memcpy(icmp.data() + 2, &sum, 2);
            receive4(ipv4test::ip_packet(ipv4test::addr(peer4), ipv4test::addr("198.18.0.2"), 1, icmp));
        } else {
            receive(ipv6_packet(a6(peer_address), a6(stack_address), 58,
                                icmpv6_message(a6(peer_address), a6(stack_address), 1, 4, 0, sent)));
        }
        dgram::datagram d = dgram::receive(s.get(), std::chrono::milliseconds(2000));
        EXPECT_EQ(d.error, STACK_ECONNREFUSED) << "family " << family;
    }
}

// A Packet Too Big about a datagram to the peer: every socket that asked
// for path-MTU reports (option 43) and is connected to the peer, or to
// nobody, gets one (the peer and the MTU); a socket connected elsewhere
// does not. Only the socket the quoted datagram came from holds the error.
TEST_F(UdpStack, PacketTooBigReportsThePathMtuToWhoAskedForIt) {
    constexpr int receive_path_mtu = 43, path_mtu_report = 44;
    stack_fd sender(udp(23)), quiet(udp(23)), unconnected(udp(23)), elsewhere(udp(23));
    for (int fd : {sender.get(), unconnected.get(), elsewhere.get()})
        ASSERT_EQ(dgram::set_option(fd, 41, receive_path_mtu, 1), 0);
    ASSERT_EQ(dgram::connect(sender.get(), peer_address, 7), 0);
    ASSERT_EQ(dgram::connect(quiet.get(), peer_address, 7), 0);
    ASSERT_EQ(dgram::connect(elsewhere.get(), "2001:db8:ffff::9", 7), 0);
    ASSERT_EQ(dgram::send(sender.get(), "hello?"), 6);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    receive(ipv6_packet(a6(peer_address), a6(stack_address), 58,
                        icmpv6_message(a6(peer_address), a6(stack_address), 2, 0, 1300, frames[0])));
    EXPECT_EQ(dgram::take_error(sender.get()), STACK_EMSGSIZE);
    for (int fd : {quiet.get(), unconnected.get(), elsewhere.get()}) EXPECT_EQ(dgram::take_error(fd), 0);
    auto report_of = [](int fd) -> std::vector<uint8_t> {
        dgram::datagram d = dgram::receive(fd, std::chrono::milliseconds(0));
        const dgram::control_entry* c = d.error ? nullptr : d.find(41, path_mtu_report);
        return c ? c->data : std::vector<uint8_t>{};
    };
    for (int fd : {sender.get(), unconnected.get()}) {
        std::vector<uint8_t> report = report_of(fd);
        ASSERT_EQ(report.size(), 32u);
        EXPECT_EQ(dgram::text(report.data()), "[" + std::string(peer_address) + "]:0");
        uint32_t mtu;
        std::memcpy(&mtu, report.data() + 28, 4);
        EXPECT_EQ(mtu, 1300u);
    }
    EXPECT_TRUE(report_of(quiet.get()).empty());
    EXPECT_TRUE(report_of(elsewhere.get()).empty());
    hostcache_flush();
}

TEST_F(UdpStack, MulticastReachesEverySharerOfThePort) {
    stack_fd a(dgram::open(23)), b(dgram::open(23));
    for (int fd : {a.get(), b.get()}) ASSERT_EQ(dgram::set_option(fd, 0xffff, 0x200, 1), 0);  // reuse port
    ASSERT_EQ(dgram::bind(a.get(), "::", 0), 0);
    const uint16_t port = dgram::local_port(a.get());
    ASSERT_EQ(dgram::bind(b.get(), "::", port), 0);
    receive(udp6_packet(4000, port, "to all", peer_address, "ff02::1"));
    for (int fd : {a.get(), b.get()}) {
        dgram::datagram d = dgram::receive(fd);
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.data, "to all");
    }
    // Nobody on the port: counted, and no error goes back for multicast.
    const uint32_t before = udpstat.no_port_broadcast;
    receive(udp6_packet(4000, 9, "to all", peer_address, "ff02::1"));
    EXPECT_EQ(udpstat.no_port_broadcast - before, 1u);
    EXPECT_TRUE(fake_client()->take().empty());
}

TEST_F(UdpStack, LinkLocalSourceCarriesItsZoneInTheScopeId) {
    stack_fd s(udp(23));
    receive(udp6_packet(4000, dgram::local_port(s.get()), "local", "fe80::1"));
    dgram::datagram d = dgram::receive(s.get());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(dgram::text(d.from.data()), "[fe80::1%" + std::to_string(tun0->index) + "]:4000");
}

TEST_F(UdpStack, Ipv6LengthOtherThanThePayloadIsDropped) {
    stack_fd s(udp(23));
    bytes p = udp6_packet(4000, dgram::local_port(s.get()), "12345678");
    p[40 + 5] -= 1;  // UDP length one short of the payload
    const uint32_t before = udpstat.bad_length;
    receive(p);
    EXPECT_EQ(udpstat.bad_length - before, 1u);
    EXPECT_EQ(dgram::receive(s.get(), std::chrono::milliseconds(20)).error, STACK_EWOULDBLOCK);
}

TEST_F(UdpStack, FullReceiveBufferDropsAndCounts) {
    stack_fd s(udp(2));
    ASSERT_EQ(dgram::set_option(s.get(), 0xffff, 0x1002, 2048), 0);  // receive buffer
    const uint32_t before = udpstat.full_socket;
    for (int i = 0; i < 4; ++i) receive4(udp4_packet(4000, dgram::local_port(s.get()), std::string(1000, 'f')));
    EXPECT_GT(udpstat.full_socket - before, 0u);
    int taken = 0;
    while (dgram::receive(s.get(), std::chrono::milliseconds(20)).error == 0) ++taken;
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 4);
}

}  // namespace
