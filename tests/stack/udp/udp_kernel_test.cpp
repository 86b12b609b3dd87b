// UDP and raw sockets against the Linux kernel: the stack runs in this
// process behind a TUN device in a network namespace of its own (the stack
// at 198.18.0.2 and 2001:db8:1::2, the kernel at 198.19.0.1 and
// 2001:db8:ffff::1). The kernel's sockets are the peers: echoes of every
// size class in both families (fragmented both ways at 8000 bytes), an
// IPv6 socket that is not IPv6-only serving an IPv4 peer through mapped
// addresses, port unreachables in both directions and their rate, and the
// control data a kernel sender's hop limit and TTL show up in. The
// kernel's ICMP answers the stack's raw sockets: an echo request from a
// raw ICMPv6 socket, a header-included IPv4 one. Needs root; skips with the
// reason otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/udp/udp_protocol.h"
#include "tests/stack/tcp/kernel_peer.h"
#include "tests/stack/udp/datagram_calls.h"

using namespace tcp_test;
namespace net = Kstn::System::Net;

namespace {

// What the stack sent, as the tests ask about it.
struct wire_log {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> unreachables4, unreachables6;
    int ipv4_fragments = 0, ipv6_fragments = 0;
    std::vector<uint16_t> icmp_echo_ids;  // identification fields of IPv4 echo requests

    void inspect(packet_view packet) {
        const uint8_t* p = packet.data();
        const size_t n = packet.size();
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(lock);
        if (n >= 28 && (p[0] >> 4) == 4) {
            const int hl = (p[0] & 15) * 4;
            if (p[6] & 0x20 || (p[6] & 0x1f) || p[7]) ipv4_fragments += 1;
            if (p[9] == 1 && n >= static_cast<size_t>(hl + 2) && p[hl] == 3 && p[hl + 1] == 3)
                unreachables4.push_back(now);
            if (p[9] == 1 && n >= static_cast<size_t>(hl + 1) && p[hl] == 8)
                icmp_echo_ids.push_back(static_cast<uint16_t>(p[4] << 8 | p[5]));
        } else if (n >= 48 && (p[0] >> 4) == 6) {
            if (p[6] == 44) ipv6_fragments += 1;
            if (p[6] == 58 && p[40] == 1 && p[41] == 4) unreachables6.push_back(now);
        }
    }
};

std::string skip_reason;
int tun_fd = -1;
wire_log* wire = nullptr;

struct family_case {
    const char* name;
    int family;  // the stack's: 2 or 23
    const char* stack;
    const char* kernel;
};
const family_case ipv4{"ipv4", 2, stack_address, kernel_address};
const family_case ipv6{"ipv6", 23, stack_address6, kernel_address6};

// A kernel UDP socket of the family, bound to its address, with a receive
// time-out.
fd_owner kernel_udp(const family_case& f, int seconds = 5) {
    fd_owner s(::socket(f.family == 2 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval tv{seconds, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 1 << 20;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return s;
}

sockaddr_storage kernel_sockaddr_of(const char* address, uint16_t port) {
    sockaddr_storage s{};
    if (std::strchr(address, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a->sin_addr);
    }
    return s;
}

socklen_t length_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A port nobody holds on that side: taken, then given back.
uint16_t closed_stack_port(int family) {
    stack_fd s(dgram::open(family));
    dgram::bind(s.get(), family == 2 ? "0.0.0.0" : "::", 0);
    return dgram::local_port(s.get());
}

uint16_t closed_kernel_port(const family_case& f) {
    fd_owner s = kernel_udp(f);
    sockaddr_storage a = kernel_sockaddr_of(f.kernel, 0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), length_of(a));
    socklen_t l = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A stack socket that answers every datagram to its source, until stopped.
class stack_echo {
public:
    stack_echo(int family, bool dual = false) : fd_(dgram::open(family)) {
        if (dual) dgram::set_option(fd_.get(), 41, 27, 0);
        dgram::bind(fd_.get(), family == 2 ? "0.0.0.0" : "::", 0);
        port_ = dgram::local_port(fd_.get());
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                dgram::datagram d = dgram::receive(fd_.get(), std::chrono::milliseconds(50));
                if (d.error) continue;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    last_source_ = dgram::text(d.from.data());
                }
                dgram::send(fd_.get(), d.data, d.from);
            }
        });
    }
    ~stack_echo() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string last_source() {
        std::lock_guard<std::mutex> g(lock_);
        return last_source_;
    }

private:
    stack_fd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string last_source_;  // guarded by lock_
    std::thread thread_;
};

class UdpKernel : public testing::Test {
protected:
    // Once for the program (every suite below derives from this one): the
    // namespace and the stack are the process's own.
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            wire = new wire_log();
            skip_reason = start_stack_behind_tun(
                "qxudp0", "", &tun_fd,
                [](packet_view p) {
                    wire->inspect(p);
                    (void)!::write(tun_fd, p.data(), p.size());
                },
                [](packet_view p) { net::tunnel_receive(p.data(), static_cast<int>(p.size())); }, true);
        });
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        blocks_ = net::udp_control_blocks.count;
    }
    void TearDown() override {
        if (!skip_reason.empty()) return;
        EXPECT_EQ(net::udp_control_blocks.count, blocks_);
        // Every buffer returns once nothing is in flight.
        auto quiet = [] { return net::mbstat.mbufs_in_use.load() == 0 && net::mbstat.clusters_in_use.load() == 0; };
        for (int i = 0; i < 500 && !quiet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(quiet()) << net::mbstat.mbufs_in_use.load() << " mbufs, " << net::mbstat.clusters_in_use.load()
                             << " clusters";
    }
    uint32_t blocks_ = 0;
};

struct echo_case {
    family_case family;
    int size;
};

void PrintTo(const echo_case& c, std::ostream* os) { *os << c.family.name << "_" << c.size; }

class UdpKernelEcho : public UdpKernel, public testing::WithParamInterface<echo_case> {};

TEST_P(UdpKernelEcho, KernelClientGetsItsBytesBack) {
    const echo_case& c = GetParam();
    stack_echo echo(c.family.family);
    fd_owner k = kernel_udp(c.family);
    sockaddr_storage to = kernel_sockaddr_of(c.family.stack, echo.port());
    int fragments4 = 0, fragments6 = 0;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        fragments4 = wire->ipv4_fragments;
        fragments6 = wire->ipv6_fragments;
    }
    for (int round = 0; round < 3; ++round) {
        const std::string sent = dgram::pattern(static_cast<size_t>(c.size), round);
        ASSERT_EQ(::sendto(k.get(), sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), length_of(to)),
                  static_cast<ssize_t>(sent.size()));
        std::vector<char> buffer(65536);
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(k.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        ASSERT_EQ(n, static_cast<ssize_t>(sent.size())) << "round " << round << ": " << std::strerror(errno);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), sent);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), echo.port());
    }
    std::lock_guard<std::mutex> g(wire->lock);
    if (c.size <= (c.family.family == 2 ? 1472 : 1452)) {
        // Whatever fits the link leaves whole.
        EXPECT_EQ(wire->ipv4_fragments, fragments4);
        EXPECT_EQ(wire->ipv6_fragments, fragments6);
    } else {
        EXPECT_GT(c.family.family == 2 ? wire->ipv4_fragments - fragments4 : wire->ipv6_fragments - fragments6, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UdpKernelEcho,
                         testing::Values(echo_case{ipv4, 0}, echo_case{ipv4, 1}, echo_case{ipv4, 1472},
                                         echo_case{ipv4, 8000}, echo_case{ipv6, 0}, echo_case{ipv6, 1},
                                         echo_case{ipv6, 1452}, echo_case{ipv6, 8000}),
                         [](const testing::TestParamInfo<echo_case>& row) {
                             return std::string(row.param.family.name) + "_" + std::to_string(row.param.size);
                         });

TEST_F(UdpKernel, DualStackSocketServesAnIpv4PeerThroughMappedAddresses) {
    stack_echo echo(23, true);
    fd_owner k = kernel_udp(ipv4);
    sockaddr_storage me = kernel_sockaddr_of(kernel_address, 0);
    ASSERT_EQ(::bind(k.get(), reinterpret_cast<sockaddr*>(&me), length_of(me)), 0);
    socklen_t ml = sizeof me;
    ::getsockname(k.get(), reinterpret_cast<sockaddr*>(&me), &ml);
    const uint16_t kernel_port = ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
    sockaddr_storage to = kernel_sockaddr_of(stack_address, echo.port());
    const std::string sent = "mapped in, mapped out";
    ASSERT_GT(::sendto(k.get(), sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), length_of(to)), 0);
    char buffer[64];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(k.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size())) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), sent);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(stack_address));
    EXPECT_EQ(ntohs(from.sin_port), echo.port());
    EXPECT_EQ(echo.last_source(), "[::ffff:198.19.0.1]:" + std::to_string(kernel_port));
}

class UdpKernelFamilies : public UdpKernel, public testing::WithParamInterface<family_case> {};

TEST_P(UdpKernelFamilies, KernelSocketConnectedToAClosedPortIsRefused) {
    const family_case& f = GetParam();
    fd_owner k = kernel_udp(f);
    sockaddr_storage to = kernel_sockaddr_of(f.stack, closed_stack_port(f.family));
    ASSERT_EQ(::connect(k.get(), reinterpret_cast<sockaddr*>(&to), length_of(to)), 0);
    // The kernel matches the port unreachable to this socket by the quote.
    // A send whose reply the stack's rate limit held back (a window spent
    // by an earlier case of this process) is followed by another once the
    // receive time-out, longer than a window, has passed.
    int error = 0;
    for (int attempt = 0; attempt < 3 && error != ECONNREFUSED; ++attempt) {
        ASSERT_EQ(::send(k.get(), "x", 1, 0), 1);
        char byte;
        error = ::recv(k.get(), &byte, 1, 0) == -1 ? errno : 0;
    }
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

TEST_P(UdpKernelFamilies, StackSocketConnectedToAClosedKernelPortReads61) {
    const family_case& f = GetParam();
    stack_fd s(dgram::open(f.family));
    ASSERT_EQ(dgram::connect(s.get(), f.kernel, closed_kernel_port(f)), 0);
    // Sent again only when nothing came back: the datagram or the kernel's
    // answer may be lost in a backlog other tests flood.
    dgram::datagram d;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || d.error == STACK_EWOULDBLOCK); ++attempt) {
        ASSERT_EQ(dgram::send(s.get(), "anyone?"), 7);
        d = dgram::receive(s.get());
    }
    EXPECT_EQ(d.error, STACK_ECONNREFUSED);
    // Reported once: the next receive waits again.
    EXPECT_EQ(dgram::receive(s.get(), std::chrono::milliseconds(50)).error, STACK_EWOULDBLOCK);
}

TEST_P(UdpKernelFamilies, FloodToAClosedPortDrawsAtMostTheLimitPerWindow) {
    const family_case& f = GetParam();
    // IPv4: "icmp unreach response", at most 199 a window; IPv6: every
    // ICMPv6 error shares one limit of 100 a second.
    const size_t limit = f.family == 2 ? 199 : 100;
    const uint16_t port = closed_stack_port(f.family);
    size_t before = 0;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        before = f.family == 2 ? wire->unreachables4.size() : wire->unreachables6.size();
    }
    fd_owner k = kernel_udp(f);
    sockaddr_storage to = kernel_sockaddr_of(f.stack, port);
    for (int i = 0; i < 1000; ++i) ::sendto(k.get(), "f", 1, 0, reinterpret_cast<sockaddr*>(&to), length_of(to));
    // Replies still in the input queue: wait until the count stands.
    size_t seen = 0;
    for (int stable = 0, i = 0; stable < 20 && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(wire->lock);
        size_t now = f.family == 2 ? wire->unreachables4.size() : wire->unreachables6.size();
        stable = now == seen ? stable + 1 : 0;
        seen = now;
    }
    std::lock_guard<std::mutex> g(wire->lock);
    const auto& times = f.family == 2 ? wire->unreachables4 : wire->unreachables6;
    ASSERT_GT(times.size(), before) << "not one port unreachable";
    const auto span = times.back() - times[before];
    const size_t windows = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + 1;
    EXPECT_LE(times.size() - before, limit * windows) << "over " << windows << " window(s)";
    EXPECT_LT(times.size() - before, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpKernelFamilies, testing::Values(ipv4, ipv6),
                         [](const testing::TestParamInfo<family_case>& row) { return std::string(row.param.name); });

TEST_F(UdpKernel, PacketInfoAndHopLimitOfAKernelSender) {
    stack_fd s(dgram::open(23));
    ASSERT_EQ(dgram::set_option(s.get(), 41, 36, 1), 0);  // IPV6_RECVPKTINFO
    ASSERT_EQ(dgram::set_option(s.get(), 41, 37, 1), 0);  // IPV6_RECVHOPLIMIT
    ASSERT_EQ(dgram::bind(s.get(), "::", 0), 0);
    fd_owner k = kernel_udp(ipv6);
    int hops = 17;
    ASSERT_EQ(::setsockopt(k.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops), 0);
    sockaddr_storage to = kernel_sockaddr_of(stack_address6, dgram::local_port(s.get()));
    ASSERT_EQ(::sendto(k.get(), "hop", 3, 0, reinterpret_cast<sockaddr*>(&to), length_of(to)), 3);
    dgram::datagram d = dgram::receive(s.get());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.data, "hop");
    const dgram::control_entry* info = d.find(41, 46);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->data.size(), 20u);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, info->data.data(), text, sizeof text);
    EXPECT_STREQ(text, stack_address6);
    uint32_t index;
    std::memcpy(&index, info->data.data() + 16, 4);
    EXPECT_EQ(index, net::tun0->index);
    const dgram::control_entry* hop_limit = d.find(41, 47);
    ASSERT_NE(hop_limit, nullptr);
    ASSERT_EQ(hop_limit->data.size(), 4u);
    int value;
    std::memcpy(&value, hop_limit->data.data(), 4);
    EXPECT_EQ(value, 17);
}

TEST_F(UdpKernel, TtlAndDestinationOfAKernelSender) {
    stack_fd s(dgram::open(2));
    ASSERT_EQ(dgram::set_option(s.get(), 0, 65, 1), 0);  // IP_RECVTTL
    ASSERT_EQ(dgram::set_option(s.get(), 0, 7, 1), 0);   // IP_RECVDSTADDR
    ASSERT_EQ(dgram::bind(s.get(), "0.0.0.0", 0), 0);
    fd_owner k = kernel_udp(ipv4);
    int ttl = 23;
    ASSERT_EQ(::setsockopt(k.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    sockaddr_storage to = kernel_sockaddr_of(stack_address, dgram::local_port(s.get()));
    ASSERT_EQ(::sendto(k.get(), "ttl", 3, 0, reinterpret_cast<sockaddr*>(&to), length_of(to)), 3);
    dgram::datagram d = dgram::receive(s.get());
    ASSERT_EQ(d.error, 0);
    const dgram::control_entry* t = d.find(0, 65);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->data.size(), 1u);
    EXPECT_EQ(t->data[0], 23);
    const dgram::control_entry* destination = d.find(0, 7);
    ASSERT_NE(destination, nullptr);
    ASSERT_EQ(destination->data.size(), 4u);
    uint32_t a;
    std::memcpy(&a, destination->data.data(), 4);
    EXPECT_EQ(a, inet_addr(stack_address));
}

// A counter of the namespace's /proc/net/snmp ("Icmp" InEchos) or
// /proc/net/snmp6 ("Icmp6InEchos").
long long kernel_counter(const char* file, const std::string& group, const std::string& name) {
    FILE* f = std::fopen(file, "r");
    if (!f) return -1;
    std::vector<std::string> lines;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) lines.emplace_back(line);
    std::fclose(f);
    auto words = [](const std::string& l) {
        std::vector<std::string> w;
        std::istringstream in(l);
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> w = words(lines[i]);
        if (group.empty()) {  // snmp6: "Name value"
            if (w.size() == 2 && w[0] == name) return std::stoll(w[1]);
        } else if (!w.empty() && w[0] == group + ":" && i + 1 < lines.size()) {
            std::vector<std::string> v = words(lines[i + 1]);
            for (size_t k = 1; k < w.size() && k < v.size(); ++k)
                if (w[k] == name) return std::stoll(v[k]);
        }
    }
    return -1;
}

// Waits until the counter has grown past `before` (bounded).
bool counter_grows(const char* file, const std::string& group, const std::string& name, long long before) {
    for (int i = 0; i < 500; ++i) {
        if (kernel_counter(file, group, name) > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sends (send() returns whether the stack took it) until the kernel's
// counter grows, three times at most: a packet written to the TUN device
// can be lost in the kernel's input backlog, which every namespace of the
// machine shares, when other tests flood it.
bool sent_until_counted(const std::function<bool()>& send, const char* file, const std::string& group,
                        const std::string& name, long long before) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!send()) return false;
        if (counter_grows(file, group, name, before)) return true;
    }
    return false;
}

TEST_F(UdpKernel, KernelAnswersAnEchoRequestFromARawIcmpv6Socket) {
    const long long echoes = kernel_counter("/proc/net/snmp6", "", "Icmp6InEchos");
    const long long bad = kernel_counter("/proc/net/snmp6", "", "Icmp6InCsumErrors");
    const long long replies = kernel_counter("/proc/net/snmp6", "", "Icmp6OutEchoReplies");
    ASSERT_GE(echoes, 0);
    stack_fd s(dgram::open(23, 3, 58));
    std::string request = {static_cast<char>(128), 0, 0, 0, 0x42, 0x42, 0, 1};
    request += "checksum at offset 2";
    EXPECT_TRUE(sent_until_counted(
        [&] {
            return dgram::send(s.get(), request, dgram::address(kernel_address6, 0)) ==
                   static_cast<int>(request.size());
        },
        "/proc/net/snmp6", "", "Icmp6InEchos", echoes));
    EXPECT_EQ(kernel_counter("/proc/net/snmp6", "", "Icmp6InCsumErrors"), bad);
    EXPECT_TRUE(counter_grows("/proc/net/snmp6", "", "Icmp6OutEchoReplies", replies));
}

TEST_F(UdpKernel, HeaderIncludedIpv4PacketGetsAnIdentification) {
    const long long echoes = kernel_counter("/proc/net/snmp", "Icmp", "InEchos");
    ASSERT_GE(echoes, 0);
    stack_fd s(dgram::open(2, 3, 255));
    ASSERT_EQ(dgram::set_option(s.get(), 0, 2, 1), 0);  // IP_HDRINCL
    std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x42, 0x42, 0, 1, 'h', 'e', 'a', 'd', 'e', 'r'};
    uint32_t sum = 0;
    for (size_t k = 0; k < icmp.size(); k += 2) sum += static_cast<uint32_t>(icmp[k] << 8 | icmp[k + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    icmp[2] = static_cast<uint8_t>(~sum >> 8);
    icmp[3] = static_cast<uint8_t>(~sum);
    // Identification 0 and header checksum 0: the stack fills both.
    std::vector<uint8_t> packet = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
    packet[3] = static_cast<uint8_t>(20 + icmp.size());
    const uint32_t from = inet_addr(stack_address), to = inet_addr(kernel_address);
    packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&from), reinterpret_cast<const uint8_t*>(&from) + 4);
    packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&to), reinterpret_cast<const uint8_t*>(&to) + 4);
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    size_t sent_before = 0;
    {
        std::lock_guard<std::mutex> g(wire->lock);
        sent_before = wire->icmp_echo_ids.size();
    }
    EXPECT_TRUE(sent_until_counted(
        [&] {
            return dgram::send(s.get(), std::string(packet.begin(), packet.end()), dgram::address(kernel_address, 0)) ==
                   static_cast<int>(packet.size());
        },
        "/proc/net/snmp", "Icmp", "InEchos", echoes));
    std::lock_guard<std::mutex> g(wire->lock);
    ASSERT_GT(wire->icmp_echo_ids.size(), sent_before);
    for (size_t k = sent_before; k < wire->icmp_echo_ids.size(); ++k) EXPECT_NE(wire->icmp_echo_ids[k], 0);
}

}  // namespace
