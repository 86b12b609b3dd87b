// TCP commands of the stack harness.
#include "tools/stackharness/tcp_commands.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_wire.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "tools/stackharness/stats_line.h"

namespace stackharness {

namespace {

using namespace Kstn::System::Net;
using namespace std::chrono_literals;

// Socket-level option numbers of the stack (the platform's macros of the
// same names would shadow the stack's own).
constexpr int socket_level = 0xffff;
// The stack's linger option at socket_level; closeWithReset passes it as two ints.
constexpr int linger_option = 0x80;
// Passed as the receive flags; at 0 each read consumes what it returns, so serve echoes each byte
// once.
constexpr int peek_flag = 0;

// One accepted or connected socket and the thread running serve on it; owned by connections and
// joined by abortAll.
struct Connection {
    int fd = -1;
    std::thread worker;
};

// The thread lists, the map and nextId are touched only under lock; aborting is atomic because the
// worker loops read it without the lock.
std::mutex lock;                                      // guards everything below
std::map<int, std::unique_ptr<Connection>> connections;  // by id
std::vector<std::thread> listeners;
std::vector<std::thread> connecting;
std::atomic<bool> aborting{false};
// Ids only grow and abort does not reset them, so an id is never reused within a run.
int nextId = 1;

// Sets the nonblocking file flag through the stack's fcntl and returns its error; every loop below
// polls instead of blocking.
int nonBlocking(int fd) {
    call_context c = process_context();
    return stack_fcntl(&c, fd, 4, open_file_flag::nonblocking);
}

// Closes with a reset (linger on, 0 seconds).
void closeWithReset(int fd) {
    call_context c = process_context();
    open_file* file = nullptr;
    if (socket_from_descriptor(c.process->table, fd, &file) == 0) {
        // Linger on with a timeout of 0 seconds; the option length 8 covers the two ints.
        int linger[2] = {1, 0};
        socket_option_request r{1, socket_level, linger_option, linger, 8, &c};
        socket_set_option(static_cast<Kstn::System::Net::socket*>(file->data), &r);
        // file_release balances the reference from socket_from_descriptor; the close below runs
        // even when the lookup failed.
        file_release(file, &c);
    }
    int e;
    stack_close(fd, &e);
}

// Writes the whole buffer, retrying after 2 ms while the send would block; false on any other
// error, on a zero result without EWOULDBLOCK, or once abort starts.
bool sendAll(int fd, const char* data, int length) {
    int off = 0;
    while (off < length) {
        int e = 0;
        int n = stack_sendto(fd, data + off, length - off, 0, nullptr, 0, &e);
        if (n > 0) {
            off += n;
            continue;
        }
        if (e != STACK_EWOULDBLOCK || aborting.load()) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Echoes until the peer's FIN (then closes the sending side) and waits
// for "abort", which closes the connection with a reset.
void serve(int fd) {
    std::vector<char> buffer(65536);
    bool open = true;
    while (!aborting.load()) {
        // After the peer's FIN or a failed echo the socket is no longer read; the thread only
        // waits for abort to reset it.
        if (!open) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        call_context c = process_context();
        recvfrom_args args{fd, buffer.data(), static_cast<int>(buffer.size()), peek_flag, nullptr, nullptr};
        // The error comes back as the return value and the byte count in c.result; a result of 0
        // is the peer's end of stream.
        int e = stack_recvfrom(&c, &args);
        if (e == STACK_EWOULDBLOCK) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        if (e != 0 || c.result <= 0) {
            int ignored;
            stack_shutdown(fd, 1, &ignored);
            open = false;
            continue;
        }
        // A failed echo stops reading without a shutdown; the reset at abort still closes the
        // socket.
        if (!sendAll(fd, buffer.data(), static_cast<int>(c.result))) open = false;
    }
    closeWithReset(fd);
}

// Assigns the id and starts serve under one lock, so the accept and connect threads never race on
// nextId or the map.
int addConnection(int fd) {
    std::lock_guard<std::mutex> g(lock);
    int id = nextId++;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->worker = std::thread(serve, fd);
    connections[id] = std::move(conn);
    return id;
}

// "A.B.C.D:PORT" or "[IPV6]:PORT" of a stack socket address.
std::string endpointText(const uint8_t* address) {
    // Reads the stack's address layout: byte 1 the family, bytes 2 and 3 the port in network
    // order, the IPv4 address from byte 4, the IPv6 one from byte 8. Port bytes 0x1f 0x90 give
    // 8080, so the IPv6 loopback prints "[::1]:8080".
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port;
    std::memcpy(&port, address + 2, 2);
    if (address[1] == AF_INET6_FAMILY) {
        ::inet_ntop(AF_INET6, address + 8, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(port));
    }
    ::inet_ntop(AF_INET, address + 4, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(port));
}

// say is taken by value because this thread outlives the command that started it.
void acceptLoop(int listener, std::function<void(const std::string&)> say) {
    while (!aborting.load()) {
        uint8_t peer[28] = {};
        int length = sizeof peer;
        call_context c = process_context();
        accept_args args{listener, peer, &length};
        int e = stack_accept(&c, &args);
        // The listener is nonblocking, so these two errors mean try again after 2 ms; any other
        // error ends the loop and closes the listener.
        if (e == STACK_EWOULDBLOCK || e == STACK_ECONNABORTED) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        if (e != 0) break;
        int fd = static_cast<int>(c.result);
        // Accepted sockets are made nonblocking so serve and sendAll can poll and notice abort.
        nonBlocking(fd);
        int id = addConnection(fd);
        say("accepted " + std::to_string(id) + " " + endpointText(peer));
    }
    int e;
    stack_close(listener, &e);
}

// family 2: an IPv4 listener on 0.0.0.0; 23: an IPv6 listener on [::],
// IPv6-only unless dual (then IPv4 peers arrive with mapped addresses).
std::string listen(int family, bool dual, int port, const std::function<void(const std::string&)>& say) {
    // Creates, configures, binds and listens in that order; any failure closes the socket and
    // answers "listen error E".
    call_context c = process_context();
    socket_args args{family, 1, 6};
    int e = stack_socket(&c, &args);
    if (e) return "listen error " + std::to_string(e);
    int fd = static_cast<int>(c.result);
    uint16_t network_port = htons(static_cast<uint16_t>(port));
    socket_address_ipv4 a4 = make_socket_address_ipv4(0, network_port);
    socket_address_ipv6 a6 = make_socket_address_ipv6(ipv6_address{}, network_port);
    open_file* file = nullptr;
    e = socket_from_descriptor(c.process->table, fd, &file);
    if (!e) {
        if (family == AF_INET6_FAMILY) {
            int only = dual ? 0 : 1;
            socket_option_request r{1, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY_OPT, &only, 4, &c};
            e = socket_set_option(static_cast<Kstn::System::Net::socket*>(file->data), &r);
        }
        file_release(file, &c);
    }
    if (!e) {
        if (family == AF_INET6_FAMILY) stack_bind(fd, &a6, 28, &e);
        else stack_bind(fd, &a4, 16, &e);
    }
    // The file is looked up again because the first reference was released before bind.
    if (!e) e = socket_from_descriptor(c.process->table, fd, &file);
    if (!e) {
        auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
        // Listens through the protocol's own request rather than a descriptor call; the socket's
        // queue_limit is set to 16 afterwards.
        e = so->protocol->requests->listen(so, &c);
        so->queue_limit = 16;
        file_release(file, &c);
    }
    if (!e) e = nonBlocking(fd);
    uint8_t local[28] = {};
    int length = sizeof local;
    // getsockname gives the bound port, which differs from the request when port 0 asked for any;
    // a failure that leaves e at 0 is reported as EINVAL.
    if (!e && stack_getsockname(fd, local, &length, &e) != 0) e = e ? e : STACK_EINVAL;
    if (e) {
        int ignored;
        stack_close(fd, &ignored);
        return "listen error " + std::to_string(e);
    }
    uint16_t bound;
    std::memcpy(&bound, local + 2, 2);
    std::lock_guard<std::mutex> g(lock);
    // The accept thread is kept in listeners so abortAll can join it.
    listeners.emplace_back(acceptLoop, fd, say);
    return "listening " + std::to_string(ntohs(bound));
}

// Connects without blocking, so that "abort" can end an attempt the
// peer never answers.
void connectTo(std::vector<uint8_t> address, std::function<void(const std::string&)> say) {
    // address is taken by value, with its family in byte 1, because this thread outlives the
    // command line that built it.
    call_context c = process_context();
    socket_args args{address[1], 1, 6};
    int e = stack_socket(&c, &args);
    if (e) {
        say("connect error " + std::to_string(e));
        return;
    }
    int fd = static_cast<int>(c.result);
    nonBlocking(fd);
    call_context cc = process_context();
    e = stack_connect(&cc, fd, socket_address_copy(address.data(), static_cast<int>(address.size())));
    // Polls until getpeername succeeds, the socket reports a pending error, or abort begins;
    // EALREADY and an immediate 0 are handled like EINPROGRESS.
    while (e == 0 || e == STACK_EINPROGRESS || e == STACK_EALREADY) {
        uint8_t peer[28] = {};
        int length = sizeof peer, ignored = 0;
        if (stack_getpeername(fd, peer, &length, &ignored) == 0) {
            say("connected " + std::to_string(addConnection(fd)));
            return;
        }
        open_file* file = nullptr;
        e = STACK_EINPROGRESS;
        if (socket_from_descriptor(c.process->table, fd, &file) == 0) {
            auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
            // exchange reads and clears the socket's pending error, so a refused or failed attempt
            // leaves the loop with that error.
            int pending = so->error.exchange(0);
            if (pending) e = pending;
            file_release(file, &c);
        }
        // Abort overrides an attempt still in progress, so abortAll's join of this thread returns.
        if (aborting.load()) e = STACK_ECONNABORTED;
        if (e == STACK_EINPROGRESS) std::this_thread::sleep_for(2ms);
    }
    // Every failed attempt closes its socket with a reset and is answered from this thread.
    closeWithReset(fd);
    say("connect error " + std::to_string(e));
}

// Looks up the descriptor under the lock but sends outside it; one send call only, so a partial
// write answers with the count actually sent.
std::string send(int id, const std::string& text) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = connections.find(id);
        if (it != connections.end()) fd = it->second->fd;
    }
    // An unknown id answers with the bad-descriptor error.
    if (fd < 0) return "send error " + std::to_string(STACK_EBADF);
    int e = 0;
    int n = stack_sendto(fd, text.data(), static_cast<int>(text.size()), 0, nullptr, 0, &e);
    return n < 0 ? "send error " + std::to_string(e) : "sent " + std::to_string(n);
}

// Listeners and connect attempts end first (they may still add a
// connection), then every connection.
void abortAll() {
    // Set first so every accept, connect and serve loop sees it on its next pass.
    aborting.store(true);
    std::vector<std::thread> starters;
    {
        std::lock_guard<std::mutex> g(lock);
        starters.swap(listeners);
        for (auto& t : connecting) starters.push_back(std::move(t));
        connecting.clear();
    }
    // Joined outside the lock: these threads take the lock in addConnection, so joining under it
    // could deadlock.
    for (auto& t : starters) t.join();
    std::map<int, std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> g(lock);
        ending.swap(connections);
    }
    // Each worker ends by resetting its connection; the Connection objects are freed when ending
    // goes out of scope.
    for (auto& [id, conn] : ending) conn->worker.join();
    // Cleared so that listen and connect work again after abort.
    aborting.store(false);
}

}  // namespace

// Only the first word picks the command; false lets main try the datagram commands.
bool tcpCommand(const std::string& line, const std::function<void(const std::string&)>& say) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "listen" || word == "listen6") {
        int port = -1;
        std::string mode;
        // Port 0 asks for any port and the answer names the one bound; a second word "dual"
        // matters only for listen6.
        if (!(in >> port) || port < 0 || port > 65535) {
            say("listen error " + std::to_string(STACK_EINVAL));
        } else {
            in >> mode;
            say(listen(word == "listen" ? AF_INET_STACK : AF_INET6_FAMILY, mode == "dual", port, say));
        }
        return true;
    }
    if (word == "connect") {
        std::string text;
        int port = -1;
        std::vector<uint8_t> address;
        in_addr a4{};
        socket_address_ipv6 a6 = make_socket_address_ipv6(ipv6_address{});
        // Ports run from 1 to 65535; the text is tried as IPv4 and then as IPv6, and the socket
        // address bytes are copied for the thread.
        if ((in >> text >> port) && port > 0 && port <= 65535) {
            uint16_t network_port = htons(static_cast<uint16_t>(port));
            if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
                socket_address_ipv4 s4 = make_socket_address_ipv4(a4.s_addr, network_port);
                const auto* b = reinterpret_cast<const uint8_t*>(&s4);
                address.assign(b, b + sizeof s4);
            } else if (::inet_pton(AF_INET6, text.c_str(), a6.address.bytes) == 1) {
                a6.port = network_port;
                const auto* b = reinterpret_cast<const uint8_t*>(&a6);
                address.assign(b, b + sizeof a6);
            }
        }
        if (address.empty()) {
            say("connect error " + std::to_string(STACK_EINVAL));
        } else {
            std::lock_guard<std::mutex> g(lock);
            // The answer comes later from the connect thread, "connected ID" or "connect error E";
            // this branch prints nothing itself.
            connecting.emplace_back(connectTo, address, say);
        }
        return true;
    }
    if (word == "send") {
        int id = 0;
        std::string text;
        if (!(in >> id)) {
            say("send error " + std::to_string(STACK_EINVAL));
            return true;
        }
        // The rest of the line is sent with the one space after the id removed, so the text may
        // hold spaces; an empty rest still makes one send call of length 0.
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        say(send(id, text));
        return true;
    }
    if (word == "abort") {
        abortAll();
        say("aborted");
        return true;
    }
    return false;
}

// Each key gets the prefix tcp_ and a leading space, so the result appends straight onto main's
// stats line.
std::string tcpStatistics() {
    std::string s;
    auto add = [&s](const char* key, uint64_t value) { addStat(s, std::string("tcp_") + key, value); };
    add("received_total", tcpstat.received_total);
    add("bad_checksum", tcpstat.bad_checksum);
    add("bad_offset", tcpstat.bad_offset);
    add("too_short", tcpstat.too_short);
    add("challenge_acks", tcpstat.challenge_acks);
    add("duplicate_packets", tcpstat.duplicate_packets);
    add("partial_duplicate_packets", tcpstat.partial_duplicate_packets);
    add("out_of_order_packets", tcpstat.out_of_order_packets);
    add("received_after_window", tcpstat.received_after_window);
    add("window_probes", tcpstat.window_probes);
    add("pawsdrop", tcpstat.pawsdrop);
    add("bad_syn", tcpstat.bad_syn);
    add("duplicate_acks", tcpstat.duplicate_acks);
    add("connects", tcpstat.connects);
    add("drops", tcpstat.drops);
    add("connection_drops", tcpstat.connection_drops);
    add("syncache_added", tcpstat.syncache_added);
    add("syncache_retransmitted", tcpstat.syncache_retransmitted);
    add("syncache_completed", tcpstat.syncache_completed);
    add("syncache_reset", tcpstat.syncache_reset);
    add("syncache_cookies_received", tcpstat.syncache_cookies_received);
    add("blocks", static_cast<uint64_t>(tcp_control_block_count()));
    add("syncache_entries", static_cast<uint64_t>(syncache_entry_count()));
    add("time_wait", static_cast<uint64_t>(tcp_time_wait_count()));
    return s;
}

}  // namespace stackharness
