// TCP over IPv6 against the Linux kernel: the stack runs in this process
// behind a TUN device in a network namespace of its own (the stack at
// 2001:db8:1::2 and 198.18.0.2, the kernel at 2001:db8:ffff::1, outside
// the stack's /64, and 198.19.0.1). Both directions move 8 MiB each way
// with the kernel as the peer; the stack's SYNs offer MSS 1440 and no
// SACK; no segment carries more than 1428 bytes and none is fragmented;
// an IPv6 listener that is not IPv6-only serves an IPv4 client through a
// mapped address and closes first (the kernel takes the time-wait ACK in
// IPv4). Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/kernel_peer.h"

using namespace Kstn::System::Net;
using namespace tcp_test;

namespace {

// What the stack sent.
struct wire_log {
    std::mutex lock;
    // Filled by inspect, which copies the options from byte 60 (40 of IPv6 header plus 20 of fixed
    // TCP header) for tcp_hl - 20 bytes; the tests check only the entry added since they counted.
    std::vector<std::string> syns;  // TCP option bytes of each IPv6 SYN or SYN-ACK
    // Counts IPv6 packets whose first next header is 44; a fragment header behind another
    // extension header would not be seen.
    int ipv6_fragments = 0;
    // TCP payload bytes, not packet bytes: a 1500-byte packet with a 32-byte TCP header (20 plus
    // 12 of timestamps) gives 1500 - 40 - 32 = 1428.
    int largest_payload = 0;
    // The count takes any IPv4 segment whose ACK, FIN and SYN bits are exactly ACK, so the tests
    // read it just before the close and compare afterwards.
    int ipv4_acks_after_fin = 0;  // IPv4 segments that acknowledge a FIN (time-wait)

    // Runs on the stack's output path for every packet sent to the TUN device, while test threads
    // read the same fields under the lock.
    void inspect(packet_view packet) {
        const uint8_t* p = packet.data();
        int length = static_cast<int>(packet.size());
        std::lock_guard<std::mutex> g(lock);
        // IPv4 (version nibble 4) carrying TCP (protocol byte 9 equal to 6).
        if (length >= 40 && (p[0] >> 4) == 4 && p[9] == 6) {
            // IHL is in 32-bit words, so 5 gives 20; the TCP flags byte is 13 bytes into the TCP
            // header.
            int hl = (p[0] & 0xf) * 4;
            if ((p[hl + 13] & (tcp_flag::ack | tcp_flag::fin | tcp_flag::syn)) == tcp_flag::ack) ipv4_acks_after_fin += 1;
            return;
        }
        // 60 is the 40-byte IPv6 header plus the minimal 20-byte TCP header, so the flag and
        // data-offset reads below stay in bounds.
        if (length < 60 || (p[0] >> 4) != 6) return;
        if (p[6] == 44) {
            ipv6_fragments += 1;
            return;
        }
        // Only TCP straight after the fixed header is measured.
        if (p[6] != 6) return;
        // The data offset is the high nibble of TCP byte 12, counted in 32-bit words.
        int tcp_hl = (p[40 + 12] >> 4) * 4;
        int payload = length - 40 - tcp_hl;
        if (payload > largest_payload) largest_payload = payload;
        // SYN and SYN-ACK both carry the SYN bit, so active and passive opens are both logged.
        if (p[40 + 13] & tcp_flag::syn)
            syns.emplace_back(reinterpret_cast<const char*>(p + 60), static_cast<size_t>(tcp_hl - 20));
    }
};

// Set once per suite; empty means the stack came up behind the TUN device, otherwise every test
// skips with this text.
std::string skip_reason;
int tun_fd = -1;
// Created before the stack starts, so the output callback never sees it null, and kept for the
// whole process.
wire_log* wire = nullptr;

// The port goes to network order; an address that fails to parse leaves the all-zero address.
sockaddr_in6 sockaddr6(const char* address, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

// Returns the stack descriptor from c.result, or -1 after recording a failure.
int stack_socket6() {
    net::call_context c = net::process_context();
    net::socket_args args{23, 1, 6};
    int e = net::stack_socket(&c, &args);
    EXPECT_EQ(e, 0);
    return e ? -1 : static_cast<int>(c.result);
}

// Binds [address]:0, IPv6-only unless dual, and listens; the port chosen.
int stack_listen6(int fd, const char* address, bool dual, uint16_t* port) {
    // The option is set before bind because, as the last test shows, the stack refuses to change
    // it once bound.
    int e = with_socket(fd, [&](net::socket* so, net::call_context& c) {
        int only = dual ? 0 : 1;
        net::socket_option_request r{1, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY_OPT, &only, 4, &c};
        return net::socket_set_option(so, &r);
    });
    if (e) return e;
    // The stack's 28-byte address layout: length, family 23, port at bytes 2-3 (left 0 so the
    // stack picks one), address from byte 8.
    uint8_t a[28] = {28, 23};
    ::inet_pton(AF_INET6, address, a + 8);
    if (net::stack_bind(fd, a, 28, &e) != 0) return e;
    e = with_socket(fd, [&](net::socket* so, net::call_context& c) {
        int r = so->protocol->requests->listen(so, &c);
        // The backlog is set on the socket after the protocol's listen request.
        so->queue_limit = 16;
        return r;
    });
    if (e) return e;
    // The chosen port is read back from bytes 2-3, still in network order.
    uint8_t local[28] = {};
    int length = sizeof local;
    net::stack_getsockname(fd, local, &length, &e);
    uint16_t p;
    std::memcpy(&p, local + 2, 2);
    *port = ntohs(p);
    // Returns getsockname's error, zero on success.
    return e;
}

class Tcp6Kernel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        wire = new wire_log();
        // The first callback gets packets the stack sends, logs them, then writes them to the TUN
        // device; the second hands packets read from the device to the stack.
        skip_reason = start_stack_behind_tun(
            "qxtcp6", "", &tun_fd,
            [](packet_view p) {
                wire->inspect(p);
                (void)!::write(tun_fd, p.data(), p.size());
            },
            [](packet_view p) { tunnel_receive(p.data(), static_cast<int>(p.size())); }, true);
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        // Baseline for TearDown, which expects every connection a test made to be gone.
        blocks_ = live_blocks();
    }
    void TearDown() override {
        if (!skip_reason.empty()) return;
        // Waits up to 300 × 10 ms = 3 s for the closes to finish before comparing.
        for (int i = 0; i < 300 && live_blocks() != blocks_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(live_blocks(), blocks_);
    }
    // Connections (those in time-wait have no control block).
    static int live_blocks() { return tcp_control_block_count(); }
    // MSS 1440 (1500 - 60), window scale, timestamps; no SACK-permitted.
    static void expect_syn_options(const std::string& o) {
        tcp_options parsed;
        tcp_parse_options(reinterpret_cast<const uint8_t*>(o.data()), static_cast<int>(o.size()), true, &parsed);
        EXPECT_EQ(parsed.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);
        // 1440 is 1500 less the 40-byte IPv6 and 20-byte TCP headers.
        EXPECT_EQ(parsed.mss, 1440);
        // Walks the option list: kind 1 (NOP) is one byte, other kinds give their length in the
        // next byte, and kind 0 ends the list.
        for (size_t i = 0; i < o.size() && o[i] != 0; i += (o[i] == 1 ? 1 : static_cast<uint8_t>(o[i + 1])))
            EXPECT_NE(o[i], tcp_option::sack_permitted);
    }
    // Both directions run at once, four ends on four threads, so neither side's send waits on a
    // reader that has not started.
    static void exchange(int sfd, int kfd, const std::string& up, const std::string& down) {
        std::string at_kernel, at_stack;
        std::thread kernel_reader([&] { at_kernel = kernel_receive_all(kfd, up.size()); });
        std::thread kernel_writer([&] { kernel_send_all(kfd, down); });
        bool sent = false;
        std::thread stack_writer([&] { sent = stack_send_all(sfd, up); });
        at_stack = stack_receive_all(sfd, down.size());
        stack_writer.join();
        kernel_writer.join();
        kernel_reader.join();
        EXPECT_TRUE(sent);
        // The comparison is inside EXPECT_TRUE so a failure prints the received size rather than
        // megabytes of data.
        EXPECT_TRUE(at_kernel == up) << at_kernel.size();
        EXPECT_TRUE(at_stack == down) << at_stack.size();
    }
    static size_t syn_count() {
        std::lock_guard<std::mutex> g(wire->lock);
        return wire->syns.size();
    }
    int blocks_ = 0;
    kern_test::watchdog dog_{"tcp6 kernel case", std::chrono::seconds(150)};
};

TEST_F(Tcp6Kernel, ActiveOpenMovesEightMebibytesEachWay) {
    fd_owner listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 k = sockaddr6(kernel_address6, 0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t kl = sizeof k;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&k), &kl);
    // Counted before connecting so the SYN of this connection can be told from earlier ones.
    size_t syns = syn_count();
    stack_fd s(stack_socket6());
    uint8_t to[28] = {28, 23};
    // sin6_port is already in network order, as the stack's address layout wants.
    std::memcpy(to + 2, &k.sin6_port, 2);
    ::inet_pton(AF_INET6, kernel_address6, to + 8);
    net::call_context c = net::process_context();
    ASSERT_EQ(net::stack_connect(&c, s.get(), net::socket_address_copy(to, 28)), 0);
    fd_owner peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_GT(wire->syns.size(), syns);
        expect_syn_options(wire->syns.back());
    }
    exchange(s.get(), peer.get(), pattern(11).take(8 << 20), pattern(12).take(8 << 20));
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_EQ(wire->ipv6_fragments, 0);
    // 1428 is the largest payload with MSS 1440 and a 12-byte timestamp option; above 1000 shows
    // full-size segments were actually used.
    EXPECT_LE(wire->largest_payload, 1428);
    EXPECT_GT(wire->largest_payload, 1000);
}

TEST_F(Tcp6Kernel, PassiveOpenMovesEightMebibytesEachWay) {
    stack_fd listener(stack_socket6());
    uint16_t port = 0;
    // An IPv6-only listener on the stack's own address; the kernel connects to it over IPv6.
    ASSERT_EQ(stack_listen6(listener.get(), stack_address6, false, &port), 0);
    size_t syns = syn_count();
    fd_owner client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to = sockaddr6(stack_address6, port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    stack_fd conn(stack_accept_one(listener.get()));
    ASSERT_GE(conn.get(), 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_GT(wire->syns.size(), syns);
        expect_syn_options(wire->syns.back());  // the kernel offered SACK: none back
    }
    exchange(conn.get(), client.get(), pattern(13).take(8 << 20), pattern(14).take(8 << 20));
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_EQ(wire->ipv6_fragments, 0);
    EXPECT_LE(wire->largest_payload, 1428);
}

TEST_F(Tcp6Kernel, DualStackListenerServesAnIpv4ClientAndClosesFirst) {
    stack_fd listener(stack_socket6());
    uint16_t port = 0;
    // Not IPv6-only and bound to the unspecified address, so it also takes IPv4 connections.
    ASSERT_EQ(stack_listen6(listener.get(), "::", true, &port), 0);
    fd_owner client = kernel_socket();
    ASSERT_TRUE(kernel_connect(client.get(), port));  // to 198.18.0.2
    uint8_t peer[28] = {};
    int peer_length = sizeof peer;
    net::call_context c = net::process_context();
    net::accept_args args{listener.get(), peer, &peer_length};
    ASSERT_EQ(net::stack_accept(&c, &args), 0);
    stack_fd conn(static_cast<int>(c.result));
    // An IPv4 peer is reported to an IPv6 socket as a 28-byte family-23 address holding the
    // IPv4-mapped form.
    EXPECT_EQ(peer_length, 28);
    EXPECT_EQ(peer[1], 23);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, peer + 8, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:198.19.0.1");
    uint8_t local[28] = {};
    int local_length = sizeof local, e = 0;
    ASSERT_EQ(net::stack_getsockname(conn.get(), local, &local_length, &e), 0);
    ::inet_ntop(AF_INET6, local + 8, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:198.18.0.2");
    exchange(conn.get(), client.get(), pattern(15).take(300000), pattern(16).take(300000));

    // The stack closes first: FIN-wait, then time-wait when the kernel
    // closes too; the kernel leaves LAST-ACK only on the stack's ACK, which
    // must be IPv4 to be taken.
    int acks_before;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        acks_before = wire->ipv4_acks_after_fin;
    }
    // Closing the stack's descriptor sends its FIN first.
    conn.reset();
    // Reading to end of stream returns nothing more once the FIN arrives.
    EXPECT_EQ(kernel_receive_all(client.get(), 1), "");  // the stack's FIN
    ::shutdown(client.get(), SHUT_WR);
    tcp_info info{};
    // Polls up to 1000 × 5 ms = 5 s for the kernel socket to leave LAST-ACK.
    for (int i = 0; i < 1000; ++i) {
        socklen_t length = sizeof info;
        ASSERT_EQ(::getsockopt(client.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        if (info.tcpi_state == TCP_CLOSE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_GT(wire->ipv4_acks_after_fin, acks_before);
    // The connection now sits in time-wait, which has no control block, so TearDown's count still
    // matches.
    EXPECT_GE(tcp_time_wait_count(), 1);
}

TEST_F(Tcp6Kernel, Ipv6OnlyListenerRefusesIpv4AndSocketOptions) {
    stack_fd listener(stack_socket6());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen6(listener.get(), "::", false, &port), 0);
    fd_owner client = kernel_socket();
    EXPECT_FALSE(kernel_connect(client.get(), port));  // IPv4 gets a reset
    // IPv6-only cannot change once bound.
    int one = 1;
    // Already bound and listening, so changing IPv6-only must fail with STACK_EINVAL.
    int e = with_socket(listener.get(), [&](net::socket* so, net::call_context& c) {
        net::socket_option_request r{1, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY_OPT, &one, 4, &c};
        return net::socket_set_option(so, &r);
    });
    EXPECT_EQ(e, STACK_EINVAL);
}

}  // namespace
