// TCP against the Linux kernel: the stack runs in this process behind a TUN
// device in a network namespace of its own, and the kernel's TCP is the
// peer (as a browser's would be). Needs root; skips with the reason
// otherwise. The stack sits at 198.18.0.2, the kernel at 198.19.0.1,
// outside the stack's classful network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/kernel_peer.h"
#include "tests/stack/tcp/option_kinds.h"

using namespace Kstn::System::Net;
using namespace tcp_test;

namespace {

// What the stack sent, for the checks on segment sizes and SYN options.
struct wire_log {
    // This guards every field below. inspect runs on the tunnel's thread, and tests read the
    // fields from their own threads under the same lock.
    std::mutex lock;
    std::vector<std::string> syns;  // TCP option bytes of each SYN or SYN-ACK
    int fragments = 0;
    int largest_payload = 0;
    int resets = 0;
    uint16_t last_syn_port = 0;  // network order
    uint32_t last_syn_seq = 0;   // host order
    // Packets to one destination port (network order; 0 watches none):
    // how many, their IP option bytes, the largest payload.
    uint16_t watched_port = 0;
    int watched = 0, watched_without_options = 0, watched_fragments = 0, watched_largest = 0;
    std::string watched_options;  // of the last packet that had any

    // Anything shorter than 40 bytes, any non-IPv4 packet and any packet not carrying protocol 6
    // is skipped. The IP header length comes from the low nibble of byte 0.
    void inspect(packet_view packet) {
        const uint8_t* p = packet.data();
        int length = static_cast<int>(packet.size());
        if (length < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
        int hl = (p[0] & 0xf) * 4;
        std::lock_guard<std::mutex> g(lock);
        // Byte 6 masked with 0x3f keeps the more-fragments flag and the high offset bits, and byte
        // 7 is the rest of the offset. A non-zero value marks a fragment, while the don't-fragment
        // bit is ignored.
        if ((p[6] & 0x3f) || p[7]) fragments += 1;
        // The TCP header length comes from the data-offset nibble at byte 12 of the TCP header.
        // The payload is what remains of the packet after both headers.
        int tcp_hl = (p[hl + 12] >> 4) * 4;
        int payload = length - hl - tcp_hl;
        if (payload > largest_payload) largest_payload = payload;
        if (p[hl + 13] & tcp_flag::rst) resets += 1;
        uint16_t destination_port;
        std::memcpy(&destination_port, p + hl + 2, 2);
        // Both ports are in network order, so no conversion is needed.
        if (watched_port != 0 && destination_port == watched_port) {
            watched += 1;
            if (hl == 20) watched_without_options += 1;
            else watched_options.assign(reinterpret_cast<const char*>(p + 20), static_cast<size_t>(hl - 20));
            if ((p[6] & 0x3f) || p[7]) watched_fragments += 1;
            if (payload > watched_largest) watched_largest = payload;
        }
        // SYN and SYN-ACK alike carry the flag. The source port and sequence of the last one let
        // tests find and quote the stack's own SYN.
        if (p[hl + 13] & tcp_flag::syn) {
            syns.emplace_back(reinterpret_cast<const char*>(p + hl + 20), static_cast<size_t>(tcp_hl - 20));
            std::memcpy(&last_syn_port, p + hl, 2);
            uint32_t seq;
            std::memcpy(&seq, p + hl + 4, 4);
            last_syn_seq = ntohl(seq);
        }
    }
};

// This stays empty when the stack came up behind the TUN device, and every case skips with its
// text otherwise.
std::string skip_reason;
int tun_fd = -1;
// It is allocated in SetUpTestSuite before the tunnel callbacks can use it.
wire_log* wire = nullptr;

class TcpKernel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        wire = new wire_log();
        // The first callback gets each packet the stack sends, logs it and writes it to the TUN
        // device. The second passes packets read from the device into the stack, and the write's
        // result is discarded.
        skip_reason = start_stack_behind_tun(
            "qxtcp0", "", &tun_fd,
            [](packet_view p) {
                wire->inspect(p);
                (void)!::write(tun_fd, p.data(), p.size());
            },
            [](packet_view p) { tunnel_receive(p.data(), static_cast<int>(p.size())); });
    }
    // The control-block and socket counts are recorded so TearDown can require the case to leave
    // none behind.
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        blocks_ = tcp_control_block_count();
        sockets_ = socket_count();
    }
    static uint32_t socket_count() {
        stack_lock_guard g(&socket_count_lock);
        return open_socket_count;
    }
    void TearDown() override {
        if (!skip_reason.empty()) return;
        // Connections close in the background; give them a moment.
        for (int i = 0; i < 200 && (tcp_control_block_count() != blocks_ || socket_count() != sockets_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(tcp_control_block_count(), blocks_);
        EXPECT_EQ(socket_count(), sockets_);
    }

    // The stack's SYN or SYN-ACK options: MSS 1460, window scale,
    // timestamps; no SACK-permitted.
    static void expect_syn_options(const std::string& o) {
        tcp_options parsed;
        // present must hold exactly these three bits, so any extra parsed option fails.
        // SACK-permitted is checked on the raw bytes.
        tcp_parse_options(reinterpret_cast<const uint8_t*>(o.data()), static_cast<int>(o.size()), true, &parsed);
        EXPECT_EQ(parsed.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);
        EXPECT_EQ(parsed.mss, 1460);
        EXPECT_FALSE(carries_option(o, tcp_option::sack_permitted));
    }
    // Both directions at once over one connection.
    static void exchange(int sfd, int kfd, const std::string& up, const std::string& down, std::string* at_kernel,
                         std::string* at_stack) {
        // Reading and writing on both ends run at once, so neither side stalls on a full buffer.
        // The references are safe because all threads are joined before the function returns.
        std::thread kernel_reader([&] { *at_kernel = kernel_receive_all(kfd, up.size()); });
        std::thread kernel_writer([&] { kernel_send_all(kfd, down); });
        bool sent = false;
        std::thread stack_writer([&] { sent = stack_send_all(sfd, up); });
        *at_stack = stack_receive_all(sfd, down.size());
        stack_writer.join();
        kernel_writer.join();
        kernel_reader.join();
        EXPECT_TRUE(sent);
    }
    int blocks_ = 0;
    uint32_t sockets_ = 0;
    kern_test::watchdog dog_{"tcp kernel case", std::chrono::seconds(120)};
};

TEST_F(TcpKernel, ActiveOpenMovesEightMebibytesEachWay) {
    connection c;
    ASSERT_TRUE(stack_to_kernel(&c));
    const int s = c.stack.get(), peer = c.kernel.get();
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_FALSE(wire->syns.empty());
        // The last SYN logged is this connection's, since stack_to_kernel opened it just before.
        expect_syn_options(wire->syns.back());
    }
    // 8 << 20 is 8 MiB in each direction.
    std::string up = pattern(1).take(8 << 20), down = pattern(2).take(8 << 20), at_kernel, at_stack;
    exchange(s, peer, up, down, &at_kernel, &at_stack);
    EXPECT_TRUE(at_kernel == up) << at_kernel.size();
    EXPECT_TRUE(at_stack == down) << at_stack.size();
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_EQ(wire->fragments, 0);
    // 1448 is the kernel's MSS of 1460 less the 12 bytes of timestamp options.
    EXPECT_LE(wire->largest_payload, 1448);
}

// IP options set on a socket go with every packet of its connection and
// take their room from the segment size, so nothing is fragmented; the
// kernel takes the data whole.
TEST_F(TcpKernel, IpOptionsGoWithEveryPacketWithinTheSegmentSize) {
    uint16_t port = 0;
    fd_owner l = kernel_listener(&port);
    ASSERT_GE(l.get(), 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        // The watch is set before connecting, so the SYN and every later packet to the listener
        // are counted.
        wire->watched_port = htons(port);
    }
    stack_fd s(stack_socket_tcp());
    const std::string options("\x01\x07\x07\x04\0\0\0\0", 8);  // no-operation; record route, one slot
    ASSERT_EQ(with_socket(s.get(),
                          [&](Kstn::System::Net::socket* so, call_context& c) {
                              socket_option_request r{1, 0, 1, const_cast<char*>(options.data()), 8, &c};
                              return socket_set_option(so, &r);
                          }),
              0);
    ASSERT_EQ(stack_connect_to(s.get(), port), 0);
    fd_owner k(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(k.get(), 0);
    std::string up = pattern(5).take(200000);
    std::thread writer([&] { EXPECT_TRUE(stack_send_all(s.get(), up)); });
    EXPECT_TRUE(kernel_receive_all(k.get(), up.size()) == up);
    writer.join();
    std::lock_guard<std::mutex> g(wire->lock);
    wire->watched_port = 0;
    // 200000 bytes in segments of at most 1440 bytes need at least 139 data packets, so more than
    // 100 must be seen.
    EXPECT_GT(wire->watched, 100);
    EXPECT_EQ(wire->watched_without_options, 0);
    EXPECT_EQ(wire->watched_options, options);
    EXPECT_EQ(wire->watched_fragments, 0);
    // 1460 - 12 - 8 = 1440 bytes of payload at most.
    EXPECT_EQ(wire->watched_largest, 1460 - 12 - 8);  // the kernel's MSS less timestamps and IP options
}

TEST_F(TcpKernel, PassiveOpenMovesEightMebibytesEachWay) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.get(), &port), 0);
    ASSERT_NE(port, 0);
    size_t syns_before;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        // The SYN count from before the connection lets the check below see that a SYN-ACK was
        // sent for this accept.
        syns_before = wire->syns.size();
    }
    fd_owner client = kernel_socket();
    ASSERT_TRUE(kernel_connect(client.get(), port));
    stack_fd conn(stack_accept_one(listener.get()));
    ASSERT_GE(conn.get(), 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_GT(wire->syns.size(), syns_before);
        expect_syn_options(wire->syns.back());  // the kernel offered SACK: none back
    }
    std::string up = pattern(3).take(8 << 20), down = pattern(4).take(8 << 20), at_kernel, at_stack;
    exchange(conn.get(), client.get(), up, down, &at_kernel, &at_stack);
    EXPECT_TRUE(at_kernel == up) << at_kernel.size();
    EXPECT_TRUE(at_stack == down) << at_stack.size();
}

TEST_F(TcpKernel, ManyShortConnectionsLeaveNoControlBlocks) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.get(), &port), 0);
    // Each round's descriptors close at the end of the iteration, and TearDown then requires the
    // control-block and socket counts to be back where they started.
    for (int i = 0; i < 40; ++i) {
        fd_owner client = kernel_socket();
        ASSERT_TRUE(kernel_connect(client.get(), port)) << i;
        stack_fd conn(stack_accept_one(listener.get()));
        ASSERT_GE(conn.get(), 0) << i;
        // A speaks-first server: a full first segment, then close.
        ASSERT_TRUE(stack_send_all(conn.get(), pattern(i).take(3000)));
        EXPECT_EQ(kernel_receive_all(client.get(), 3000), pattern(i).take(3000)) << i;
    }
}

TEST_F(TcpKernel, ConnectionToAClosedKernelPortIsRefused) {
    fd_owner probe = kernel_socket();
    sockaddr_in k = kernel_sockaddr();
    // The socket is bound but never listens, and getsockname reads back the port the kernel gave
    // it.
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&k), sizeof k), 0);  // a port nobody listens on
    socklen_t kl = sizeof k;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&k), &kl);
    stack_fd s(stack_socket_tcp());
    EXPECT_EQ(stack_connect_to(s.get(), ntohs(k.sin_port)), 61);
}

TEST_F(TcpKernel, PortUnreachableReportDropsTheConnectAttempt) {
    // Nobody answers for 198.19.0.9: the SYN stays unanswered until the
    // ICMP report (given straight to TCP's control input) ends it.
    stack_fd s(stack_socket_tcp());
    int syns_before;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        syns_before = static_cast<int>(wire->syns.size());
    }
    int result = -1;
    // The connect blocks, so it runs on its own thread while this one builds the report.
    std::thread connecting([&] { result = stack_connect_to(s.get(), 80, "198.19.0.9"); });
    uint16_t port = 0;
    uint32_t seq = 0;
    // This polls for up to 500 × 2 ms for a new SYN and takes its source port and sequence to
    // quote.
    for (int i = 0; i < 500 && port == 0; ++i) {
        {
            std::lock_guard<std::mutex> g(wire->lock);
            if (static_cast<int>(wire->syns.size()) > syns_before) {
                port = wire->last_syn_port;
                seq = wire->last_syn_seq;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(port, 0);
    // The quote is 20 bytes of IP header plus the first 8 bytes of TCP: source port at 20,
    // destination port at 22 and sequence at 24.
    uint8_t quote[28] = {};
    auto* ip = reinterpret_cast<ipv4_header*>(quote);
    ip->version_length = 0x45;
    ip->protocol = 6;
    ip->source = inet_addr(stack_address);
    ip->destination = inet_addr("198.19.0.9");
    uint16_t dport = htons(80);
    std::memcpy(quote + 20, &port, 2);
    std::memcpy(quote + 22, &dport, 2);
    socket_address_ipv4 reported = make_socket_address_ipv4(inet_addr("198.19.0.9"));
    // A report quoting a sequence number we never sent changes nothing.
    uint32_t wrong = htonl(seq + 100000);
    std::memcpy(quote + 24, &wrong, 4);
    // The sequence is 100000 past the one sent, so after 20 ms the connect must still be pending
    // with result unchanged.
    tcp_control_input(11, as_socket_address(&reported), quote);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, -1);
    uint32_t right = htonl(seq);
    std::memcpy(quote + 24, &right, 4);
    tcp_control_input(11, as_socket_address(&reported), quote);
    // With the real sequence quoted, the connect returns and the join can finish.
    connecting.join();
    EXPECT_EQ(result, 61);
}

TEST_F(TcpKernel, ClosedPortResetsAreLimitedTo200ASecond) {
    int before;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        before = wire->resets;
    }
    // 250 bare ACKs from the kernel's address to a port with no listener.
    tcp_connection_key from_kernel =
        tcp_key_ipv4(inet_addr(stack_address), htons(9), inet_addr(kernel_address), htons(40000));
    for (int i = 0; i < 250; ++i) {
        // Each of the 250 segments differs in one numbered field, 2000 + i, and is otherwise the
        // same bare ACK.
        mbuf* m = tcp_build_ipv4_segment(from_kernel, 64, 0, 1000, 2000 + static_cast<uint32_t>(i), tcp_flag::ack, 1000,
                                         0, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        uint8_t packet[40];
        mbuf_copy_data(m, 0, 40, packet);
        mbuf_free_chain(m);
        auto* ip = reinterpret_cast<ipv4_header*>(packet);
        // Only the first 40 bytes go out, so the total length is set to 40 and the header checksum
        // is recomputed over the changed header.
        ip->total_length = htons(40);
        ip->checksum = 0;
        ip->checksum = ipv4_header_checksum(packet);
        tunnel_receive(packet, 40);
    }
    // This waits up to 100 × 5 ms for 200 resets, then 50 ms more so any resets beyond the limit
    // would show.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> g(wire->lock);
        if (wire->resets - before >= 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(wire->lock);
    // Within one second at most 200 (the clock may turn a second meanwhile).
    EXPECT_GE(wire->resets - before, 200);
    // Fewer than 250 resets shows that some were withheld.
    EXPECT_LT(wire->resets - before, 250);
}

TEST_F(TcpKernel, ParallelShortConnectionsBothWays) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.get(), &port), 0);
    uint16_t kernel_port = 0;
    fd_owner inbound = kernel_listener(&kernel_port, 64);
    ASSERT_GE(inbound.get(), 0);
    // 6 threads × 8 rounds make 48 kernel clients, and the acceptor serves exactly that many in
    // turn.
    constexpr int threads = 6, rounds = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    // Kernel clients to the stack's listener; the stack's accept loop echoes.
    std::thread acceptor([&] {
        for (int i = 0; i < threads * rounds; ++i) {
            int c = stack_accept_one(listener.get());
            // A failed accept ends the loop early, and the count of good clients then falls short.
            if (c < 0) return;
            stack_fd conn(c);
            std::string got = stack_receive_all(c, 5000);
            stack_send_all(c, got);
        }
    });
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                fd_owner client = kernel_socket();
                if (!kernel_connect(client.get(), port)) continue;
                std::string data = pattern(t * 100 + r).take(5000);
                // A failed connect or short send skips the round, so the final count shows it.
                if (::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL) != 5000) continue;
                if (kernel_receive_all(client.get(), 5000) == data) good += 1;
            }
        });
    }
    // And stack clients to the kernel's listener at the same time.
    std::atomic<int> outbound{0};
    // The kernel side accepts one connection per stack client and counts each one that delivers
    // its byte.
    std::thread kernel_side([&] {
        for (int i = 0; i < rounds; ++i) {
            fd_owner c(::accept(inbound.get(), nullptr, nullptr));
            if (c.get() < 0) return;
            char byte;
            if (::recv(c.get(), &byte, 1, 0) == 1) outbound += 1;
        }
    });
    // The stack's clients connect one after another on this thread while the workers and the
    // acceptor run.
    for (int i = 0; i < rounds; ++i) {
        stack_fd s(stack_socket_tcp());
        if (stack_connect_to(s.get(), kernel_port) == 0) stack_send_all(s.get(), "x");
    }
    for (auto& w : workers) w.join();
    acceptor.join();
    kernel_side.join();
    EXPECT_EQ(good.load(), threads * rounds);
    EXPECT_EQ(outbound.load(), rounds);
}

// Urgent data both ways: the kernel's send(MSG_OOB) reaches the stack's
// out-of-band read (the byte leaves the stream), and the stack's urgent
// send reaches the kernel's recv(MSG_OOB).
TEST_F(TcpKernel, UrgentDataBothWays) {
    connection c;
    ASSERT_TRUE(stack_to_kernel(&c));
    const int s = c.stack.get(), peer = c.kernel.get();

    // This returns the call's error, and on success the byte count is taken from context.result.
    // The output is empty on error.
    auto stack_receive = [&](int flags, std::string* out) {
        char b[64];
        call_context context = process_context();
        recvfrom_args args{s, b, sizeof b, flags, nullptr, nullptr};
        int e = stack_recvfrom(&context, &args);
        out->assign(b, e ? 0 : static_cast<size_t>(context.result));
        return e;
    };
    ASSERT_EQ(::send(peer, "ab", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(::send(peer, "U", 1, MSG_NOSIGNAL | ::MSG_OOB), 1);
    std::string got, part;
    while (got.size() < 2 && stack_receive(0, &part) == 0 && !part.empty()) got += part;
    EXPECT_EQ(got, "ab");  // the ordinary read stops at the mark
    int e = -1;
    // The urgent byte may not have arrived yet, so the out-of-band read is retried for up to 200 ×
    // 5 ms.
    for (int i = 0; i < 200; ++i) {
        e = stack_receive(Kstn::System::Net::message_flag::oob, &part);
        if (e == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(e, 0);
    EXPECT_EQ(part, "U");
    ASSERT_EQ(::send(peer, "cd", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(stack_receive(0, &part), 0);
    EXPECT_EQ(part, "cd");

    int n = 0;
    EXPECT_EQ(stack_sendto(s, "xy", 2, 0, nullptr, 0, &e), 2);
    EXPECT_EQ(stack_sendto(s, "Z", 1, Kstn::System::Net::message_flag::oob, nullptr, 0, &e), 1);
    char byte = 0;
    ssize_t r = -1;
    for (int i = 0; i < 200; ++i) {
        // The out-of-band read is non-blocking and retried until the urgent byte is there.
        r = ::recv(peer, &byte, 1, ::MSG_OOB | ::MSG_DONTWAIT);
        if (r == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(byte, 'Z');
    char b[8];
    // The ordinary read then returns only "xy", because the kernel holds the urgent byte apart
    // from the stream.
    n = static_cast<int>(::recv(peer, b, sizeof b, ::MSG_DONTWAIT));
    EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), "xy");
}

TEST_F(TcpKernel, SocketOptions) {
    connection conn;
    ASSERT_TRUE(stack_to_kernel(&conn));
    const int s = conn.stack.get();
    call_context c = process_context();
    open_file* file = nullptr;
    ASSERT_EQ(socket_from_descriptor(c.process->table, s, &file), 0);
    auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
    // Direction 1 sets and 0 gets, at level 6. value is passed by address, and after the call it
    // holds what a get returned.
    auto option = [&](int direction, int name, int value, int* out) {
        socket_option_request r{direction, 6, name, &value, 4, &c};
        int e = tcp_socket_options(so, &r);
        if (out) *out = value;
        return e;
    };
    int v = -1;
    EXPECT_EQ(option(1, 1, 1, nullptr), 0);  // no-delay on
    EXPECT_EQ(option(0, 1, 0, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(option(0, 2, 0, &v), 0);
    // The maximum segment read back matches the 1448-byte segments seen on the wire.
    EXPECT_EQ(v, 1448);
    EXPECT_EQ(option(1, 2, 100, nullptr), 22);  // 100 + 40 < 216
    EXPECT_EQ(option(1, 2, 5000, nullptr), 22);
    EXPECT_EQ(option(1, 2, 1000, nullptr), 0);
    EXPECT_EQ(option(0, 99, 0, nullptr), 42);
    EXPECT_EQ(option(1, 99, 1, nullptr), 42);
    EXPECT_EQ(option(1, 32, 1, nullptr), 22);  // the connection information is only read
    // Setting with fewer than 4 bytes: an unknown option is still unknown.
    for (auto [name, error] : {std::pair{99, 42}, std::pair{1, 22}}) {
        uint16_t two = 1;
        socket_option_request shorter{1, 6, name, &two, sizeof two, &c};
        EXPECT_EQ(tcp_socket_options(so, &shorter), error) << name;
    }
    uint8_t info[236];
    socket_option_request r{0, 6, 32, info, sizeof info, &c};
    EXPECT_EQ(tcp_socket_options(so, &r), 0);
    // size is set to the number of bytes the record filled.
    EXPECT_EQ(r.size, 236);
    EXPECT_EQ(info[0], 4);  // established
    EXPECT_EQ(info[5], 5);  // timestamps and window scaling in use
    EXPECT_EQ(info[6] >> 4, 1);
    // An integer option does not fit a buffer under 4 bytes; the record is
    // cut to the caller's buffer.
    for (int name : {1, 2, 4, 8}) {
        uint8_t small[3] = {0xaa, 0xaa, 0xaa};
        socket_option_request narrow{0, 6, name, small, sizeof small, &c};
        EXPECT_EQ(tcp_socket_options(so, &narrow), 22) << name;
        // A refused get leaves the caller's buffer untouched.
        EXPECT_EQ(small[0], 0xaa) << name;
    }
    uint8_t head[64];
    socket_option_request cut{0, 6, 32, head, sizeof head, &c};
    EXPECT_EQ(tcp_socket_options(so, &cut), 0);
    // A 64-byte buffer gets the first 64 bytes of the same record, with size set to 64.
    EXPECT_EQ(cut.size, 64);
    EXPECT_EQ(0, std::memcmp(head, info, 64));
    // This drops the file reference that socket_from_descriptor took.
    file_release(file, &c);
}

}  // namespace
