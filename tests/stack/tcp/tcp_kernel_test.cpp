// TCP against the Linux kernel: the stack runs in this process behind a TUN
// device in a network namespace of its own, and the kernel's TCP is the
// peer (as a browser's would be). Needs root; skips with the reason
// otherwise. The stack sits at 198.18.0.2, the kernel at 198.19.0.1,
// outside the stack's classful network.
// The stack's headers come first: <fcntl.h> defines macros (FNONBLOCK,
// FASYNC) that are names of the descriptor layer.
#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_requests.h"
#include "lib/stack/tcp/tcp_subr.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "tests/stack/kern/kern_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


using namespace Kstn::System::Net;

namespace {

constexpr const char* stack_address = "198.18.0.2";
constexpr const char* kernel_address = "198.19.0.1";

// What the stack sent, for the checks on segment sizes and SYN options.
struct wire_log {
    std::mutex lock;
    std::vector<std::string> syns;  // TCP option bytes of each SYN or SYN-ACK
    int fragments = 0;
    int largest_payload = 0;
    int resets = 0;
    uint16_t last_syn_port = 0;  // network order
    uint32_t last_syn_seq = 0;   // host order
};

class tun_port : public tunnel_client_port {
public:
    tun_port(int fd, wire_log* log) : fd_(fd), log_(log) {}
    void* try_alloc_frame(uint8_t** payload) override {
        auto* frame = new (std::nothrow) uint8_t[65536];
        *payload = frame;
        return frame;
    }
    void queue_frame(void* frame, int length) override {
        auto* p = static_cast<uint8_t*>(frame);
        inspect(p, length);
        (void)!::write(fd_, p, static_cast<size_t>(length));
        delete[] p;
    }
    void release_frame(void* frame) override { delete[] static_cast<uint8_t*>(frame); }

private:
    void inspect(const uint8_t* p, int length) {
        if (length < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
        int hl = (p[0] & 0xf) * 4;
        std::lock_guard<std::mutex> g(log_->lock);
        if ((p[6] & 0x3f) || p[7]) log_->fragments += 1;
        int tcp_hl = (p[hl + 12] >> 4) * 4;
        int payload = length - hl - tcp_hl;
        if (payload > log_->largest_payload) log_->largest_payload = payload;
        if (p[hl + 13] & TH_RST) log_->resets += 1;
        if (p[hl + 13] & TH_SYN) {
            log_->syns.emplace_back(reinterpret_cast<const char*>(p + hl + 20), static_cast<size_t>(tcp_hl - 20));
            std::memcpy(&log_->last_syn_port, p + hl, 2);
            uint32_t seq;
            std::memcpy(&seq, p + hl + 4, 4);
            log_->last_syn_seq = ntohl(seq);
        }
    }
    int fd_;
    wire_log* log_;
};

// The kernel side's sockets.
struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f = -1) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// A stack descriptor.
struct stack_fd {
    int fd = -1;
    explicit stack_fd(int f = -1) : fd(f) {}
    ~stack_fd() {
        int e;
        if (fd >= 0) stack_close(fd, &e);
    }
    stack_fd(const stack_fd&) = delete;
    stack_fd& operator=(const stack_fd&) = delete;
};

std::string skip_reason;
int tun_fd = -1;
wire_log* wire = nullptr;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void receiver() {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[65536]);
    for (;;) {
        ssize_t n = ::read(tun_fd, buffer.get(), 65536);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        tunnel_receive(buffer.get(), static_cast<int>(n));
    }
}

class TcpKernel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason = "needs root for a network namespace and a TUN device";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            skip_reason = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        tun_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun_fd < 0) {
            skip_reason = "no /dev/net/tun";
            return;
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "qxtcp0", IFNAMSIZ - 1);
        if (::ioctl(tun_fd, TUNSETIFF, &request) < 0 || !run("ip link set lo up") ||
            !run("ip link set qxtcp0 up mtu 1500") ||
            !run(std::string("ip addr add ") + kernel_address + " peer " + stack_address + " dev qxtcp0")) {
            skip_reason = "cannot configure the TUN device";
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);
        stack_init(0);
        wire = new wire_log();
        tunnel_publish_client(std::make_shared<tun_port>(tun_fd, wire));
        socket_address_ipv4 a = make_socket_address_ipv4(inet_addr(stack_address));
        if (stack_set_tunnel_address(&a, 16, 1) != 0) {
            skip_reason = "cannot install the stack's address";
            return;
        }
        std::thread(receiver).detach();
    }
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

    static int stack_socket_tcp() {
        call_context c = process_context();
        socket_args args{2, 1, 6};
        int e = stack_socket(&c, &args);
        EXPECT_EQ(e, 0);
        return e ? -1 : static_cast<int>(c.result);
    }
    static int stack_connect_to(int fd, uint32_t address, uint16_t port) {
        socket_address_ipv4 a = make_socket_address_ipv4(address, htons(port));
        call_context c = process_context();
        return stack_connect(&c, fd, socket_address_copy(&a, 16));
    }
    static int stack_listen_on(int fd, uint16_t* port) {
        socket_address_ipv4 a = make_socket_address_ipv4(inet_addr(stack_address), 0);
        int e = 0;
        if (stack_bind(fd, &a, 16, &e) != 0) return e;
        call_context c = process_context();
        open_file* file = nullptr;
        e = socket_from_descriptor(c.process->table, fd, &file);
        if (e) return e;
        auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
        e = so->protocol->requests->listen(so, &c);
        so->queue_limit = 16;
        file_release(file, &c);
        socket_address_ipv4 local{};
        int length = 16;
        stack_getsockname(fd, &local, &length, &e);
        *port = ntohs(local.port);
        return e;
    }
    static int stack_accept_one(int fd) {
        call_context c = process_context();
        accept_args args{fd, nullptr, nullptr};
        int e = stack_accept(&c, &args);
        return e ? -1 : static_cast<int>(c.result);
    }
    static bool stack_send_all(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            int e = 0;
            int n = stack_sendto(fd, data.data() + off, static_cast<int>(std::min<size_t>(65536, data.size() - off)),
                                 0, nullptr, 0, &e);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    static std::string stack_receive_all(int fd, size_t want) {
        std::string out;
        std::vector<char> buffer(65536);
        while (out.size() < want) {
            call_context c = process_context();
            recvfrom_args args{fd, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, nullptr};
            if (stack_recvfrom(&c, &args) != 0 || c.result <= 0) break;
            out.append(buffer.data(), static_cast<size_t>(c.result));
        }
        return out;
    }
    static std::string pattern(size_t n, int seed) {
        std::string s(n, 0);
        uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
        for (auto& ch : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            ch = static_cast<char>(x);
        }
        return s;
    }
    // Both directions at once over one connection.
    static void exchange(int sfd, int kfd, const std::string& up, const std::string& down, std::string* at_kernel,
                         std::string* at_stack) {
        std::thread kernel_reader([&] {
            std::vector<char> b(65536);
            while (at_kernel->size() < up.size()) {
                ssize_t n = ::recv(kfd, b.data(), b.size(), 0);
                if (n <= 0) break;
                at_kernel->append(b.data(), static_cast<size_t>(n));
            }
        });
        std::thread kernel_writer([&] {
            size_t off = 0;
            while (off < down.size()) {
                ssize_t n = ::send(kfd, down.data() + off, down.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        });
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
    fd_owner listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = inet_addr(kernel_address);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    socklen_t kl = sizeof k;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    stack_fd s(stack_socket_tcp());
    ASSERT_EQ(stack_connect_to(s.fd, inet_addr(kernel_address), ntohs(k.sin_port)), 0);
    fd_owner peer(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(peer.fd, 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_FALSE(wire->syns.empty());
        // MSS 1460, window scale, timestamps; no SACK-permitted.
        const std::string& o = wire->syns.back();
        tcp_options parsed;
        tcp_parse_options(reinterpret_cast<const uint8_t*>(o.data()), static_cast<int>(o.size()), true, &parsed);
        EXPECT_EQ(parsed.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);
        EXPECT_EQ(parsed.mss, 1460);
        for (size_t i = 0; i < o.size() && o[i] != 0; i += (o[i] == 1 ? 1 : static_cast<uint8_t>(o[i + 1]))) {
            EXPECT_NE(o[i], TCPOPT_SACK_PERMITTED);
        }
    }
    std::string up = pattern(8 << 20, 1), down = pattern(8 << 20, 2), at_kernel, at_stack;
    exchange(s.fd, peer.fd, up, down, &at_kernel, &at_stack);
    EXPECT_TRUE(at_kernel == up) << at_kernel.size();
    EXPECT_TRUE(at_stack == down) << at_stack.size();
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_EQ(wire->fragments, 0);
    EXPECT_LE(wire->largest_payload, 1448);
}

TEST_F(TcpKernel, PassiveOpenMovesEightMebibytesEachWay) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.fd, &port), 0);
    ASSERT_NE(port, 0);
    size_t syns_before;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        syns_before = wire->syns.size();
    }
    fd_owner client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(stack_address);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    stack_fd conn(stack_accept_one(listener.fd));
    ASSERT_GE(conn.fd, 0);
    {
        std::lock_guard<std::mutex> g(wire->lock);
        ASSERT_GT(wire->syns.size(), syns_before);
        tcp_options parsed;
        const std::string& o = wire->syns.back();
        tcp_parse_options(reinterpret_cast<const uint8_t*>(o.data()), static_cast<int>(o.size()), true, &parsed);
        EXPECT_EQ(parsed.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);  // the kernel offered SACK: none back
        EXPECT_EQ(parsed.mss, 1460);
        for (size_t i = 0; i < o.size() && o[i] != 0; i += (o[i] == 1 ? 1 : static_cast<uint8_t>(o[i + 1]))) {
            EXPECT_NE(o[i], TCPOPT_SACK_PERMITTED);
        }
    }
    std::string up = pattern(8 << 20, 3), down = pattern(8 << 20, 4), at_kernel, at_stack;
    exchange(conn.fd, client.fd, up, down, &at_kernel, &at_stack);
    EXPECT_TRUE(at_kernel == up) << at_kernel.size();
    EXPECT_TRUE(at_stack == down) << at_stack.size();
}

TEST_F(TcpKernel, ManyShortConnectionsLeaveNoControlBlocks) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.fd, &port), 0);
    for (int i = 0; i < 40; ++i) {
        fd_owner client(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(stack_address);
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
        stack_fd conn(stack_accept_one(listener.fd));
        ASSERT_GE(conn.fd, 0) << i;
        // A speaks-first server: a full first segment, then close.
        ASSERT_TRUE(stack_send_all(conn.fd, pattern(3000, i)));
        std::string got;
        std::vector<char> b(8192);
        while (got.size() < 3000) {
            ssize_t n = ::recv(client.fd, b.data(), b.size(), 0);
            if (n <= 0) break;
            got.append(b.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, pattern(3000, i)) << i;
    }
}

TEST_F(TcpKernel, ConnectionToAClosedKernelPortIsRefused) {
    fd_owner probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = inet_addr(kernel_address);
    ASSERT_EQ(::bind(probe.fd, reinterpret_cast<sockaddr*>(&k), sizeof k), 0);  // a port nobody listens on
    socklen_t kl = sizeof k;
    ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    stack_fd s(stack_socket_tcp());
    EXPECT_EQ(stack_connect_to(s.fd, inet_addr(kernel_address), ntohs(k.sin_port)), 61);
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
    std::thread connecting([&] { result = stack_connect_to(s.fd, inet_addr("198.19.0.9"), 80); });
    uint16_t port = 0;
    uint32_t seq = 0;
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
    tcp_control_input(11, as_socket_address(&reported), quote);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, -1);
    uint32_t right = htonl(seq);
    std::memcpy(quote + 24, &right, 4);
    tcp_control_input(11, as_socket_address(&reported), quote);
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
        mbuf* m = tcp_build_ipv4_segment(from_kernel, 64, 0, 1000, 2000 + static_cast<uint32_t>(i), TH_ACK, 1000, 0,
                                         nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        uint8_t packet[40];
        mbuf_copy_data(m, 0, 40, packet);
        mbuf_free_chain(m);
        auto* ip = reinterpret_cast<ipv4_header*>(packet);
        ip->total_length = htons(40);
        ip->checksum = 0;
        ip->checksum = ipv4_header_checksum(packet);
        tunnel_receive(packet, 40);
    }
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> g(wire->lock);
        if (wire->resets - before >= 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(wire->lock);
    // Within one second at most 200 (the clock may turn a second meanwhile).
    EXPECT_GE(wire->resets - before, 200);
    EXPECT_LT(wire->resets - before, 250);
}

TEST_F(TcpKernel, ParallelShortConnectionsBothWays) {
    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.fd, &port), 0);
    fd_owner kernel_listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = inet_addr(kernel_address);
    ASSERT_EQ(::bind(kernel_listener.fd, reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(kernel_listener.fd, 64), 0);
    socklen_t kl = sizeof k;
    ::getsockname(kernel_listener.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    constexpr int threads = 6, rounds = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    // Kernel clients to the stack's listener; the stack's accept loop echoes.
    std::thread acceptor([&] {
        for (int i = 0; i < threads * rounds; ++i) {
            int c = stack_accept_one(listener.fd);
            if (c < 0) return;
            stack_fd conn(c);
            std::string got = stack_receive_all(c, 5000);
            stack_send_all(c, got);
        }
    });
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                fd_owner client(::socket(AF_INET, SOCK_STREAM, 0));
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = inet_addr(stack_address);
                if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
                std::string data = pattern(5000, t * 100 + r);
                if (::send(client.fd, data.data(), data.size(), MSG_NOSIGNAL) != 5000) continue;
                std::string back;
                std::vector<char> b(8192);
                while (back.size() < 5000) {
                    ssize_t n = ::recv(client.fd, b.data(), b.size(), 0);
                    if (n <= 0) break;
                    back.append(b.data(), static_cast<size_t>(n));
                }
                if (back == data) good += 1;
            }
        });
    }
    // And stack clients to the kernel's listener at the same time.
    std::atomic<int> outbound{0};
    std::thread kernel_side([&] {
        for (int i = 0; i < rounds; ++i) {
            fd_owner c(::accept(kernel_listener.fd, nullptr, nullptr));
            if (c.fd < 0) return;
            char byte;
            if (::recv(c.fd, &byte, 1, 0) == 1) outbound += 1;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        stack_fd s(stack_socket_tcp());
        if (stack_connect_to(s.fd, inet_addr(kernel_address), ntohs(k.sin_port)) == 0) stack_send_all(s.fd, "x");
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
    fd_owner listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = inet_addr(kernel_address);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    socklen_t kl = sizeof k;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    stack_fd s(stack_socket_tcp());
    ASSERT_EQ(stack_connect_to(s.fd, inet_addr(kernel_address), ntohs(k.sin_port)), 0);
    fd_owner peer(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(peer.fd, 0);

    auto stack_receive = [&](int flags, std::string* out) {
        char b[64];
        call_context c = process_context();
        recvfrom_args args{s.fd, b, sizeof b, flags, nullptr, nullptr};
        int e = stack_recvfrom(&c, &args);
        out->assign(b, e ? 0 : static_cast<size_t>(c.result));
        return e;
    };
    ASSERT_EQ(::send(peer.fd, "ab", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(::send(peer.fd, "U", 1, MSG_NOSIGNAL | ::MSG_OOB), 1);
    std::string got, part;
    while (got.size() < 2 && stack_receive(0, &part) == 0 && !part.empty()) got += part;
    EXPECT_EQ(got, "ab");  // the ordinary read stops at the mark
    int e = -1;
    for (int i = 0; i < 200; ++i) {
        e = stack_receive(Kstn::System::Net::MSG_OOB, &part);
        if (e == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(e, 0);
    EXPECT_EQ(part, "U");
    ASSERT_EQ(::send(peer.fd, "cd", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(stack_receive(0, &part), 0);
    EXPECT_EQ(part, "cd");

    int n = 0;
    EXPECT_EQ(stack_sendto(s.fd, "xy", 2, 0, nullptr, 0, &e), 2);
    EXPECT_EQ(stack_sendto(s.fd, "Z", 1, Kstn::System::Net::MSG_OOB, nullptr, 0, &e), 1);
    char byte = 0;
    ssize_t r = -1;
    for (int i = 0; i < 200; ++i) {
        r = ::recv(peer.fd, &byte, 1, ::MSG_OOB | ::MSG_DONTWAIT);
        if (r == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(byte, 'Z');
    char b[8];
    n = static_cast<int>(::recv(peer.fd, b, sizeof b, ::MSG_DONTWAIT));
    EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), "xy");
}

TEST_F(TcpKernel, SocketOptions) {
    fd_owner listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = inet_addr(kernel_address);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    socklen_t kl = sizeof k;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    stack_fd s(stack_socket_tcp());
    ASSERT_EQ(stack_connect_to(s.fd, inet_addr(kernel_address), ntohs(k.sin_port)), 0);
    fd_owner peer(::accept(listener.fd, nullptr, nullptr));
    call_context c = process_context();
    open_file* file = nullptr;
    ASSERT_EQ(socket_from_descriptor(c.process->table, s.fd, &file), 0);
    auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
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
    EXPECT_EQ(v, 1448);
    EXPECT_EQ(option(1, 2, 100, nullptr), 22);  // 100 + 40 < 216
    EXPECT_EQ(option(1, 2, 5000, nullptr), 22);
    EXPECT_EQ(option(1, 2, 1000, nullptr), 0);
    EXPECT_EQ(option(0, 99, 0, nullptr), 42);
    uint8_t info[236];
    socket_option_request r{0, 6, 32, info, sizeof info, &c};
    EXPECT_EQ(tcp_socket_options(so, &r), 0);
    EXPECT_EQ(r.size, 236);
    EXPECT_EQ(info[0], 4);  // established
    EXPECT_EQ(info[5], 5);  // timestamps and window scaling in use
    EXPECT_EQ(info[6] >> 4, 1);
    file_release(file, &c);
}

}  // namespace
