// Datagram commands of the stack harness.
#include "tools/stackharness/datagram_commands.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/interface_ioctl.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6_wire.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/udp/udp_protocol.h"
#include "tools/stackharness/stats_line.h"

namespace stackharness {

namespace {

using namespace Kstn::System::Net;
using namespace std::chrono_literals;

// One socket the harness knows by id. fd is the stack descriptor and family the stack's family
// constant. stop and echo belong to the thread that "echo" starts.
struct Datagram {
    int fd = -1;
    int family = 0;
    std::atomic<bool> stop{false};
    std::thread echo;
};

// Ids start at 1 and only grow, so an id is never reused in the process. The map owns each
// Datagram.
std::mutex lock;  // guards sockets and nextId
std::map<int, std::unique_ptr<Datagram>> sockets;
int nextId = 1;

// Every failure answer has this form, carrying the stack's error code.
std::string error(int e) { return "dgram error " + std::to_string(e); }

// A stack socket address from a literal of either family and a port.
std::vector<uint8_t> addressOf(const std::string& text, int port) {
    // The port is stored in network order. IPv4 is tried first, then IPv6; text that is neither
    // returns empty, which callers answer with EINVAL.
    const uint16_t network_port = htons(static_cast<uint16_t>(port));
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        socket_address_ipv4 s = make_socket_address_ipv4(a4.s_addr, network_port);
        const auto* b = reinterpret_cast<const uint8_t*>(&s);
        return {b, b + sizeof s};
    }
    socket_address_ipv6 s = make_socket_address_ipv6(ipv6_address{}, network_port);
    if (::inet_pton(AF_INET6, text.c_str(), s.address.bytes) != 1) return {};
    const auto* b = reinterpret_cast<const uint8_t*>(&s);
    return {b, b + sizeof s};
}

std::string addressText(const uint8_t* a, int length) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    // Byte 1 of the stack address holds the family and bytes 2–3 the port. The IPv4 address sits
    // at offset 4; the IPv6 address at 8, with its scope id at 24.
    if (length >= 16 && a[1] == AF_INET_STACK) {
        ::inet_ntop(AF_INET, a + 4, text, sizeof text);
    } else if (length >= 28 && a[1] == AF_INET6_FAMILY) {
        ::inet_ntop(AF_INET6, a + 8, text, sizeof text);
        uint32_t scope;
        std::memcpy(&scope, a + 24, 4);
        // A nonzero scope is shown after "%", as in "ADDR%3 5353". An unknown family prints "?"
        // with the port.
        if (scope)
            return std::string(text) + "%" + std::to_string(scope) + " " + std::to_string(ntohs(load<uint16_t>(a + 2)));
    }
    if (length >= 4) std::memcpy(&port, a + 2, 2);
    return std::string(text) + " " + std::to_string(ntohs(port));
}

// Two lowercase hex digits per byte, in order.
std::string hex(const uint8_t* p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < n; ++k) {
        s += digits[p[k] >> 4];
        s += digits[p[k] & 15];
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    // Reads pairs of hex digits; an odd trailing digit is ignored. stoi throws when a pair does
    // not begin with a hex digit.
    for (size_t k = 0; k + 1 < text.size(); k += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
    return out;
}

// Looks the descriptor up in the process's table, hands its socket to f, then releases the file
// reference. A failed lookup is returned without calling f.
int withSocket(int fd, const std::function<int(Kstn::System::Net::socket*, call_context&)>& f) {
    call_context c = process_context();
    open_file* file = nullptr;
    int e = socket_from_descriptor(c.process->table, fd, &file);
    if (e) return e;
    e = f(static_cast<Kstn::System::Net::socket*>(file->data), c);
    file_release(file, &c);
    return e;
}

// The value is passed as a 4-byte integer.
int setOption(int fd, int level, int name, int value) {
    return withSocket(fd, [&](Kstn::System::Net::socket* so, call_context& c) {
        socket_option_request r{1, level, name, &value, 4, &c};
        return socket_set_option(so, &r);
    });
}

// The returned pointer is used after the lock is released. The Datagram stays alive until close or
// shutdown takes it out of the map.
Datagram* find(int id) {
    std::lock_guard<std::mutex> g(lock);
    auto it = sockets.find(id);
    return it == sockets.end() ? nullptr : it->second.get();
}

// For raw, value is the protocol; for udp, it is the port to bind, where 0 lets the stack choose.
// The answer gives the new id and the bound port, which is always 0 for raw.
std::string open(bool raw, int family, int value, bool dual, bool reuse) {
    call_context c = process_context();
    const int stack_family = family == 6 ? AF_INET6_FAMILY : AF_INET_STACK;
    socket_args args{stack_family, raw ? 3 : 2, raw ? value : 17};
    int e = stack_socket(&c, &args);
    if (e) return error(e);
    const int fd = static_cast<int>(c.result);
    // Every later failure closes the new descriptor before answering, so a failed open leaves no
    // descriptor behind.
    auto close_with = [fd](int code) {
        int ignored;
        stack_close(fd, &ignored);
        return error(code);
    };
    if (dual && (e = setOption(fd, 41, 27, 0))) return close_with(e);
    if (reuse && (e = setOption(fd, socket_option_level, socket_option::reuse_port, 1))) return close_with(e);
    call_context f = process_context();
    // Non-blocking, so receive and echo poll with short sleeps instead of blocking the harness.
    if ((e = stack_fcntl(&f, fd, 4, open_file_flag::nonblocking))) return close_with(e);
    uint16_t port = 0;
    if (!raw) {
        std::vector<uint8_t> any = addressOf(family == 6 ? "::" : "0.0.0.0", value);
        if (stack_bind(fd, any.data(), static_cast<int>(any.size()), &e) != 0) return close_with(e);
        uint8_t local[28] = {};
        int length = sizeof local;
        // The bound address is read back to learn the port the stack chose when value was 0.
        if (stack_getsockname(fd, local, &length, &e) != 0) return close_with(e);
        std::memcpy(&port, local + 2, 2);
        port = ntohs(port);
    }
    auto d = std::make_unique<Datagram>();
    d->fd = fd;
    d->family = stack_family;
    // The socket is registered only after every step has succeeded.
    std::lock_guard<std::mutex> g(lock);
    const int id = nextId++;
    sockets[id] = std::move(d);
    return "dgram open " + std::to_string(id) + " " + std::to_string(port);
}

struct Received {
    int error = 0;
    int length = 0;
    uint8_t from[28] = {};
    int from_length = 0;
    std::vector<uint8_t> control;
    int flags = 0;
};

// One receive into buffer, with up to 1024 bytes of control data. The other fields are meaningful
// only when error is 0.
Received receiveOne(int fd, std::vector<uint8_t>& buffer) {
    Received r;
    io_segment seg{buffer.data(), buffer.size()};
    uint8_t control[1024];
    receive_message m{r.from, sizeof r.from, &seg, 1, control, sizeof control, 0};
    call_context c = process_context();
    int flags = 0;
    r.error = socket_receive_core(&c, fd, &m, &flags);
    if (r.error) return r;
    r.length = static_cast<int>(c.result);
    r.from_length = m.address_length;
    r.control.assign(control, control + m.control_length);
    r.flags = flags;
    return r;
}

std::string receive(Datagram* d, int milliseconds) {
    std::vector<uint8_t> buffer(65536);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        Received r = receiveOne(d->fd, buffer);
        // Polls every millisecond until a datagram arrives. A would-block after the deadline is
        // answered as an error; a time of 0 means a single attempt.
        if (r.error == STACK_EWOULDBLOCK && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (r.error) return error(r.error);
        std::string line = "dgram received " + std::to_string(r.length) + " from " + addressText(r.from, r.from_length);
        // A payload matching 7k+3 (what "send" produces: 3, 10, 17…) is not printed. Any other
        // payload shows its first 64 bytes in hex.
        bool pattern = true;
        for (int k = 0; k < r.length && pattern; ++k)
            pattern = buffer[static_cast<size_t>(k)] == static_cast<uint8_t>(7 * k + 3);
        if (!pattern) line += " data " + hex(buffer.data(), std::min(r.length, 64));
        // Each control message starts with three 32-bit words: total length including this header,
        // level and type; its data follows. The next message starts at the length rounded up to 4,
        // so length 13 moves on by 16. The walk stops at a length below 12 or one that runs past
        // the end.
        for (size_t at = 0; at + 12 <= r.control.size();) {
            uint32_t header[3];
            std::memcpy(header, r.control.data() + at, sizeof header);
            if (header[0] < 12 || at + header[0] > r.control.size()) break;
            line += " cmsg " + std::to_string(static_cast<int32_t>(header[1])) + " " + std::to_string(header[2]) + " " +
                    hex(r.control.data() + at + 12, static_cast<int>(header[0]) - 12);
            at += (header[0] + 3) & ~3u;
        }
        if (r.flags & message_flag::truncated) line += " truncated";
        return line;
    }
}

// An empty destination sends to the connected peer. Returns the byte count, or the negated error.
int sendTo(int fd, const uint8_t* bytes, int length, const std::vector<uint8_t>& to) {
    int e = 0;
    int n = stack_sendto(fd, bytes, length, 0, to.empty() ? nullptr : to.data(), static_cast<int>(to.size()), &e);
    return n < 0 ? -e : n;
}

// Sends each datagram back to its sender until stop is set. A full send buffer is retried every
// 200 µs; other receive errors are skipped after a 1 ms pause.
void echo(Datagram* d) {
    std::vector<uint8_t> buffer(65536);
    while (!d->stop.load()) {
        Received r = receiveOne(d->fd, buffer);
        if (r.error == STACK_EWOULDBLOCK) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        if (r.error) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        std::vector<uint8_t> to(r.from, r.from + r.from_length);
        while (sendTo(d->fd, buffer.data(), r.length, to) == -STACK_EWOULDBLOCK && !d->stop.load())
            std::this_thread::sleep_for(200us);
    }
}

void closeOne(std::unique_ptr<Datagram> d) {
    // The thread is stopped and joined before the descriptor is closed, so echo never uses a
    // closed descriptor.
    d->stop.store(true);
    if (d->echo.joinable()) d->echo.join();
    int ignored;
    stack_close(d->fd, &ignored);
}

}  // namespace

// Returns false only for lines it does not own (neither "udp/raw open" nor "dgram"), leaving them
// for other handlers. Each line it handles gets exactly one answer through say.
bool datagramCommand(const std::string& line, const std::function<void(const std::string&)>& say) {
    std::istringstream in(line);
    std::string word, verb;
    in >> word >> verb;
    if ((word == "udp" || word == "raw") && verb == "open") {
        int family = 0, value = -1;
        std::string mode;
        // Form: "udp open FAMILY VALUE [dual] [reuse]". Unknown trailing words are ignored.
        if (!(in >> family >> value) || (family != 4 && family != 6) || value < 0 || value > 65535) {
            say(error(STACK_EINVAL));
        } else {
            bool dual = false, reuse = false;
            while (in >> mode) {
                dual = dual || mode == "dual";
                reuse = reuse || mode == "reuse";
            }
            say(open(word == "raw", family, value, dual, reuse));
        }
        return true;
    }
    if (word != "dgram") return false;
    int id = 0;
    in >> id;
    // A missing or unknown id is answered with EBADF.
    Datagram* d = find(id);
    if (!d) {
        say(error(STACK_EBADF));
        return true;
    }
    if (verb == "set") {
        int level = 0, name = 0, value = 0;
        if (!(in >> level >> name >> value)) {
            say(error(STACK_EINVAL));
            return true;
        }
        int e = setOption(d->fd, level, name, value);
        say(e ? error(e) : "dgram set " + std::to_string(id));
    } else if (verb == "connect") {
        std::string text;
        int port = 0;
        in >> text >> port;
        std::vector<uint8_t> to = addressOf(text, port);
        if (to.empty()) {
            say(error(STACK_EINVAL));
            return true;
        }
        call_context c = process_context();
        int e = stack_connect(&c, d->fd, socket_address_copy(to.data(), static_cast<int>(to.size())));
        say(e ? error(e) : "dgram connected " + std::to_string(id));
    } else if (verb == "send" || verb == "sendhex") {
        std::string text, payload;
        int port = 0;
        in >> text;
        // "send ADDR PORT COUNT" sends COUNT pattern bytes; "sendhex ADDR HEX" takes no port. An
        // address of "-" sends to the connected peer.
        if (verb == "send") in >> port;
        in >> payload;
        std::vector<uint8_t> bytes;
        if (verb == "send") {
            // A negative or non-numeric count sends an empty datagram.
            bytes.resize(static_cast<size_t>(std::max(0, std::atoi(payload.c_str()))));
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(7 * k + 3);
        } else {
            bytes = unhex(payload);
        }
        std::vector<uint8_t> to;
        if (text != "-") {
            to = addressOf(text, port);
            if (to.empty()) {
                say(error(STACK_EINVAL));
                return true;
            }
        }
        int n = sendTo(d->fd, bytes.data(), static_cast<int>(bytes.size()), to);
        say(n < 0 ? error(-n) : "dgram sent " + std::to_string(n));
    } else if (verb == "recv") {
        int milliseconds = 0;
        in >> milliseconds;
        say(receive(d, milliseconds));
    } else if (verb == "echo") {
        // At most one echo thread per socket; repeating the command only answers.
        if (!d->echo.joinable()) d->echo = std::thread(echo, d);
        say("dgram echoing " + std::to_string(id));
    } else if (verb == "lladdr") {
        // The interface request that sets tun0's hardware address.
        std::string text;
        in >> text;
        // Always addresses tun0, whichever socket the command names. The six hex octets go after
        // the first two address bytes.
        interface_request r{};
        std::memcpy(r.name, "tun0", 5);
        uint8_t* b = r.u.address + 2;
        if (std::sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
            say(error(STACK_EINVAL));
            return true;
        }
        r.u.address[0] = 6;
        r.u.address[1] = 18;
        int e = 0;
        stack_ioctl(d->fd, interface_command::set_link_address, &r, &e);
        say(e ? error(e) : "dgram lladdr " + std::to_string(id));
    } else if (verb == "close") {
        std::unique_ptr<Datagram> owned;
        {
            std::lock_guard<std::mutex> g(lock);
            owned = std::move(sockets[id]);
            sockets.erase(id);
        }
        closeOne(std::move(owned));
        say("dgram closed " + std::to_string(id));
    } else {
        say(error(STACK_EINVAL));
    }
    return true;
}

std::string datagramStatistics() {
    std::string s;
    // One entry per UDP counter, each named with the "udp_" prefix through addStat.
    auto add = [&s](const char* key, uint64_t value) { addStat(s, std::string("udp_") + key, value); };
    add("received", udpstat.received);
    add("header_too_short", udpstat.header_too_short);
    add("bad_checksum", udpstat.bad_checksum);
    add("no_checksum", udpstat.no_checksum);
    add("bad_length", udpstat.bad_length);
    add("no_port", udpstat.no_port);
    add("no_port_broadcast", udpstat.no_port_broadcast);
    add("full_socket", udpstat.full_socket);
    add("sent", udpstat.sent);
    return s;
}

void datagramShutdown() {
    // Swaps out the whole map under the lock and closes each socket outside it, leaving an empty
    // map for later opens.
    std::map<int, std::unique_ptr<Datagram>> all;
    {
        std::lock_guard<std::mutex> g(lock);
        all.swap(sockets);
    }
    for (auto& [id, d] : all) closeOne(std::move(d));
}

}  // namespace stackharness
