// Path MTU over IPv6 with the Linux kernel as a router: the stack behind a
// TUN device in this process's own namespace (the router, forwarding on),
// and a far host in a second namespace behind it on a veth link. The far
// host's link stays at 1500 bytes, so it offers MSS 1440; only the
// router's route to it has MTU 1280. The stack's first full segments draw
// the router's Packet Too Big; after it every packet fits 1280 bytes and
// the transfer completes. A crafted Packet Too Big quoting no segment in
// flight changes nothing. Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/kernel_peer.h"

using namespace Kstn::System::Net;
using namespace tcp_test;

namespace {

constexpr const char* far_host = "2001:db8:2::2";

struct wire_log {
    std::mutex lock;
    int largest_packet = 0;      // IPv6 TCP packets from the stack
    int largest_after_report = 0;  // sent once TCP took the report (its block lock orders the two)
    uint64_t changes_before = ~0ull;
    bool report_seen = false;    // a Packet Too Big from the router reached the stack
    uint16_t stack_port = 0;     // network order, of the connection to the far host
    uint32_t highest_seq = 0;
};

std::string skip_reason;
int tun_fd = -1;
wire_log* wire = nullptr;
std::string far_namespace;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The router's side: forwarding, the far host's namespace and the veth
// link, the route with MTU 1280.
std::string make_far_host() {
    far_namespace = "qxpmtu-" + std::to_string(::getpid());
    const std::string ns = "ip netns exec " + far_namespace + " ";
    const std::string commands[] = {
        "sysctl -q -w net.ipv6.conf.all.forwarding=1",
        "ip netns add " + far_namespace,
        ns + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.accept_ra=0",
        "ip link add qxrt type veth peer name qxfar netns " + far_namespace,
        "ip -6 addr add 2001:db8:2::1/64 dev qxrt nodad",
        "ip link set qxrt up",
        ns + "ip -6 addr add " + std::string(far_host) + "/64 dev qxfar nodad",
        ns + "ip link set qxfar up",
        ns + "ip link set lo up",
        ns + "ip -6 route add default via 2001:db8:2::1",
        "ip -6 route add " + std::string(far_host) + "/128 dev qxrt mtu 1280",
    };
    for (const std::string& c : commands)
        if (!run(c)) return "failed: " + c;
    return "";
}

// A socket made inside the far host's namespace (this thread goes there
// and comes back).
int far_socket() {
    int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(("/run/netns/" + far_namespace).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setns(here, CLONE_NEWNET);
    }
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
    return fd;
}

void inspect(packet_view p) {
    if (p.size() < 60 || (p[0] >> 4) != 6) return;
    std::lock_guard<std::mutex> g(wire->lock);
    if (p[6] == 6) {
        int length = static_cast<int>(p.size());
        wire->largest_packet = std::max(wire->largest_packet, length);
        if (icmp6stat.path_mtu_changes.load() > wire->changes_before)
            wire->largest_after_report = std::max(wire->largest_after_report, length);
        if (p[40 + 13] & tcp_flag::syn) {
            std::memcpy(&wire->stack_port, p.data() + 40, 2);
            wire->highest_seq = 0;
        }
        uint32_t seq = load_be32(p.data() + 44);
        if (seq > wire->highest_seq) wire->highest_seq = seq;
    }
}

class Tcp6PathMtu : public testing::Test {
protected:
    static void SetUpTestSuite() {
        wire = new wire_log();
        skip_reason = start_stack_behind_tun(
            "qxpmtu6", "", &tun_fd,
            [](packet_view p) {
                inspect(p);
                (void)!::write(tun_fd, p.data(), p.size());
            },
            [](packet_view p) {
                if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 2) {
                    std::lock_guard<std::mutex> g(wire->lock);
                    wire->report_seen = true;
                }
                tunnel_receive(p.data(), static_cast<int>(p.size()));
            },
            true);
        if (skip_reason.empty()) skip_reason = make_far_host();
    }
    static void TearDownTestSuite() {
        if (!far_namespace.empty()) run("ip netns del " + far_namespace);
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }
    kern_test::watchdog dog_{"tcp6 path MTU case", std::chrono::seconds(150)};
};

// A Packet Too Big (MTU 1280) from the router quoting a segment of the
// connection with the given sequence number, as the router would send it.
std::vector<uint8_t> packet_too_big(uint16_t stack_port, uint16_t far_port, uint32_t seq) {
    std::vector<uint8_t> tcp(20, 0);
    std::memcpy(tcp.data(), &stack_port, 2);
    std::memcpy(tcp.data() + 2, &far_port, 2);
    store_be32(tcp.data() + 4, seq);
    tcp[12] = 0x50;
    tcp[13] = tcp_flag::ack;
    std::vector<uint8_t> quoted = ipv6test::ipv6_packet(ipv6test::a6(stack_address6), ipv6test::a6(far_host), 6, tcp);
    quoted.resize(1232, 0);  // as much as fits, as a router quotes it
    return ipv6test::ipv6_packet(ipv6test::a6(kernel_address6), ipv6test::a6(stack_address6), 58,
                                 ipv6test::icmpv6_message(ipv6test::a6(kernel_address6),
                                                          ipv6test::a6(stack_address6), 2, 0, 1280, quoted));
}

TEST_F(Tcp6PathMtu, RoutersPacketTooBigShrinksTheSegmentsAndTheTransferCompletes) {
    fd_owner listener(far_socket());
    ASSERT_GE(listener.get(), 0);
    sockaddr_in6 k{};
    k.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, far_host, &k.sin6_addr);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t kl = sizeof k;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&k), &kl);

    net::call_context c = net::process_context();
    net::socket_args args{23, 1, 6};
    ASSERT_EQ(net::stack_socket(&c, &args), 0);
    stack_fd s(static_cast<int>(c.result));
    uint8_t to[28] = {28, 23};
    std::memcpy(to + 2, &k.sin6_port, 2);
    ::inet_pton(AF_INET6, far_host, to + 8);
    ASSERT_EQ(net::stack_connect(&c, s.get(), net::socket_address_copy(to, 28)), 0);
    fd_owner peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer.get(), 0);

    tcp_connection_key key{};
    key.ipv6 = 1;
    ::inet_pton(AF_INET6, far_host, key.foreign_address);
    uint16_t stack_port;
    uint32_t seq;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        stack_port = wire->stack_port;
        seq = wire->highest_seq;
    }
    // A report about a segment that was never sent changes nothing.
    uint64_t changes = icmp6stat.path_mtu_changes.load();
    std::vector<uint8_t> stray = packet_too_big(stack_port, k.sin6_port, seq + 5000000);
    tunnel_receive(stray.data(), static_cast<int>(stray.size()));
    for (int i = 0; i < 100 && icmp6stat.received[2].load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hostcache_get_mtu(key), 0u);
    EXPECT_EQ(icmp6stat.path_mtu_changes.load(), changes);

    {
        std::lock_guard<std::mutex> g(wire->lock);
        wire->changes_before = changes;
    }
    std::string data = pattern(21).take(2 << 20), at_far;
    std::thread reader([&] { at_far = kernel_receive_all(peer.get(), data.size()); });
    EXPECT_TRUE(stack_send_all(s.get(), data));
    reader.join();
    EXPECT_TRUE(at_far == data) << at_far.size();
    EXPECT_EQ(hostcache_get_mtu(key), 1280u);
    EXPECT_GT(icmp6stat.path_mtu_changes.load(), changes);
    std::lock_guard<std::mutex> g(wire->lock);
    EXPECT_TRUE(wire->report_seen);
    EXPECT_GT(wire->largest_packet, 1280);            // full segments before the report
    EXPECT_LE(wire->largest_after_report, 1280);      // then they fit the path
    EXPECT_GT(wire->largest_after_report, 1280 - 72);  // and use it
}

}  // namespace
