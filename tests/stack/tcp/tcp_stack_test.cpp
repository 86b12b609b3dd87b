// TCP in the whole in-process stack: segments and ICMP messages go in
// through the tunnel glue (IPv4 input, ICMP input, the control input), the
// application side uses the descriptor calls, and what the stack sends is
// read from a fake session client. The minimum TTL, urgent data through
// the socket calls, and ICMP error reports about live connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/ipv6_wire.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_buffer.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_socket_adapter.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "stack/ipv4/stack_fixture.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/tcp/descriptor_owners.h"

namespace {

using namespace ipv4test;
using namespace std::chrono_literals;

constexpr const char* stack_address = "198.18.0.2";
constexpr const char* peer_address = "198.19.0.1";

// A segment on the wire, either way (ports and numbers in host order).
struct wire_segment {
    uint32_t source = 0, destination = 0;  // network order
    uint16_t source_port = 0, destination_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 65535;
    uint16_t urgent = 0;
    std::string options;
    std::string data;
    uint8_t ttl = 64;
    std::string ip_options;  // as sent (parse only)
};

std::vector<uint8_t> build(const wire_segment& s) {
    size_t tcp_length = 20 + s.options.size() + s.data.size();
    std::vector<uint8_t> tcp(tcp_length);
    tcp_header th{};
    th.source_port = htons(s.source_port);
    th.destination_port = htons(s.destination_port);
    th.sequence = htonl(s.seq);
    th.acknowledgement = htonl(s.ack);
    th.data_offset = static_cast<uint8_t>(((20 + s.options.size()) / 4) << 4);
    th.flags = s.flags;
    th.window = htons(s.window);
    th.urgent = htons(s.urgent);
    std::memcpy(tcp.data(), &th, 20);
    std::memcpy(tcp.data() + 20, s.options.data(), s.options.size());
    std::memcpy(tcp.data() + 20 + s.options.size(), s.data.data(), s.data.size());
    uint32_t sum = internet_checksum_buffer(tcp.data(), static_cast<int>(tcp.size()));
    sum += internet_checksum_pseudo_header(s.source, s.destination, htonl(static_cast<uint32_t>(tcp_length + 6)));
    uint16_t check = static_cast<uint16_t>(~checksum_fold16(sum));
    std::memcpy(tcp.data() + 16, &check, 2);
    std::vector<uint8_t> packet = ip_packet(s.source, s.destination, 6, tcp);
    packet[8] = s.ttl;
    packet[10] = packet[11] = 0;
    uint16_t header_sum = ipv4_header_checksum(packet.data());
    std::memcpy(packet.data() + 10, &header_sum, 2);
    return packet;
}

std::optional<wire_segment> parse(const std::vector<uint8_t>& p) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
    size_t hl = (p[0] & 0xf) * 4u;
    tcp_header th;
    std::memcpy(&th, p.data() + hl, 20);
    size_t thl = (th.data_offset >> 4) * 4u;
    wire_segment s;
    std::memcpy(&s.source, p.data() + 12, 4);
    std::memcpy(&s.destination, p.data() + 16, 4);
    s.source_port = ntohs(th.source_port);
    s.destination_port = ntohs(th.destination_port);
    s.seq = ntohl(th.sequence);
    s.ack = ntohl(th.acknowledgement);
    s.flags = th.flags;
    s.window = ntohs(th.window);
    s.urgent = ntohs(th.urgent);
    s.ttl = p[8];
    s.ip_options.assign(reinterpret_cast<const char*>(p.data() + 20), hl - 20);
    s.options.assign(reinterpret_cast<const char*>(p.data() + hl + 20), thl - 20);
    s.data.assign(reinterpret_cast<const char*>(p.data() + hl + thl), p.size() - hl - thl);
    return s;
}

void inject(const std::vector<uint8_t>& packet) { tunnel_receive(packet.data(), static_cast<int>(packet.size())); }

// An ICMP error from the peer's side quoting the first 28 bytes of a
// packet the stack sent; `word` is the second word of the ICMP header
// (the next-hop MTU of "fragmentation needed" in its low half).
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, const std::vector<uint8_t>& quoted, uint32_t word = 0,
                                const char* from = peer_address) {
    std::vector<uint8_t> icmp(8 + 28);
    icmp[0] = type;
    icmp[1] = code;
    uint32_t w = htonl(word);
    std::memcpy(icmp.data() + 4, &w, 4);
    std::memcpy(icmp.data() + 8, quoted.data(), 28);
    uint16_t sum =
        static_cast<uint16_t>(~checksum_fold16(internet_checksum_buffer(icmp.data(), static_cast<int>(icmp.size()))));
    std::memcpy(icmp.data() + 2, &sum, 2);
    return ip_packet(addr(from), addr(stack_address), 1, icmp);
}

using tcp_test::stack_fd;

// One connection's release watched from TCP (tcp_set_release_hook): the
// thread that frees the closed connection's block reports that it is
// there and, when asked, stays until the test lets it go.
struct release_watch {
    std::atomic<uint16_t> local_port{0}, peer_port{0};  // network order; 0: none watched
    std::atomic<bool> hold{false};                      // keep the releasing thread until `go`
    std::atomic<bool> inside{false}, go{false};

    void watch(uint16_t local, uint16_t peer, bool hold_it) {
        inside = false;
        go = false;
        hold = hold_it;
        local_port = htons(local);
        peer_port = htons(peer);
    }
    static void hook(tcp_endpoint* ep);
};
release_watch releases;

void release_watch::hook(tcp_endpoint* ep) {
    if (ep->key.local_port != releases.local_port.load() || ep->key.foreign_port != releases.peer_port.load()) return;
    releases.inside = true;
    // Relaxed: letting go orders nothing, so that ThreadSanitizer sees
    // whether the locks alone order the release against other threads.
    for (int i = 0; i < 5000 && releases.hold && !releases.go.load(std::memory_order_relaxed); ++i)
        std::this_thread::sleep_for(1ms);
}

// Sets a hook for one case.
struct release_hook_set {
    release_hook_set() { tcp_set_release_hook(release_watch::hook); }
    ~release_hook_set() { tcp_set_release_hook(nullptr); }
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// inpcb records of TCP in use: one goes only when its block is freed.
uint32_t tcp_blocks_in_use() { return zone_used(tcp_control_blocks.block_zone); }

// Requests that only read a socket's block (tcp_set_block_read_hook): when
// armed, the next such request has the peer's reset arrive just after it
// took the block. A request that holds the list lock keeps the reset
// waiting until it is done; one that does not would have the block freed
// under it, so then the hook lets the reset through first.
struct read_watch {
    std::atomic<bool> armed{false};
    std::vector<uint8_t> reset;
    std::atomic<uint32_t> in_use{0};  // blocks in use when the reset came
    static void hook(Kstn::System::Net::socket*);
};
read_watch reads;

void read_watch::hook(Kstn::System::Net::socket*) {
    if (!reads.armed.exchange(false)) return;
    reads.in_use = tcp_blocks_in_use();
    inject(reads.reset);
    if (stack_mutex_owned(&tcp_list_lock)) return;
    eventually([] { return tcp_blocks_in_use() < reads.in_use; });
}

// Armed at the block-read hook (the reset comes just after the request
// took the block) or before the request takes it at all (the reset is
// processed, and frees the block, between the request's own checks and
// its search for the block).
struct block_read_hook_set {
    explicit block_read_hook_set(bool before = false) : before_(before) {
        if (before_)
            test_hook_set(test_hook_point::tcp_block_read_begin, &reset_before, nullptr);
        else
            tcp_set_block_read_hook(read_watch::hook);
    }
    ~block_read_hook_set() {
        if (before_)
            test_hook_set(test_hook_point::tcp_block_read_begin, nullptr, nullptr);
        else
            tcp_set_block_read_hook(nullptr);
    }
    static void reset_before(void*) { read_watch::hook(nullptr); }
    bool before_;
};

class TcpStack : public StackTest {
protected:
    void TearDown() override {
        // Connections end with a reset (linger 0) when their descriptor
        // closes; then buffers must be back at the baseline.
        for (int i = 0; i < 200 && tcp_connections_open(); ++i) std::this_thread::sleep_for(5ms);
        hostcache_flush();
        StackTest::TearDown();
    }
    static bool tcp_connections_open() {
        stack_lock_guard g(&socket_count_lock);
        return open_socket_count != sockets_at_start();
    }
    static uint32_t& sockets_at_start() {
        static uint32_t n = 0;
        return n;
    }
    void SetUp() override {
        StackTest::SetUp();
        stack_lock_guard g(&socket_count_lock);
        sockets_at_start() = open_socket_count;
    }

    static int new_socket(int family = 2) {
        call_context c = process_context();
        socket_args args{family, 1, 6};
        EXPECT_EQ(stack_socket(&c, &args), 0);
        return static_cast<int>(c.result);
    }
    // An IPv6 socket that also speaks IPv4 (IPv4-mapped peers).
    static int new_dual_socket() {
        int fd = new_socket(AF_INET6_FAMILY);
        EXPECT_EQ(set_int(fd, 41, 27, 0), 0);  // IPv6-only off
        return fd;
    }
    // Runs f on the socket behind a descriptor.
    template <class F>
    static int with_socket(int fd, F f) {
        call_context c = process_context();
        open_file* file = nullptr;
        int e = socket_from_descriptor(c.process->table, fd, &file);
        if (e) return e;
        e = f(static_cast<Kstn::System::Net::socket*>(file->data), &c);
        file_release(file, &c);
        return e;
    }
    static int set_option(int fd, int level, int name, const void* value, int size) {
        return with_socket(fd, [&](Kstn::System::Net::socket* so, call_context* c) {
            socket_option_request r{1, level, name, const_cast<void*>(value), size, c};
            return socket_set_option(so, &r);
        });
    }
    static int set_int(int fd, int level, int name, int value) { return set_option(fd, level, name, &value, 4); }
    // Close with a reset, so nothing lingers after the case.
    static void abort_on_close(int fd) {
        int linger[2] = {1, 0};
        EXPECT_EQ(set_option(fd, 0xffff, 0x80, linger, 8), 0);  // socket level, linger
    }
    // What the tests read of the connection's control block, taken under
    // its locks (nullopt when it has none).
    struct tcpcb_view {
        int32_t state;
        int32_t soft_error;
        uint32_t max_segment;
    };
    static std::optional<tcpcb_view> control_block(int fd) {
        std::optional<tcpcb_view> copy;
        with_socket(fd, [&](Kstn::System::Net::socket* so, call_context*) {
            stack_lock_guard list(&tcp_list_lock);
            auto* b = static_cast<inpcb*>(so->pcb.load());
            if (!b) return 0;
            stack_lock_guard block(&b->lock);
            if (b->protocol_block && !(b->version_flags & INP_TIMEWAIT)) {
                auto* tp = static_cast<tcpcb*>(b->protocol_block);
                copy = tcpcb_view{tp->state, tp->soft_error, tp->max_segment};
            }
            return 0;
        });
        return copy;
    }
    // Runs f on the connection's control block under its locks.
    template <class F>
    static void with_tcpcb(int fd, F f) {
        with_socket(fd, [&](Kstn::System::Net::socket* so, call_context*) {
            stack_lock_guard list(&tcp_list_lock);
            auto* b = static_cast<inpcb*>(so->pcb.load());
            if (!b) return 0;
            stack_lock_guard block(&b->lock);
            if (b->protocol_block && !(b->version_flags & INP_TIMEWAIT)) f(static_cast<tcpcb*>(b->protocol_block));
            return 0;
        });
    }
    static int soft_error(int fd) {
        auto tp = control_block(fd);
        return tp ? tp->soft_error : -1;
    }
    // recv with flags; returns the error, the bytes in *out.
    static int receive(int fd, int flags, std::string* out, int room = 64) {
        std::vector<char> buffer(static_cast<size_t>(room));
        call_context c = process_context();
        recvfrom_args args{fd, buffer.data(), room, flags, nullptr, nullptr};
        int e = stack_recvfrom(&c, &args);
        out->assign(buffer.data(), e ? 0 : static_cast<size_t>(c.result));
        return e;
    }

    // The next TCP segment the stack sends (real time, bounded).
    std::optional<wire_segment> next_segment(std::chrono::milliseconds limit = 3s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pending_.empty()) {
                for (auto& f : fake_client()->wait(1, 20ms)) pending_.push_back(f);
                continue;
            }
            std::vector<uint8_t> f = pending_.front();
            pending_.erase(pending_.begin());
            last_frame_ = f;
            if (auto s = parse(f)) return s;
        }
        return std::nullopt;
    }
    bool nothing_sent(std::chrono::milliseconds window = 150ms) {
        for (auto& f : fake_client()->wait(1, window)) pending_.push_back(f);
        return pending_.empty();
    }

    // A peer segment towards the stack's connection.
    wire_segment from_peer(uint32_t seq, uint32_t ack, uint8_t flags, std::string data = {}) const {
        wire_segment s;
        s.source = addr(peer_address);
        s.destination = addr(stack_address);
        s.source_port = peer_port_;
        s.destination_port = local_port_;
        s.seq = seq;
        s.ack = ack;
        s.flags = flags;
        s.data = std::move(data);
        return s;
    }

    // stack_connect on a thread of its own (it blocks until the handshake
    // ends); its result lands in *result.
    // mapped: the IPv4 address as an IPv4-mapped IPv6 one (a dual socket).
    static std::thread connect_in_background(int fd, const char* to, uint16_t port, int* result, bool mapped = false) {
        return std::thread([fd, to, port, result, mapped] {
            call_context c = process_context();
            if (mapped) {
                socket_address_ipv6 a = make_socket_address_ipv6(mapped_ipv4(addr(to)), htons(port));
                *result = stack_connect(&c, fd, socket_address_copy(&a, 28));
            } else {
                socket_address_ipv4 a = make_socket_address_ipv4(addr(to), htons(port));
                *result = stack_connect(&c, fd, socket_address_copy(&a, 16));
            }
        });
    }
    static ipv6_address mapped_ipv4(uint32_t address) {
        ipv6_address a{};
        a.bytes[10] = a.bytes[11] = 0xff;
        std::memcpy(a.bytes + 12, &address, 4);
        return a;
    }
    // The stack connects to the peer, which offers MSS 1460 and no other
    // option; returns the descriptor once established.
    // fd: a socket made (and set up) by the caller, or -1 for a new one.
    int connect_established(const char* to = peer_address, int fd = -1, bool mapped = false) {
        if (fd < 0) fd = new_socket();
        int result = -1;
        std::thread connecting = connect_in_background(fd, to, peer_port_, &result, mapped);
        auto syn = next_segment();
        if (!syn || syn->flags != tcp_flag::syn) {
            ADD_FAILURE() << "no SYN";
            connecting.join();
            return fd;
        }
        local_port_ = syn->source_port;
        iss_ = syn->seq;
        wire_segment synack = from_peer(irs_, iss_ + 1, tcp_flag::syn | tcp_flag::ack);
        synack.source = addr(to);
        synack.options = std::string("\x02\x04\x05\xb4", 4);
        inject(build(synack));
        auto ack = next_segment();
        connecting.join();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(ack && ack->flags == tcp_flag::ack && ack->ack == irs_ + 1);
        return fd;
    }

    // Binds fd to the stack's address (as an IPv4-mapped address for a
    // dual socket) and listens with room for four connections; local_port_
    // is the port.
    void listen_on(int fd, bool dual = false) {
        int e = 0;
        if (dual) {
            socket_address_ipv6 a = make_socket_address_ipv6(mapped_ipv4(addr(stack_address)), 0);
            ASSERT_EQ(stack_bind(fd, &a, 28, &e), 0);
        } else {
            socket_address_ipv4 a = make_socket_address_ipv4(addr(stack_address), 0);
            ASSERT_EQ(stack_bind(fd, &a, 16, &e), 0);
        }
        ASSERT_EQ(with_socket(fd,
                              [](Kstn::System::Net::socket* so, call_context* c) {
                                  int r = so->protocol->requests->listen(so, c);
                                  so->queue_limit = 4;
                                  return r;
                              }),
                  0);
        socket_address_ipv6 local{};
        int length = static_cast<int>(sizeof local);
        ASSERT_EQ(stack_getsockname(fd, &local, &length, &e), 0);
        local_port_ = ntohs(local.port);
    }
    // The peer opens a connection to local_port_: its SYN, the SYN-ACK
    // (iss_ from it), its ACK.
    void peer_opens() {
        wire_segment syn = from_peer(irs_, 0, tcp_flag::syn);
        syn.options = std::string("\x02\x04\x05\xb4", 4);
        inject(build(syn));
        auto synack = next_segment();
        ASSERT_TRUE(synack && synack->flags == (tcp_flag::syn | tcp_flag::ack));
        iss_ = synack->seq;
        inject(build(from_peer(irs_ + 1, iss_ + 1, tcp_flag::ack)));
    }

    uint16_t peer_port_ = 4321;
    uint16_t local_port_ = 0;
    uint32_t iss_ = 0;
    uint32_t irs_ = 0x7ffff000u;
    std::vector<std::vector<uint8_t>> pending_;
    std::vector<uint8_t> last_frame_;
};

// Minimum TTL: a listener that wants its peers next door ignores a SYN that
// travelled further, and answers one that did not.
TEST_F(TcpStack, MinimumTtlDropsSegmentsThatTravelledFurther) {
    stack_fd listener(new_socket());
    listen_on(listener.get());
    ASSERT_EQ(set_int(listener.get(), 0, 66, 255), 0);  // IP minimum TTL

    wire_segment syn = from_peer(irs_, 0, tcp_flag::syn);
    syn.ttl = 254;
    inject(build(syn));
    EXPECT_TRUE(nothing_sent());
    syn.ttl = 255;
    inject(build(syn));
    auto answer = next_segment();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(answer->ack, irs_ + 1);
    // The pending entry goes with the listener.
}

// Urgent data through the socket calls: the ordinary read stops at the
// mark, the urgent byte is read out of band once (peeking leaves it), and
// errors say why nothing can be read.
TEST_F(TcpStack, UrgentByteIsReadOutOfBand) {
    stack_fd s(connect_established());
    abort_on_close(s.get());
    std::string got;
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob, &got), STACK_EINVAL);  // no urgent data announced

    // The urgent pointer runs past this segment: the byte is announced
    // but has not arrived.
    wire_segment first = from_peer(irs_ + 1, iss_ + 1, tcp_flag::ack | tcp_flag::urg, "abc");
    first.urgent = 4;
    inject(build(first));
    ASSERT_EQ(receive(s.get(), 0, &got), 0);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob, &got), STACK_EWOULDBLOCK);

    wire_segment second = from_peer(irs_ + 4, iss_ + 1, tcp_flag::ack | tcp_flag::urg, "Xdef");
    second.urgent = 1;
    inject(build(second));
    // The ordinary read stops at the mark: nothing before it now.
    for (int i = 0; i < 100; ++i) {
        bool has = false;
        with_socket(s.get(), [&](Kstn::System::Net::socket* so, call_context*) {
            stack_lock_guard g(&so->receive.mutex);
            has = so->receive.bytes > 0;
            return 0;
        });
        if (has) break;
        std::this_thread::sleep_for(5ms);
    }
    bool at_mark = false;
    with_socket(s.get(), [&](Kstn::System::Net::socket* so, call_context*) {
        stack_lock_guard g(&so->receive.mutex);
        at_mark = (so->receive.state & SBS_RCVATMARK) != 0;
        return 0;
    });
    EXPECT_TRUE(at_mark);
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob | Kstn::System::Net::message_flag::peek, &got), 0);
    EXPECT_EQ(got, "X");
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob, &got), 0);
    EXPECT_EQ(got, "X");
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob, &got), STACK_EINVAL);  // already read
    ASSERT_EQ(receive(s.get(), 0, &got), 0);
    EXPECT_EQ(got, "def");  // the urgent byte left the stream
}

TEST_F(TcpStack, UrgentByteStaysInLineWhenAsked) {
    stack_fd s(connect_established());
    abort_on_close(s.get());
    ASSERT_EQ(set_int(s.get(), 0xffff, 0x100, 1), 0);
    wire_segment seg = from_peer(irs_ + 1, iss_ + 1, tcp_flag::ack | tcp_flag::urg, "abXcd");
    seg.urgent = 3;
    inject(build(seg));
    std::string got;
    ASSERT_EQ(receive(s.get(), 0, &got), 0);
    EXPECT_EQ(got, "ab");  // up to the mark
    EXPECT_EQ(receive(s.get(), Kstn::System::Net::message_flag::oob, &got), STACK_EINVAL);
    ASSERT_EQ(receive(s.get(), 0, &got), 0);
    EXPECT_EQ(got, "Xcd");
}

TEST_F(TcpStack, UrgentSendSetsThePointerPastTheLastByte) {
    stack_fd s(connect_established());
    abort_on_close(s.get());
    int e = 0;
    ASSERT_EQ(stack_sendto(s.get(), "hello", 5, Kstn::System::Net::message_flag::oob, nullptr, 0, &e), 5);
    auto seg = next_segment();
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->data, "hello");
    EXPECT_TRUE(seg->flags & tcp_flag::urg);
    EXPECT_EQ(seg->urgent, 5);
}

// Hard reports through ICMP input (port unreachable, administratively
// prohibited, time exceeded in transit) end a connect attempt in SYN-sent
// with their error; one quoting a sequence number never sent changes
// nothing.
TEST_F(TcpStack, HardReportsEndAConnectInSynSent) {
    struct report {
        uint8_t type, code;
        int error;
    };
    for (report r : {report{3, 3, STACK_ECONNREFUSED}, report{3, 13, STACK_ECONNREFUSED},
                     report{11, 0, STACK_EHOSTUNREACH}}) {
        SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.code));
        stack_fd s(new_socket());
        int result = -1;
        std::thread connecting = connect_in_background(s.get(), "198.19.0.9", 80, &result);
        auto syn = next_segment();
        std::vector<uint8_t> quote = last_frame_;
        if (syn) {
            uint32_t wrong = htonl(syn->seq + 100000);
            std::memcpy(quote.data() + 24, &wrong, 4);
            inject(icmp_error(r.type, r.code, quote, 0, "198.19.0.9"));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(result, -1);
            inject(icmp_error(r.type, r.code, last_frame_, 0, "198.19.0.9"));
        }
        connecting.join();
        EXPECT_EQ(result, r.error);
    }
}

// A report without a quote reaches every connection to the address: a
// connect attempt that has retransmitted often and already noted an error
// ends (and its block is released, so closing it afterwards works).
TEST_F(TcpStack, HostDeadReportEndsAConnectAttemptThatKeepsFailing) {
    auto blocks = [] {
        stack_lock_guard g(&tcp_control_blocks.lock);
        return tcp_control_blocks.count;
    };
    uint32_t before = blocks();
    {
        stack_fd s(new_socket());
        int result = -1;
        std::thread connecting = connect_in_background(s.get(), "198.19.0.9", 80, &result);
        ASSERT_TRUE(next_segment());
        // As after four unanswered SYNs with an unreachable report noted.
        with_tcpcb(s.get(), [](tcpcb* tp) {
            tp->backoff_shift = 4;
            tp->soft_error = STACK_EHOSTUNREACH;
        });
        socket_address_ipv4 reported = make_socket_address_ipv4(addr("198.19.0.9"));
        tcp_control_input(6, as_socket_address(&reported), nullptr);
        connecting.join();
        EXPECT_EQ(result, STACK_EHOSTDOWN);
    }
    for (int i = 0; i < 100 && blocks() != before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blocks(), before);  // the control block went with the connection
}

// The same report about an established connection is only remembered, as
// the error to give should the connection time out; so is an unreachable
// network, which an established connection ignores altogether.
TEST_F(TcpStack, ReportsAboutAnEstablishedConnectionAreSoft) {
    stack_fd s(connect_established());
    abort_on_close(s.get());
    int e = 0;
    ASSERT_EQ(stack_sendto(s.get(), "in flight", 9, 0, nullptr, 0, &e), 9);
    ASSERT_TRUE(next_segment());
    std::vector<uint8_t> data_frame = last_frame_;
    inject(icmp_error(3, 0, data_frame));  // network unreachable
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(soft_error(s.get()), 0);
    inject(icmp_error(3, 3, data_frame));  // port unreachable
    for (int i = 0; i < 100 && soft_error(s.get()) == 0; ++i) std::this_thread::sleep_for(5ms);
    auto tp = control_block(s.get());
    ASSERT_TRUE(tp);
    EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp->soft_error, STACK_ECONNREFUSED);
    // The connection goes on.
    inject(build(from_peer(irs_ + 1, iss_ + 10, tcp_flag::ack, "still here")));
    std::string got;
    ASSERT_EQ(receive(s.get(), 0, &got), 0);
    EXPECT_EQ(got, "still here");
}

// Message too big: the MTU goes to the host cache (the next-hop MTU, or
// the plateau below the quoted length), and the unacknowledged data go
// again in segments that fit. (The peer never acknowledges meanwhile, so
// timer retransmissions may interleave: the checks wait for the cache.)
TEST_F(TcpStack, MessageTooBigShrinksTheSegments) {
    stack_fd s(connect_established());
    abort_on_close(s.get());
    tcp_connection_key key = tcp_key_ipv4(addr(peer_address), htons(peer_port_), addr(stack_address),
                                          htons(local_port_));
    std::string payload(4000, 'p');
    int e = 0;
    ASSERT_EQ(stack_sendto(s.get(), payload.data(), 4000, 0, nullptr, 0, &e), 4000);
    auto first = next_segment();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data.size(), 1460u);
    std::vector<uint8_t> quote = last_frame_;
    auto cache_becomes = [&](uint32_t mtu) {
        for (int i = 0; i < 200 && hostcache_get_mtu(key) != mtu; ++i) std::this_thread::sleep_for(5ms);
        return hostcache_get_mtu(key) == mtu;
    };
    // The first segment sent in the new size: from the oldest byte.
    auto resent_in = [&](size_t size) {
        for (int i = 0; i < 20; ++i) {
            auto seg = next_segment();
            if (!seg) break;
            if (seg->data.size() == size) return seg->seq == first->seq;
        }
        return false;
    };

    // Next-hop MTU 0: the plateau below the quoted length 1500.
    inject(icmp_error(3, 4, quote));
    ASSERT_TRUE(cache_becomes(1492));
    EXPECT_TRUE(resent_in(1452));

    // A next-hop MTU below 296 counts as unknown: 4052, above the
    // interface's MTU, is not stored.
    inject(icmp_error(3, 4, quote, 200));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hostcache_get_mtu(key), 1492u);

    inject(icmp_error(3, 4, quote, 1006));
    ASSERT_TRUE(cache_becomes(1006));
    EXPECT_TRUE(resent_in(966));
    EXPECT_EQ(control_block(s.get()).value_or(tcpcb_view{}).max_segment, 966u);

    // A report about data already acknowledged is not believed.
    inject(build(from_peer(irs_ + 1, iss_ + 1 + 4000, tcp_flag::ack)));
    std::this_thread::sleep_for(50ms);
    inject(icmp_error(3, 4, quote, 576));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hostcache_get_mtu(key), 1006u);
    EXPECT_EQ(control_block(s.get()).value_or(tcpcb_view{}).max_segment, 966u);
}

// Do-not-route: a peer on the stack's own network is reached directly
// (TTL 1: nothing may forward the packet); one beyond it cannot be reached.
TEST_F(TcpStack, DoNotRouteReachesOnlyTheOwnNetwork) {
    stack_fd near(new_socket());
    ASSERT_EQ(set_int(near.get(), 0xffff, 0x10, 1), 0);
    int result = -1;
    std::thread connecting = connect_in_background(near.get(), "198.18.0.7", 80, &result);
    auto syn = next_segment();
    if (syn) {
        EXPECT_EQ(syn->flags, tcp_flag::syn);
        EXPECT_EQ(syn->destination, addr("198.18.0.7"));
        EXPECT_EQ(syn->ttl, 1);
        wire_segment refused = from_peer(0, syn->seq + 1, tcp_flag::rst | tcp_flag::ack);
        refused.source = addr("198.18.0.7");
        refused.source_port = 80;
        refused.destination_port = syn->source_port;
        inject(build(refused));
    }
    connecting.join();
    ASSERT_TRUE(syn);
    EXPECT_EQ(result, STACK_ECONNREFUSED);

    stack_fd far(new_socket());
    ASSERT_EQ(set_int(far.get(), 0xffff, 0x10, 1), 0);
    socket_address_ipv4 a = make_socket_address_ipv4(addr(peer_address), htons(peer_port_));
    call_context c = process_context();
    EXPECT_EQ(stack_connect(&c, far.get(), socket_address_copy(&a, 16)), STACK_ENETUNREACH);
    EXPECT_TRUE(nothing_sent());
}

// What a connection sends from time-wait goes with its socket's IP options
// too: the ACK of the peer's FIN and the answer to a retransmitted one.
TEST_F(TcpStack, TimeWaitAnswersCarryTheIpOptions) {
    const std::string options("\x01\x07\x07\x04\0\0\0\0", 8);  // no-operation; record route, one slot
    int fd = new_socket();
    ASSERT_EQ(set_option(fd, 0, 1, options.data(), 8), 0);
    connect_established(peer_address, fd);
    int e = 0;
    ASSERT_EQ(stack_close(fd, &e), 0);
    auto fin = next_segment();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->flags, tcp_flag::fin | tcp_flag::ack);
    EXPECT_EQ(fin->ip_options, options);
    // The peer acknowledges the FIN and closes too: time-wait.
    wire_segment peer_fin = from_peer(irs_ + 1, iss_ + 2, tcp_flag::fin | tcp_flag::ack);
    for (const char* round : {"entering time-wait", "FIN retransmitted"}) {
        SCOPED_TRACE(round);
        inject(build(peer_fin));
        auto ack = next_segment();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flags, tcp_flag::ack);
        EXPECT_EQ(ack->ack, irs_ + 2);
        EXPECT_EQ(ack->ip_options, options);
    }
    // A new SYN above the old numbers ends time-wait; nobody listens.
    inject(build(from_peer(irs_ + 100000, 0, tcp_flag::syn)));
    auto reset = next_segment();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->flags, tcp_flag::rst | tcp_flag::ack);
}

// The source route a SYN came by (as IPv4 input would keep it) carries the
// SYN-ACK and stays with the connection made from it.
constexpr const char* gateway_address = "198.19.0.254";

std::string reversed_route() {
    // First hop, then no-operation and a loose source route to the peer.
    std::string route(12, '\0');
    uint32_t first_hop = addr(gateway_address), peer = addr(peer_address);
    std::memcpy(route.data(), &first_hop, 4);
    const char option[4] = {1, static_cast<char>(131), 7, 4};
    std::memcpy(route.data() + 4, option, 4);
    std::memcpy(route.data() + 8, &peer, 4);
    return route;
}

mbuf* route_of_syns(mbuf* packet) {
    uint8_t flags = 0;
    if (mbuf_copy_data(packet, 20 + 13, 1, &flags) != 0 || (flags & (tcp_flag::syn | tcp_flag::ack)) != tcp_flag::syn)
        return nullptr;
    std::string route = reversed_route();
    return mbuf_from_buffer(route.data(), static_cast<int>(route.size()), 0, nullptr);
}

struct source_routes_of_syns {
    source_routes_of_syns() { tcp_set_source_route_reader(route_of_syns); }
    ~source_routes_of_syns() { tcp_set_source_route_reader(nullptr); }
};

TEST_F(TcpStack, SynSourceRouteCarriesTheSynAckAndTheConnection) {
    stack_fd listener(new_socket());
    listen_on(listener.get());
    int e = 0;
    const std::string on_the_wire = reversed_route().substr(4);

    source_routes_of_syns routes;
    wire_segment syn = from_peer(irs_, 0, tcp_flag::syn);
    syn.options = std::string("\x02\x04\x05\xb4", 4);
    inject(build(syn));
    auto synack = next_segment();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(synack->destination, addr(gateway_address));
    EXPECT_EQ(synack->ip_options, on_the_wire);
    // The ACK came by no route of its own: the SYN's stays.
    inject(build(from_peer(irs_ + 1, synack->seq + 1, tcp_flag::ack)));
    call_context c = process_context();
    accept_args args{listener.get(), nullptr, nullptr};
    ASSERT_EQ(stack_accept(&c, &args), 0);
    stack_fd conn(static_cast<int>(c.result));
    abort_on_close(conn.get());
    ASSERT_EQ(stack_sendto(conn.get(), "routed", 6, 0, nullptr, 0, &e), 6);
    auto data = next_segment();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data, "routed");
    EXPECT_EQ(data->destination, addr(gateway_address));
    EXPECT_EQ(data->ip_options, on_the_wire);
}

// A connection that an arriving segment closes is freed while the input
// thread still holds the list lock: freeing takes the block out of the
// list, the hashes and the count that other threads change under that
// lock (attach, bind, connect, look-ups, the time-wait expiry). The input
// thread is held inside the release while the test looks at the list lock,
// then reads the list under the lock and has another socket attach and
// bind (ThreadSanitizer reports a release that the lock does not order).
TEST_F(TcpStack, ClosingSegmentFreesTheConnectionUnderTheListLock) {
    struct close_case {
        const char* name;
        bool reset;  // else the peer's last ACK in LAST-ACK
    };
    for (close_case c : {close_case{"passive close: last ACK", false}, close_case{"accepted reset", true}}) {
        SCOPED_TRACE(c.name);
        stack_fd s(connect_established());
        wire_segment closing;
        if (c.reset) {
            closing = from_peer(irs_ + 1, 0, tcp_flag::rst);
        } else {
            inject(build(from_peer(irs_ + 1, iss_ + 1, tcp_flag::fin | tcp_flag::ack)));
            ASSERT_TRUE(next_segment());  // the FIN's ACK: close-wait
            s.reset();                    // our FIN: last-ACK
            auto fin = next_segment();
            ASSERT_TRUE(fin && (fin->flags & tcp_flag::fin));
            closing = from_peer(irs_ + 2, iss_ + 2, tcp_flag::ack);
        }
        const uint32_t in_use = tcp_blocks_in_use();
        const uint32_t listed = [] {
            stack_lock_guard list(&tcp_list_lock);
            return tcp_control_blocks.count;
        }();
        release_hook_set hook;
        releases.watch(local_port_, peer_port_, true);
        inject(build(closing));
        ASSERT_TRUE(eventually([] { return releases.inside.load(); })) << "the connection was not released";
        const bool list_free = stack_try_lock(&tcp_list_lock);
        if (list_free) stack_unlock(&tcp_list_lock);
        EXPECT_FALSE(list_free) << "the list lock was free while a closed connection left the lists";
        // Let go, then read the list's count under its lock until the
        // block has left it, as any look-up might.
        releases.go.store(true, std::memory_order_relaxed);
        EXPECT_TRUE(eventually([&] {
            stack_lock_guard list(&tcp_list_lock);
            return tcp_control_blocks.count < listed;
        }));
        {
            stack_fd other(new_socket());
            socket_address_ipv4 a = make_socket_address_ipv4(addr(stack_address), 0);
            int e = 0;
            EXPECT_EQ(stack_bind(other.get(), &a, 16, &e), 0);
        }
        EXPECT_TRUE(eventually([&] { return tcp_blocks_in_use() < in_use; }));
    }
}

// Accept, the address queries and the IP-level options read the socket's
// block. A reset processed meanwhile frees it (and its lock); a request
// that takes the block under the list lock reads it whole, and the reset
// ends the connection afterwards. A reset that ends the connection after
// accept's own check of the socket, before it looks for the block, aborts
// the accept as an earlier one does. Both families' forms: an IPv6 socket
// with an IPv4-mapped peer takes the IPv6 requests over the same wire.
TEST_F(TcpStack, RequestsReadingTheBlockKeepItAgainstAReset) {
    using Kstn::System::Net::socket;
    struct request_case {
        const char* name;
        bool dual;    // an IPv6 socket that speaks IPv4
        bool accept;  // the request is the accept of the peer's connection
        // The request on the connection (the listener for accept); the
        // error it gave. An accepted descriptor goes to *accepted.
        int (*run)(int fd, stack_fd* accepted);
        bool before = false;  // the reset comes before the request takes the block
        int expected = 0;     // the request's result
    };
    static auto address_query = [](int fd, bool peer) {
        socket_address_ipv6 a{};
        int length = static_cast<int>(sizeof a);
        int e = 0;
        int r = peer ? stack_getpeername(fd, &a, &length, &e) : stack_getsockname(fd, &a, &length, &e);
        return r == 0 ? 0 : e;
    };
    static auto get_option = [](int fd, int level, int name) {
        return with_socket(fd, [&](socket* so, call_context* c) {
            int value = 0;
            socket_option_request r{0, level, name, &value, 4, c};
            return so->protocol->control_output(so, &r);
        });
    };
    static auto accept_connection = [](int listener, stack_fd* accepted) {
        call_context c = process_context();
        accept_args args{listener, nullptr, nullptr};
        int e = stack_accept(&c, &args);
        if (!e) accepted->reset(static_cast<int>(c.result));
        return e;
    };
    const request_case cases[] = {
        {"getsockname", false, false, [](int fd, stack_fd*) { return address_query(fd, false); }},
        {"getpeername", false, false, [](int fd, stack_fd*) { return address_query(fd, true); }},
        {"IP time to live", false, false, [](int fd, stack_fd*) { return get_option(fd, 0, 4); }},
        {"accept", false, true, [](int fd, stack_fd* accepted) { return accept_connection(fd, accepted); }},
        {"IPv6 getsockname", true, false, [](int fd, stack_fd*) { return address_query(fd, false); }},
        {"IPv6 getpeername", true, false, [](int fd, stack_fd*) { return address_query(fd, true); }},
        {"IPv6 hop limit", true, false, [](int fd, stack_fd*) { return get_option(fd, 41, 4); }},
        {"IPv6 accept", true, true, [](int fd, stack_fd* accepted) { return accept_connection(fd, accepted); }},
        {"accept, reset before the block", false, true,
         [](int fd, stack_fd* accepted) { return accept_connection(fd, accepted); }, true, STACK_ECONNABORTED},
        {"IPv6 accept, reset before the block", true, true,
         [](int fd, stack_fd* accepted) { return accept_connection(fd, accepted); }, true, STACK_ECONNABORTED},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        stack_fd s(c.dual ? new_dual_socket() : new_socket());
        if (c.accept) {
            listen_on(s.get(), c.dual);
            peer_opens();
        } else {
            connect_established(peer_address, s.get(), c.dual);
        }
        reads.reset = build(from_peer(irs_ + 1, 0, tcp_flag::rst));
        stack_fd accepted;
        int result;
        {
            block_read_hook_set hook(c.before);
            reads.armed = true;
            result = c.run(s.get(), &accepted);
        }
        EXPECT_FALSE(reads.armed) << "the request read no block";
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(eventually([] { return tcp_blocks_in_use() < reads.in_use; })) << "the reset ended nothing";
    }
}

// Time-wait keeps 25 records: the 26th connection to enter it takes the
// oldest's place, whose block leaves the hashes (its final ACK again then
// meets no connection and draws a reset, where time-wait would stay
// silent).
TEST_F(TcpStack, FullTimeWaitReusesTheOldestRecord) {
    ASSERT_EQ(tcp_time_wait_count(), 0);
    auto in_hashes = [&](uint16_t port) {
        stack_lock_guard list(&tcp_list_lock);
        inpcb* b = inpcb_lookup_hash(&tcp_control_blocks, addr(peer_address), htons(peer_port_), addr(stack_address),
                                     htons(port), false, nullptr);
        return b && (b->version_flags & INP_TIMEWAIT);
    };
    std::vector<std::pair<uint16_t, uint32_t>> closed;  // local port, our initial sequence number
    for (int i = 0; i < 26; ++i) {
        SCOPED_TRACE(i);
        stack_fd s(connect_established());
        s.reset();
        auto fin = next_segment();
        ASSERT_TRUE(fin && (fin->flags & tcp_flag::fin));
        inject(build(from_peer(irs_ + 1, iss_ + 2, tcp_flag::fin | tcp_flag::ack)));
        auto ack = next_segment();
        ASSERT_TRUE(ack && ack->flags == tcp_flag::ack);
        closed.emplace_back(local_port_, iss_);
        ASSERT_TRUE(eventually([&] { return in_hashes(local_port_); }));
    }
    EXPECT_EQ(tcp_time_wait_count(), 25);
    EXPECT_FALSE(in_hashes(closed[0].first)) << "the oldest record's block stayed in the hashes";
    for (size_t i = 1; i < closed.size(); ++i) EXPECT_TRUE(in_hashes(closed[i].first)) << i;
    local_port_ = closed[0].first;
    inject(build(from_peer(irs_ + 2, closed[0].second + 2, tcp_flag::ack)));
    auto reset = next_segment();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->flags, tcp_flag::rst);
    local_port_ = closed[1].first;
    inject(build(from_peer(irs_ + 2, closed[1].second + 2, tcp_flag::ack)));
    EXPECT_TRUE(nothing_sent()) << "time-wait answered its duplicate final ACK";
    // A SYN above the old numbers ends each record (nobody listens: reset).
    for (size_t i = 1; i < closed.size(); ++i) {
        local_port_ = closed[i].first;
        inject(build(from_peer(irs_ + 100000, 0, tcp_flag::syn)));
        auto answer = next_segment();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->flags, tcp_flag::rst | tcp_flag::ack);
    }
    EXPECT_EQ(tcp_time_wait_count(), 0);
}

// The errors of TCP's requests through the descriptor calls: a multicast
// address (47), a wrong address length, a listen on a connected socket and
// an IPv4-mapped peer of an IPv6-only socket (22), a four-tuple in use
// (48), no control block left (55), and accepting a connection the peer
// reset while it waited (53).
TEST_F(TcpStack, RequestErrors) {
    int e = 0;
    call_context c = process_context();
    {
        SCOPED_TRACE("multicast and address lengths");
        stack_fd s(new_socket());
        socket_address_ipv4 group = make_socket_address_ipv4(addr("224.0.0.1"), htons(80));
        EXPECT_EQ(stack_bind(s.get(), &group, 16, &e), -1);
        EXPECT_EQ(e, STACK_EAFNOSUPPORT);
        EXPECT_EQ(stack_connect(&c, s.get(), socket_address_copy(&group, 16)), STACK_EAFNOSUPPORT);
        socket_address_ipv4 a = make_socket_address_ipv4(addr(stack_address), 0);
        EXPECT_EQ(stack_bind(s.get(), &a, 12, &e), -1);
        EXPECT_EQ(e, STACK_EINVAL);
        uint8_t longer[20] = {};  // an IPv4 address with 4 bytes too many
        socket_address_ipv4 peer = make_socket_address_ipv4(addr(peer_address), htons(peer_port_));
        std::memcpy(longer, &peer, sizeof peer);
        EXPECT_EQ(stack_connect(&c, s.get(), socket_address_copy(longer, 20)), STACK_EINVAL);
        EXPECT_TRUE(nothing_sent());
    }
    {
        SCOPED_TRACE("IPv4-mapped peer of an IPv6-only socket");
        stack_fd s(new_socket(AF_INET6_FAMILY));
        socket_address_ipv6 peer = make_socket_address_ipv6(mapped_ipv4(addr(peer_address)), htons(peer_port_));
        EXPECT_EQ(stack_connect(&c, s.get(), socket_address_copy(&peer, 28)), STACK_EINVAL);
    }
    {
        SCOPED_TRACE("four-tuple in use; listen on a connected socket");
        stack_fd first(new_socket()), second(new_socket());
        ASSERT_EQ(set_int(first.get(), 0xffff, 0x200, 1), 0);  // reuse-port on both
        ASSERT_EQ(set_int(second.get(), 0xffff, 0x200, 1), 0);
        socket_address_ipv4 a = make_socket_address_ipv4(0, 0);  // any address: both may share the port
        ASSERT_EQ(stack_bind(first.get(), &a, 16, &e), 0);
        int length = 16;
        ASSERT_EQ(stack_getsockname(first.get(), &a, &length, &e), 0);
        ASSERT_EQ(stack_bind(second.get(), &a, 16, &e), 0) << e;
        abort_on_close(first.get());
        connect_established(peer_address, first.get());
        socket_address_ipv4 peer = make_socket_address_ipv4(addr(peer_address), htons(peer_port_));
        EXPECT_EQ(stack_connect(&c, second.get(), socket_address_copy(&peer, 16)), STACK_EADDRINUSE);
        EXPECT_EQ(with_socket(first.get(), [](Kstn::System::Net::socket* so,
                                              call_context* cc) { return so->protocol->requests->listen(so, cc); }),
                  STACK_EINVAL);
        first.reset();
        auto reset = next_segment();
        EXPECT_TRUE(reset && (reset->flags & tcp_flag::rst));
    }
    {
        SCOPED_TRACE("connection reset before its accept");
        stack_fd listener(new_socket());
        listen_on(listener.get());
        peer_opens();
        inject(build(from_peer(irs_ + 1, 0, tcp_flag::rst)));
        call_context ac = process_context();
        accept_args args{listener.get(), nullptr, nullptr};
        // The reset may still be on its way: the connection is waiting
        // either way, and once the reset is in, accepting it is refused.
        ASSERT_TRUE(eventually([&] {
            bool disconnected = false;
            with_socket(listener.get(), [&](Kstn::System::Net::socket* so, call_context*) {
                stack_lock_guard g(&accept_lock);
                disconnected = so->completed_first && (so->completed_first->state & SS_ISDISCONNECTED);
                return 0;
            });
            return disconnected;
        }));
        int error = stack_accept(&ac, &args);
        if (!error) stack_fd(static_cast<int>(ac.result));
        EXPECT_EQ(error, STACK_ECONNABORTED);
    }
    {
        SCOPED_TRACE("no control block left");
        std::vector<tcpcb*> taken;  // every TCP control block the zone has left
        for (int i = 0; i < 1000; ++i) {
            tcpcb* t = tcp_new_control_block(nullptr);
            if (!t) break;
            taken.push_back(t);
        }
        const uint32_t blocks = tcp_blocks_in_use();
        call_context sc = process_context();
        socket_args args{2, 1, 6};
        EXPECT_EQ(stack_socket(&sc, &args), STACK_ENOBUFS);
        EXPECT_EQ(tcp_blocks_in_use(), blocks) << "the refused socket's block stayed";
        stack_lock_guard list(&tcp_list_lock);
        for (tcpcb* t : taken) tcp_close(t);
    }
}

// A send with an address on an unconnected IPv4 socket connects first (no
// data on the SYN); with end-of-data its data then go with a FIN. The same
// flag on an established connection sends the data and the FIN at once.
TEST_F(TcpStack, SendWithEndOfDataAndImpliedConnect) {
    using Kstn::System::Net::message_flag::eof;
    for (bool implied : {true, false}) {
        SCOPED_TRACE(implied ? "implied connect" : "established");
        stack_fd s(implied ? new_socket() : connect_established());
        abort_on_close(s.get());
        int e = 0;
        if (implied) {
            socket_address_ipv4 peer = make_socket_address_ipv4(addr(peer_address), htons(peer_port_));
            ASSERT_EQ(stack_sendto(s.get(), "hello", 5, eof, &peer, 16, &e), 5) << e;
            auto syn = next_segment();
            ASSERT_TRUE(syn);
            EXPECT_EQ(syn->flags, tcp_flag::syn);
            EXPECT_EQ(syn->data, "");
            local_port_ = syn->source_port;
            iss_ = syn->seq;
            wire_segment synack = from_peer(irs_, iss_ + 1, tcp_flag::syn | tcp_flag::ack);
            synack.options = std::string("\x02\x04\x05\xb4", 4);
            inject(build(synack));
        } else {
            ASSERT_EQ(stack_sendto(s.get(), "hello", 5, eof, nullptr, 0, &e), 5) << e;
        }
        auto data = next_segment();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->data, "hello");
        EXPECT_EQ(data->seq, iss_ + 1);
        EXPECT_EQ(data->flags & (tcp_flag::fin | tcp_flag::ack), tcp_flag::fin | tcp_flag::ack);
        EXPECT_EQ(control_block(s.get()).value_or(tcpcb_view{}).state, TCPS_FIN_WAIT_1);
        s.reset();
        auto reset = next_segment();
        EXPECT_TRUE(reset && (reset->flags & tcp_flag::rst));
    }
}

// ICMPv6 destination unreachable about a connect in SYN-sent, by code: TCP
// over IPv6 keeps each as the soft error (the attempt goes on and reports
// it should it time out); a report quoting a sequence number never sent
// changes nothing.
TEST_F(TcpStack, Ipv6UnreachableReportsAreKeptAsSoftErrors) {
    ipv6test::stack_up6();
    const ipv6_address stack6 = ipv6test::a6(ipv6test::stack_address);
    const ipv6_address peer6 = ipv6test::a6(ipv6test::peer_address);
    struct code_case {
        int code;
        int error;
    };
    for (code_case c :
         {code_case{0, STACK_EHOSTUNREACH}, code_case{1, STACK_ECONNREFUSED}, code_case{2, STACK_ENOPROTOOPT},
          code_case{3, STACK_EHOSTDOWN}, code_case{4, STACK_ECONNREFUSED}}) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        stack_fd s(new_socket(AF_INET6_FAMILY));
        int e = 0, on = 1;
        ASSERT_EQ(stack_ioctl(s.get(), socket_ioctl::set_nonblocking, &on, &e), 0);
        call_context cc = process_context();
        socket_address_ipv6 to = make_socket_address_ipv6(peer6, htons(80));
        ASSERT_EQ(stack_connect(&cc, s.get(), socket_address_copy(&to, 28)), STACK_EINPROGRESS);
        std::vector<uint8_t> syn;
        for (auto& f : fake_client()->wait(1)) {
            if (f.size() >= 60 && (f[0] >> 4) == 6 && f[6] == 6) syn = f;
        }
        ASSERT_FALSE(syn.empty()) << "no SYN";
        std::vector<uint8_t> stale = syn;
        stale[44 + 3] ^= 0x40;  // a sequence number far from the one sent
        for (const auto* quote : {&stale, &syn}) {
            ipv6test::receive(ipv6test::ipv6_packet(peer6, stack6, 58,
                                                    ipv6test::icmpv6_message(peer6, stack6, 1, c.code, 0, *quote)));
            auto tp = control_block(s.get());
            ASSERT_TRUE(tp);
            EXPECT_EQ(tp->state, TCPS_SYN_SENT);
            EXPECT_EQ(tp->soft_error, quote == &syn ? c.error : 0);
        }
    }
}

}  // namespace
