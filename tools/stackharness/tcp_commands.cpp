// TCP commands of the stack harness.
#include "tools/stackharness/tcp_commands.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/inet/ipv4_wire.h"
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
constexpr int linger_option = 0x80;
constexpr int peek_flag = 0;

struct Connection {
    int fd = -1;
    std::thread worker;
};

std::mutex lock;                                      // guards everything below
std::map<int, std::unique_ptr<Connection>> connections;  // by id
std::vector<std::thread> listeners;
std::vector<std::thread> connecting;
std::atomic<bool> aborting{false};
int nextId = 1;

int nonBlocking(int fd) {
    call_context c = process_context();
    return stack_fcntl(&c, fd, 4, open_file_flag::nonblocking);
}

// Closes with a reset (linger on, 0 seconds).
void closeWithReset(int fd) {
    call_context c = process_context();
    open_file* file = nullptr;
    if (socket_from_descriptor(c.process->table, fd, &file) == 0) {
        int linger[2] = {1, 0};
        socket_option_request r{1, socket_level, linger_option, linger, 8, &c};
        socket_set_option(static_cast<Kstn::System::Net::socket*>(file->data), &r);
        file_release(file, &c);
    }
    int e;
    stack_close(fd, &e);
}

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
        if (!open) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        call_context c = process_context();
        recvfrom_args args{fd, buffer.data(), static_cast<int>(buffer.size()), peek_flag, nullptr, nullptr};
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
        if (!sendAll(fd, buffer.data(), static_cast<int>(c.result))) open = false;
    }
    closeWithReset(fd);
}

int addConnection(int fd) {
    std::lock_guard<std::mutex> g(lock);
    int id = nextId++;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->worker = std::thread(serve, fd);
    connections[id] = std::move(conn);
    return id;
}

std::string dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void acceptLoop(int listener, std::function<void(const std::string&)> say) {
    while (!aborting.load()) {
        socket_address_ipv4 peer{};
        int length = 16;
        call_context c = process_context();
        accept_args args{listener, &peer, &length};
        int e = stack_accept(&c, &args);
        if (e == STACK_EWOULDBLOCK || e == STACK_ECONNABORTED) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        if (e != 0) break;
        int fd = static_cast<int>(c.result);
        nonBlocking(fd);
        int id = addConnection(fd);
        say("accepted " + std::to_string(id) + " " + dotted(peer.address) + ":" + std::to_string(ntohs(peer.port)));
    }
    int e;
    stack_close(listener, &e);
}

std::string listen(int port, const std::function<void(const std::string&)>& say) {
    call_context c = process_context();
    socket_args args{2, 1, 6};
    int e = stack_socket(&c, &args);
    if (e) return "listen error " + std::to_string(e);
    int fd = static_cast<int>(c.result);
    socket_address_ipv4 a = make_socket_address_ipv4(0, htons(static_cast<uint16_t>(port)));
    if (stack_bind(fd, &a, 16, &e) != 0) {
        stack_close(fd, &e);
        return "listen error " + std::to_string(e);
    }
    open_file* file = nullptr;
    e = socket_from_descriptor(c.process->table, fd, &file);
    if (!e) {
        auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
        e = so->protocol->requests->listen(so, &c);
        so->queue_limit = 16;
        file_release(file, &c);
    }
    if (!e) e = nonBlocking(fd);
    socket_address_ipv4 local{};
    int length = 16;
    if (!e && stack_getsockname(fd, &local, &length, &e) != 0) e = e ? e : STACK_EINVAL;
    if (e) {
        int ignored;
        stack_close(fd, &ignored);
        return "listen error " + std::to_string(e);
    }
    std::lock_guard<std::mutex> g(lock);
    listeners.emplace_back(acceptLoop, fd, say);
    return "listening " + std::to_string(ntohs(local.port));
}

// Connects without blocking, so that "abort" can end an attempt the
// peer never answers.
void connectTo(uint32_t address, int port, std::function<void(const std::string&)> say) {
    call_context c = process_context();
    socket_args args{2, 1, 6};
    int e = stack_socket(&c, &args);
    if (e) {
        say("connect error " + std::to_string(e));
        return;
    }
    int fd = static_cast<int>(c.result);
    nonBlocking(fd);
    socket_address_ipv4 a = make_socket_address_ipv4(address, htons(static_cast<uint16_t>(port)));
    call_context cc = process_context();
    e = stack_connect(&cc, fd, socket_address_copy(&a, 16));
    while (e == 0 || e == STACK_EINPROGRESS || e == STACK_EALREADY) {
        socket_address_ipv4 peer{};
        int length = 16, ignored = 0;
        if (stack_getpeername(fd, &peer, &length, &ignored) == 0) {
            say("connected " + std::to_string(addConnection(fd)));
            return;
        }
        open_file* file = nullptr;
        e = STACK_EINPROGRESS;
        if (socket_from_descriptor(c.process->table, fd, &file) == 0) {
            auto* so = static_cast<Kstn::System::Net::socket*>(file->data);
            int pending = so->error.exchange(0);
            if (pending) e = pending;
            file_release(file, &c);
        }
        if (aborting.load()) e = STACK_ECONNABORTED;
        if (e == STACK_EINPROGRESS) std::this_thread::sleep_for(2ms);
    }
    closeWithReset(fd);
    say("connect error " + std::to_string(e));
}

std::string send(int id, const std::string& text) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = connections.find(id);
        if (it != connections.end()) fd = it->second->fd;
    }
    if (fd < 0) return "send error " + std::to_string(STACK_EBADF);
    int e = 0;
    int n = stack_sendto(fd, text.data(), static_cast<int>(text.size()), 0, nullptr, 0, &e);
    return n < 0 ? "send error " + std::to_string(e) : "sent " + std::to_string(n);
}

// Listeners and connect attempts end first (they may still add a
// connection), then every connection.
void abortAll() {
    aborting.store(true);
    std::vector<std::thread> starters;
    {
        std::lock_guard<std::mutex> g(lock);
        starters.swap(listeners);
        for (auto& t : connecting) starters.push_back(std::move(t));
        connecting.clear();
    }
    for (auto& t : starters) t.join();
    std::map<int, std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> g(lock);
        ending.swap(connections);
    }
    for (auto& [id, conn] : ending) conn->worker.join();
    aborting.store(false);
}

}  // namespace

bool tcpCommand(const std::string& line, const std::function<void(const std::string&)>& say) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "listen") {
        int port = -1;
        if (!(in >> port) || port < 0 || port > 65535) {
            say("listen error " + std::to_string(STACK_EINVAL));
        } else {
            say(listen(port, say));
        }
        return true;
    }
    if (word == "connect") {
        std::string address;
        int port = -1;
        in_addr a{};
        if (!(in >> address >> port) || port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &a) != 1) {
            say("connect error " + std::to_string(STACK_EINVAL));
        } else {
            std::lock_guard<std::mutex> g(lock);
            connecting.emplace_back(connectTo, a.s_addr, port, say);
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
