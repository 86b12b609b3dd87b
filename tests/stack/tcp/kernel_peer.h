// The Linux kernel's TCP as the stack's peer: the stack in this process
// behind a TUN device in a network namespace of the process's own (the
// stack at 198.18.0.2, the kernel at 198.19.0.1, outside the stack's
// classful network), and the calls on both sides that the kernel cases
// share: sockets, listeners, a connection from the stack to the kernel,
// sending and receiving whole buffers, a repeatable byte stream.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "tests/stack/tcp/descriptor_owners.h"
#include "tools/impair/stack_port.h"
#include "tools/tun/tun_device.h"

namespace tcp_test {

namespace net = Kstn::System::Net;

constexpr const char* stack_address = "198.18.0.2";
constexpr const char* kernel_address = "198.19.0.1";

using packet_view = std::span<const uint8_t>;
using packet_fn = std::function<void(packet_view)>;

constexpr const char* stack_address6 = "2001:db8:1::2";
constexpr const char* kernel_address6 = "2001:db8:ffff::1";

// Moves the process into a network namespace of its own with TUN device
// `device` (more `link_options` for its "ip link set"), and starts the
// stack behind it with its address. With ipv6 the kernel also holds
// 2001:db8:ffff::1 (outside the stack's /64, no duplicate-address
// detection, no router solicitations) and routes 2001:db8:1::/64 to the
// stack, which holds 2001:db8:1::2 beside its IPv4 address. What the stack
// sends goes to `from_stack` on the sending thread; a reader thread, kept
// until the process ends, hands what the kernel sends to `from_kernel`.
// *tun is set before either is called. Returns "" or why the kernel cases
// must skip.
inline std::string start_stack_behind_tun(const char* device, const char* link_options, int* tun,
                                          packet_fn from_stack, packet_fn from_kernel, bool ipv6 = false) {
    if (::geteuid() != 0) return "needs root for a network namespace and a TUN device";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    if (ipv6 && (std::system("sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.accept_ra=0 "
                             "net.ipv6.conf.default.router_solicitations=0 net.ipv6.conf.all.accept_ra=0 "
                             "net.ipv6.conf.all.router_solicitations=0") != 0))
        return "cannot turn IPv6 on in the namespace";
    std::string error;
    // Kept until the process ends, as the namespace is.
    *tun = qx::tun::open_tun(device, kernel_address, stack_address, &error, link_options).release();
    if (*tun < 0) return "cannot configure the TUN device: " + error;
    ::signal(SIGPIPE, SIG_IGN);
    net::stack_init(0);
    net::tunnel_publish_client(std::make_shared<qx::impair::stack_port>(std::move(from_stack)));
    net::socket_address_ipv4 a = net::make_socket_address_ipv4(inet_addr(stack_address));
    if (net::stack_set_tunnel_address(&a, 16, 1) != 0) return "cannot install the stack's address";
    if (ipv6) {
        const std::string commands[] = {
            std::string("ip -6 addr add ") + kernel_address6 + "/128 dev " + device + " nodad",
            std::string("ip -6 route add 2001:db8:1::/64 dev ") + device,
        };
        for (const std::string& command : commands)
            if (std::system(command.c_str()) != 0) return "failed: " + command;
        uint8_t a6[28] = {28, 23};
        if (::inet_pton(AF_INET6, stack_address6, a6 + 8) != 1 || net::stack_set_tunnel_address(a6, 28, 0) != 0)
            return "cannot install the stack's IPv6 address";
    }
    std::thread([fd = *tun, deliver = std::move(from_kernel)] {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[65536]);
        for (;;) {
            ssize_t n = ::read(fd, buffer.get(), 65536);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            deliver(packet_view(buffer.get(), static_cast<size_t>(n)));
        }
    }).detach();
    return "";
}

// ---------------------------------------------------------------- kernel side

inline sockaddr_in kernel_sockaddr(uint16_t port = 0) {
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_port = htons(port);
    k.sin_addr.s_addr = inet_addr(kernel_address);
    return k;
}
inline sockaddr_in stack_sockaddr(uint16_t port) {
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_port = htons(port);
    k.sin_addr.s_addr = inet_addr(stack_address);
    return k;
}

// A kernel listener on 198.19.0.1, on a free port.
inline fd_owner kernel_listener(uint16_t* port, int backlog = 64) {
    fd_owner l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in k = kernel_sockaddr();
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&k), sizeof k) != 0 || ::listen(l.get(), backlog) != 0)
        return fd_owner();
    socklen_t kl = sizeof k;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&k), &kl);
    *port = ntohs(k.sin_port);
    return l;
}

// A kernel socket, options set before connecting (a small receive buffer
// must be set before the handshake to shape the window).
inline fd_owner kernel_socket(int receive_buffer = 0) {
    fd_owner s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    return s;
}

inline bool kernel_connect(int fd, uint16_t stack_port) {
    sockaddr_in to = stack_sockaddr(stack_port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

inline bool kernel_send_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Up to `want` bytes (fewer at end of stream or on an error).
inline std::string kernel_receive_all(int fd, size_t want) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

// ---------------------------------------------------------------- stack side

inline int stack_socket_tcp() {
    net::call_context c = net::process_context();
    net::socket_args args{2, 1, 6};
    int e = net::stack_socket(&c, &args);
    EXPECT_EQ(e, 0);
    return e ? -1 : static_cast<int>(c.result);
}

inline int stack_connect_to(int fd, uint16_t port, const char* address = kernel_address) {
    net::socket_address_ipv4 a = net::make_socket_address_ipv4(inet_addr(address), htons(port));
    net::call_context c = net::process_context();
    return net::stack_connect(&c, fd, net::socket_address_copy(&a, 16));
}


// Listens on 198.18.0.2 at a free port with room for `queue` connections
// waiting to be accepted.
inline int stack_listen_on(int fd, uint16_t* port, int queue = 16) {
    net::socket_address_ipv4 a = net::make_socket_address_ipv4(inet_addr(stack_address), 0);
    int e = 0;
    if (net::stack_bind(fd, &a, 16, &e) != 0) return e;
    e = with_socket(fd, [&](net::socket* so, net::call_context& c) {
        int r = so->protocol->requests->listen(so, &c);
        so->queue_limit = static_cast<uint16_t>(queue);
        return r;
    });
    if (e) return e;
    net::socket_address_ipv4 local{};
    int length = 16;
    net::stack_getsockname(fd, &local, &length, &e);
    *port = ntohs(local.port);
    return e;
}

inline int stack_accept_one(int fd) {
    net::call_context c = net::process_context();
    net::accept_args args{fd, nullptr, nullptr};
    return net::stack_accept(&c, &args) ? -1 : static_cast<int>(c.result);
}

inline bool stack_send_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        int e = 0;
        int n = net::stack_sendto(fd, data.data() + off, static_cast<int>(std::min<size_t>(65536, data.size() - off)),
                                  0, nullptr, 0, &e);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One read into `buffer`: the bytes, 0 at end of stream, -1 on an error.
inline long stack_receive(int fd, char* buffer, size_t size) {
    net::call_context c = net::process_context();
    net::recvfrom_args args{fd, buffer, static_cast<int>(size), 0, nullptr, nullptr};
    if (net::stack_recvfrom(&c, &args) != 0) return -1;
    return static_cast<long>(c.result);
}

// Up to `want` bytes (fewer at end of stream or on an error).
inline std::string stack_receive_all(int fd, size_t want) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < want) {
        long n = stack_receive(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

// ---------------------------------------------------------------- both

// A connection from the stack to the kernel.
struct connection {
    stack_fd stack;
    fd_owner kernel;
};

// A kernel listener on a free port, the stack connecting to it, the
// kernel accepting. False when any step fails.
inline bool stack_to_kernel(connection* out, int kernel_receive_buffer = 0) {
    uint16_t port = 0;
    fd_owner l = kernel_listener(&port);
    if (l.get() < 0) return false;
    if (kernel_receive_buffer > 0)  // inherited by the accepted socket, before its handshake
        ::setsockopt(l.get(), SOL_SOCKET, SO_RCVBUF, &kernel_receive_buffer, sizeof kernel_receive_buffer);
    out->stack.reset(stack_socket_tcp());
    if (out->stack.get() < 0 || stack_connect_to(out->stack.get(), port) != 0) return false;
    out->kernel.reset(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return out->kernel.get() >= 0;
}

// A repeatable byte stream (xorshift), made in pieces.
class pattern {
public:
    explicit pattern(uint32_t seed) : x_(2463534242u + seed) {}
    void fill(char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            p[i] = static_cast<char>(x_);
        }
    }
    std::string take(size_t n) {
        std::string s(n, 0);
        fill(s.data(), n);
        return s;
    }

private:
    uint32_t x_;
};

}  // namespace tcp_test
