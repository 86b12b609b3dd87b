// Address requests from sockets, as the Linux kernel sees them: the stack
// in this process behind a TUN device in a network namespace of its own
// (the stack at 198.18.0.2 and 2001:db8:1::2, the kernel at 198.19.0.1
// and 2001:db8:ffff::1, routing 198.18.0.0/24 and 2001:db8:1::/64 to the
// stack). An IPv4 address a socket's request adds answers the kernel's
// ping, from that address, until it is deleted; an IPv6 one carries the
// kernel's datagrams to a socket bound to it. Needs root; skips with the
// reason otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/kern/stack_errno.h"
#include "tests/stack/tcp/kernel_peer.h"
#include "tests/stack/udp/datagram_calls.h"

using namespace tcp_test;
namespace net = Kstn::System::Net;

namespace {

const char* kDevice = "qxifr0";

// The sources of the echo replies the stack sent, both families.
struct reply_log {
    std::mutex lock;
    std::set<std::string> sources;
    void inspect(packet_view p) {
        char text[INET6_ADDRSTRLEN] = "";
        if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[(p[0] & 15) * 4] == 0)
            ::inet_ntop(AF_INET, p.data() + 12, text, sizeof text);
        else if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129)
            ::inet_ntop(AF_INET6, p.data() + 8, text, sizeof text);
        if (!text[0]) return;
        std::lock_guard<std::mutex> g(lock);
        sources.insert(text);
    }
    bool saw(const std::string& source) {
        std::lock_guard<std::mutex> g(lock);
        return sources.count(source) > 0;
    }
};

std::string skip_reason;
int tun_fd = -1;
reply_log* replies = nullptr;

// The kernel's ping: true when answered within the time given.
bool kernel_ping(const std::string& address, int seconds) {
    std::string command = "ping " + std::string(address.find(':') == std::string::npos ? "-4" : "-6") +
                          " -n -c 1 -W " + std::to_string(seconds) + " " + address + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

int ioctl(int fd, unsigned long command, void* data) {
    int error = 0;
    net::stack_ioctl(fd, command, data, &error);
    return error;
}

class IoctlKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        replies = new reply_log();
        skip_reason = start_stack_behind_tun(
            kDevice, "", &tun_fd,
            [](packet_view p) {
                replies->inspect(p);
                (void)!::write(tun_fd, p.data(), p.size());
            },
            [](packet_view p) { net::tunnel_receive(p.data(), static_cast<int>(p.size())); }, true);
        if (skip_reason.empty() && !have_ping()) skip_reason = "needs ping";
        if (skip_reason.empty() && std::system("ip route add 198.18.0.0/24 dev qxifr0") != 0)
            skip_reason = "cannot route 198.18.0.0/24 to the TUN device";
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }
    static bool have_ping() { return std::system("command -v ping > /dev/null 2>&1") == 0; }
};

TEST_F(IoctlKernel, AnIpv4AddressAddedFromASocketAnswersTheKernelUntilDeleted) {
    ASSERT_TRUE(kernel_ping("198.18.0.2", 20)) << "the session address answers";
    EXPECT_FALSE(kernel_ping("198.18.0.77", 2)) << "not ours yet";
    stack_fd udp(dgram::open(2));
    net::ipv4_alias_request alias{};
    std::memcpy(alias.name, "tun0", 5);
    alias.address = net::make_socket_address_ipv4(inet_addr("198.18.0.77"));
    alias.mask = net::make_socket_address_ipv4(inet_addr("255.255.255.0"));
    ASSERT_EQ(ioctl(udp.get(), net::SIOCAIFADDR_STACK, &alias), 0);
    EXPECT_TRUE(kernel_ping("198.18.0.77", 20));
    EXPECT_TRUE(replies->saw("198.18.0.77")) << "answered from the address pinged";
    EXPECT_TRUE(kernel_ping("198.18.0.2", 20)) << "the session address stays";

    struct {
        char name[16];
        net::socket_address_ipv4 address;
    } gone{};
    std::memcpy(gone.name, "tun0", 5);
    gone.address = alias.address;
    ASSERT_EQ(ioctl(udp.get(), net::SIOCDIFADDR_STACK, &gone), 0);
    EXPECT_FALSE(kernel_ping("198.18.0.77", 2));
}

// IPv6 input takes every destination the link brings, so a ping shows
// nothing here; a socket can bind only to an address of ours, though, and
// its datagrams leave from it.
TEST_F(IoctlKernel, AnIpv6AddressAddedFromASocketCarriesTheKernelsDatagrams) {
    stack_fd udp6(dgram::open(23));
    EXPECT_EQ(dgram::bind(udp6.get(), "2001:db8:1::77", 7777), STACK_EADDRNOTAVAIL) << "not ours yet";
    net::interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    std::vector<uint8_t> a = dgram::address("2001:db8:1::77", 0);
    std::memcpy(request.address, a.data(), a.size());
    request.prefix_length = 64;
    ASSERT_EQ(ioctl(udp6.get(), net::SIOCAIFADDR_IN6_REQUEST, &request), 0);
    ASSERT_EQ(dgram::bind(udp6.get(), "2001:db8:1::77", 7777), 0);

    fd_owner kernel(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 k{};
    k.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, kernel_address6, &k.sin6_addr);
    ASSERT_EQ(::bind(kernel.get(), reinterpret_cast<sockaddr*>(&k), sizeof k), 0);
    socklen_t kl = sizeof k;
    ::getsockname(kernel.get(), reinterpret_cast<sockaddr*>(&k), &kl);
    timeval tv{20, 0};
    ::setsockopt(kernel.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(7777);
    ::inet_pton(AF_INET6, "2001:db8:1::77", &to.sin6_addr);
    ASSERT_EQ(::sendto(kernel.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    dgram::datagram d = dgram::receive(udp6.get(), std::chrono::seconds(20));
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.data, "hello");

    ASSERT_EQ(dgram::send(udp6.get(), "back", dgram::address(kernel_address6, ntohs(k.sin6_port))), 4);
    char buffer[16];
    sockaddr_in6 from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(::recvfrom(kernel.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "2001:db8:1::77") << "from the added address";
    udp6.reset();

    net::ipv6_address keep{};
    ::inet_pton(AF_INET6, "2001:db8:1::2", keep.bytes);
    net::ipv6_retire_other_addresses(net::tun0, keep);
}

}  // namespace
