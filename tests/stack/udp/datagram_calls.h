// The stack's datagram sockets as the UDP and raw tests call them: open,
// options, bind, connect, send with or without a destination and control
// data, receive with the source and the control messages. Stack error
// numbers are returned as they are.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6_wire.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "tests/stack/tcp/descriptor_owners.h"

namespace dgram {

namespace net = Kstn::System::Net;
using tcp_test::stack_fd;
using tcp_test::with_socket;

// A stack socket address (16 or 28 bytes) from a literal of either family.
inline std::vector<uint8_t> address(const std::string& text, uint16_t port) {
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        net::socket_address_ipv4 s = net::make_socket_address_ipv4(a4.s_addr, htons(port));
        const auto* b = reinterpret_cast<const uint8_t*>(&s);
        return {b, b + sizeof s};
    }
    net::socket_address_ipv6 s = net::make_socket_address_ipv6(net::ipv6_address{}, htons(port));
    ::inet_pton(AF_INET6, text.c_str(), s.address.bytes);
    const auto* b = reinterpret_cast<const uint8_t*>(&s);
    return {b, b + sizeof s};
}

// "A.B.C.D:PORT" or "[V6]:PORT" (with "%zone" when the scope id is set).
inline std::string text(const uint8_t* a) {
    char t[INET6_ADDRSTRLEN] = "?";
    uint16_t port;
    std::memcpy(&port, a + 2, 2);
    if (a[1] == 23) {
        ::inet_ntop(AF_INET6, a + 8, t, sizeof t);
        uint32_t scope;
        std::memcpy(&scope, a + 24, 4);
        std::string s = "[" + std::string(t) + (scope ? "%" + std::to_string(scope) : "") + "]";
        return s + ":" + std::to_string(ntohs(port));
    }
    ::inet_ntop(AF_INET, a + 4, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(port));
}

// A new socket (family 2 or 23; type 2 UDP, 3 raw), or -1 with *error.
inline int open(int family, int type = 2, int protocol = 17, int* error = nullptr) {
    net::call_context c = net::process_context();
    net::socket_args args{family, type, protocol};
    int e = net::stack_socket(&c, &args);
    if (error) *error = e;
    return e ? -1 : static_cast<int>(c.result);
}

inline int set_option(int fd, int level, int name, int value) {
    return with_socket(fd, [&](net::socket* so, net::call_context& c) {
        net::socket_option_request r{1, level, name, &value, 4, &c};
        return net::socket_set_option(so, &r);
    });
}

// An option of an integer's size through the protocol (get), into *value.
inline int get_option(int fd, int level, int name, int* value) {
    return with_socket(fd, [&](net::socket* so, net::call_context& c) {
        net::socket_option_request r{0, level, name, value, 4, &c};
        return so->protocol->control_output(so, &r);
    });
}

inline int bind(int fd, const std::string& host, uint16_t port) {
    std::vector<uint8_t> a = address(host, port);
    int e = 0;
    net::stack_bind(fd, a.data(), static_cast<int>(a.size()), &e);
    return e;
}

inline int connect(int fd, const std::string& host, uint16_t port) {
    std::vector<uint8_t> a = address(host, port);
    net::call_context c = net::process_context();
    return net::stack_connect(&c, fd, net::socket_address_copy(a.data(), static_cast<int>(a.size())));
}

// The local address (28 bytes room).
inline std::vector<uint8_t> local(int fd) {
    std::vector<uint8_t> a(28);
    int length = 28, e = 0;
    if (net::stack_getsockname(fd, a.data(), &length, &e) != 0) return {};
    a.resize(static_cast<size_t>(length));
    return a;
}

inline uint16_t local_port(int fd) {
    std::vector<uint8_t> a = local(fd);
    if (a.size() < 4) return 0;
    uint16_t p;
    std::memcpy(&p, a.data() + 2, 2);
    return ntohs(p);
}

// Sends bytes (to the address when given; control data when given): the
// count, or minus the error number.
inline int send(int fd, const std::string& bytes, const std::vector<uint8_t>& to = {},
                const std::vector<uint8_t>& control = {}) {
    net::io_segment seg{const_cast<char*>(bytes.data()), bytes.size()};
    net::message_record m{to.empty() ? nullptr : to.data(),           static_cast<int>(to.size()),      &seg, 1,
                          control.empty() ? nullptr : control.data(), static_cast<int>(control.size()), 0};
    net::call_context c = net::process_context();
    int e = net::socket_send_path(&c, fd, &m, 0);
    return e ? -e : static_cast<int>(c.result);
}

// A control message {length, level, type, data}, padded to 4 bytes.
inline std::vector<uint8_t> control_message(int level, int type, const void* data, size_t size) {
    std::vector<uint8_t> m(12 + ((size + 3) & ~size_t{3}));
    uint32_t header[3] = {static_cast<uint32_t>(12 + size), static_cast<uint32_t>(level), static_cast<uint32_t>(type)};
    std::memcpy(m.data(), header, 12);
    if (size) std::memcpy(m.data() + 12, data, size);
    return m;
}

struct control_entry {
    int level;
    int type;
    std::vector<uint8_t> data;
};

struct datagram {
    int error = 0;  // 0, or the stack's error number
    std::string data;
    std::vector<uint8_t> from;
    std::vector<control_entry> control;
    int flags = 0;

    const control_entry* find(int level, int type) const {
        for (const auto& c : control)
            if (c.level == level && c.type == type) return &c;
        return nullptr;
    }
};

// One datagram, waiting (without blocking the socket) up to `limit`.
inline datagram receive(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5), size_t room = 65536) {
    auto end = std::chrono::steady_clock::now() + limit;
    datagram d;
    for (;;) {
        std::vector<char> buffer(room);
        uint8_t from[28] = {};
        uint8_t control[1024];
        net::io_segment seg{buffer.data(), buffer.size()};
        net::receive_message m{from, sizeof from, &seg, 1, control, sizeof control, 0};
        net::call_context c = net::process_context();
        int flags = net::message_flag::dont_wait;
        d.error = net::socket_receive_core(&c, fd, &m, &flags);
        if (d.error == STACK_EWOULDBLOCK && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (d.error) return d;
        d.data.assign(buffer.data(), static_cast<size_t>(c.result));
        d.from.assign(from, from + m.address_length);
        d.flags = flags;
        for (int at = 0; at + 12 <= m.control_length;) {
            uint32_t header[3];
            std::memcpy(header, control + at, 12);
            if (header[0] < 12 || at + static_cast<int>(header[0]) > m.control_length) break;
            d.control.push_back({static_cast<int>(header[1]), static_cast<int>(header[2]),
                                 std::vector<uint8_t>(control + at + 12, control + at + header[0])});
            at += static_cast<int>((header[0] + 3) & ~3u);
        }
        return d;
    }
}

// A pending socket error, taken (0 when none).
inline int take_error(int fd) {
    int pending = 0;
    with_socket(fd, [&](net::socket* so, net::call_context&) {
        pending = so->error.exchange(0);
        return 0;
    });
    return pending;
}

// Bytes of the pattern the echo tests send: k -> 7k + 3.
inline std::string pattern(size_t n, int seed = 0) {
    std::string s(n, 0);
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(7 * k + 3 + seed);
    return s;
}

}  // namespace dgram
