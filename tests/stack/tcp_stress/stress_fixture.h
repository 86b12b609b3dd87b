// The harness of the TCP stress tests: the stack in this process behind a
// TUN device in a network namespace of its own, the Linux kernel's TCP at
// the far end (the stack at 198.18.0.2, the kernel at 198.19.0.1), and a
// link between them whose two directions can each be given a stage (an
// impairment, or a hold on chosen packets) and a tap that sees every
// packet before its stage. Needs root; every case skips with the reason
// otherwise.
//
//   stack -> tunnel_client_port::queue_frame -> [tap, stage] -> TUN fd -> kernel
//   kernel -> TUN fd -> receiver thread -> [tap, stage] -> tunnel_receive -> stack
//
// One harness per process (the namespace is the process's own), made on
// first use and kept until the process ends.
#pragma once

// The stack's headers come first: <fcntl.h> defines macros (FNONBLOCK,
// FASYNC) that are names of the descriptor layer.
#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/md5.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "lib/stack/tcp/tcp_var.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace stress {

namespace net = Kstn::System::Net;

constexpr const char* stack_address = "198.18.0.2";
constexpr const char* kernel_address = "198.19.0.1";

using packet_view = std::span<const uint8_t>;
using deliver_fn = std::function<void(packet_view)>;

// One direction's stage: takes a packet and hands it on through deliver,
// now or later, or never. Installed and removed while the link is quiet.
class link_stage {
public:
    virtual ~link_stage() = default;
    virtual void push(packet_view packet, const deliver_fn& deliver) = 0;
};

// A TCP segment's fields, read from a packet on the wire.
struct segment_view {
    uint32_t source = 0, destination = 0;  // network order
    uint16_t source_port = 0, destination_port = 0;  // host order
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;  // unscaled
    int payload = 0;
};

inline bool parse_segment(packet_view p, segment_view* s) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
    size_t hl = (p[0] & 0xfu) * 4u;
    if (p.size() < hl + 20) return false;
    size_t tcp_hl = (p[hl + 12] >> 4) * 4u;
    size_t total = (static_cast<size_t>(p[2]) << 8) | p[3];
    if (total > p.size() || total < hl + tcp_hl) return false;
    std::memcpy(&s->source, &p[12], 4);
    std::memcpy(&s->destination, &p[16], 4);
    s->source_port = static_cast<uint16_t>((p[hl] << 8) | p[hl + 1]);
    s->destination_port = static_cast<uint16_t>((p[hl + 2] << 8) | p[hl + 3]);
    s->seq = (uint32_t{p[hl + 4]} << 24) | (uint32_t{p[hl + 5]} << 16) | (uint32_t{p[hl + 6]} << 8) | p[hl + 7];
    s->ack = (uint32_t{p[hl + 8]} << 24) | (uint32_t{p[hl + 9]} << 16) | (uint32_t{p[hl + 10]} << 8) | p[hl + 11];
    s->flags = p[hl + 13];
    s->window = static_cast<uint16_t>((p[hl + 14] << 8) | p[hl + 15]);
    s->payload = static_cast<int>(total - hl - tcp_hl);
    return true;
}

using tap_fn = std::function<void(packet_view)>;

class harness {
public:
    static harness& get() {
        static harness* h = new harness();  // lives until the process ends (its threads use it)
        return *h;
    }
    const std::string& skip_reason() const { return skip_reason_; }

    // Stages and taps per direction: outbound is stack -> kernel.
    void set_stages(std::shared_ptr<link_stage> outbound, std::shared_ptr<link_stage> inbound) {
        std::lock_guard<std::mutex> g(lock_);
        outbound_ = std::move(outbound);
        inbound_ = std::move(inbound);
    }
    void set_taps(tap_fn outbound, tap_fn inbound) {
        std::lock_guard<std::mutex> g(lock_);
        out_tap_ = outbound ? std::make_shared<tap_fn>(std::move(outbound)) : nullptr;
        in_tap_ = inbound ? std::make_shared<tap_fn>(std::move(inbound)) : nullptr;
    }
    void clear() {
        set_stages(nullptr, nullptr);
        set_taps(nullptr, nullptr);
    }

    // What the stack sends, on the sender's thread.
    void from_stack(const uint8_t* p, int length) {
        packet_view v(p, static_cast<size_t>(length));
        std::shared_ptr<link_stage> stage;
        std::shared_ptr<tap_fn> tap;
        {
            std::lock_guard<std::mutex> g(lock_);
            stage = outbound_;
            tap = out_tap_;
        }
        if (tap) (*tap)(v);
        if (stage) {
            stage->push(v, to_kernel_);
        } else {
            to_kernel_(v);
        }
    }
    // Where each direction's packets go at the end of the link (for stages
    // that deliver on their own).
    const deliver_fn& deliver_to_kernel() const { return to_kernel_; }
    const deliver_fn& deliver_to_stack() const { return to_stack_; }
    // Writes crafted packets into the stack as if the kernel had sent them
    // (no tap, no stage).
    static void inject(packet_view p) { net::tunnel_receive(p.data(), static_cast<int>(p.size())); }

private:
    harness() {
        if (::geteuid() != 0) {
            skip_reason_ = "needs root for a network namespace and a TUN device";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            skip_reason_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun_fd_ < 0) {
            skip_reason_ = "no /dev/net/tun";
            return;
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "qxstress0", IFNAMSIZ - 1);
        if (::ioctl(tun_fd_, TUNSETIFF, &request) < 0 || !run("ip link set lo up") ||
            !run("ip link set qxstress0 up mtu 1500 txqueuelen 10000") ||
            !run(std::string("ip addr add ") + kernel_address + " peer " + stack_address + " dev qxstress0")) {
            skip_reason_ = "cannot configure the TUN device";
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);
        to_kernel_ = [fd = tun_fd_](packet_view p) { (void)!::write(fd, p.data(), p.size()); };
        to_stack_ = [](packet_view p) { net::tunnel_receive(p.data(), static_cast<int>(p.size())); };
        net::stack_init(0);
        net::tunnel_publish_client(std::make_shared<port>(this));
        net::socket_address_ipv4 a = net::make_socket_address_ipv4(inet_addr(stack_address));
        if (net::stack_set_tunnel_address(&a, 16, 1) != 0) {
            skip_reason_ = "cannot install the stack's address";
            return;
        }
        std::thread([this] { receive_loop(); }).detach();
    }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    void receive_loop() {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[65536]);
        for (;;) {
            ssize_t n = ::read(tun_fd_, buffer.get(), 65536);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            packet_view v(buffer.get(), static_cast<size_t>(n));
            std::shared_ptr<link_stage> stage;
            std::shared_ptr<tap_fn> tap;
            {
                std::lock_guard<std::mutex> g(lock_);
                stage = inbound_;
                tap = in_tap_;
            }
            if (tap) (*tap)(v);
            if (stage) {
                stage->push(v, to_stack_);
            } else {
                to_stack_(v);
            }
        }
    }

    class port : public net::tunnel_client_port {
    public:
        explicit port(harness* h) : h_(h) {}
        void* try_alloc_frame(uint8_t** payload) override {
            auto* frame = new (std::nothrow) uint8_t[65536];
            *payload = frame;
            return frame;
        }
        void queue_frame(void* frame, int length) override {
            auto* p = static_cast<uint8_t*>(frame);
            h_->from_stack(p, length);
            delete[] p;
        }
        void release_frame(void* frame) override { delete[] static_cast<uint8_t*>(frame); }

    private:
        harness* h_;
    };

    std::string skip_reason_;
    int tun_fd_ = -1;
    deliver_fn to_kernel_, to_stack_;
    std::mutex lock_;
    std::shared_ptr<link_stage> outbound_, inbound_;
    std::shared_ptr<tap_fn> out_tap_, in_tap_;
};

// Holds back the packets a predicate picks until release(); the others
// pass at once.
class hold_stage : public link_stage {
public:
    explicit hold_stage(std::function<bool(const segment_view&)> pick) : pick_(std::move(pick)) {}
    void push(packet_view packet, const deliver_fn& deliver) override {
        segment_view s;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!released_ && parse_segment(packet, &s) && pick_(s)) {
                held_.emplace_back(packet.begin(), packet.end());
                deliver_ = deliver;
                return;
            }
        }
        deliver(packet);
    }
    size_t held() {
        std::lock_guard<std::mutex> g(lock_);
        return held_.size();
    }
    void release() {
        std::vector<std::vector<uint8_t>> out;
        deliver_fn deliver;
        {
            std::lock_guard<std::mutex> g(lock_);
            released_ = true;
            out.swap(held_);
            deliver = deliver_;
        }
        for (auto& p : out) deliver(packet_view(p.data(), p.size()));
    }

private:
    std::function<bool(const segment_view&)> pick_;
    std::mutex lock_;
    bool released_ = false;
    std::vector<std::vector<uint8_t>> held_;
    deliver_fn deliver_;
};

// A crafted TCP segment over IPv4 (checksums filled), as a peer would send it.
inline std::vector<uint8_t> craft_segment(uint32_t source, uint16_t source_port, uint32_t destination,
                                          uint16_t destination_port, uint32_t seq, uint32_t ack, uint8_t flags,
                                          uint16_t window, uint16_t mss = 0) {
    int options = mss ? 4 : 0;
    int total = 40 + options;
    std::vector<uint8_t> p(static_cast<size_t>(total), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], &source, 4);
    std::memcpy(&p[16], &destination, 4);
    auto put16 = [&](size_t at, uint16_t v) {
        p[at] = static_cast<uint8_t>(v >> 8);
        p[at + 1] = static_cast<uint8_t>(v);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v >> 16));
        put16(at + 2, static_cast<uint16_t>(v));
    };
    put16(20, source_port);
    put16(22, destination_port);
    put32(24, seq);
    put32(28, ack);
    p[32] = static_cast<uint8_t>(((20 + options) / 4) << 4);
    p[33] = flags;
    put16(34, window);
    if (mss) {
        p[40] = 2;
        p[41] = 4;
        put16(42, mss);
    }
    auto fold = [](uint32_t sum) {
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    };
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint32_t{p[static_cast<size_t>(i)]} << 8) | p[static_cast<size_t>(i) + 1];
    put16(10, fold(sum));
    int tcp_length = total - 20;
    sum = 6u + static_cast<uint32_t>(tcp_length);
    for (int i = 12; i < 20; i += 2) sum += (uint32_t{p[static_cast<size_t>(i)]} << 8) | p[static_cast<size_t>(i) + 1];
    for (int i = 20; i < total; i += 2) sum += (uint32_t{p[static_cast<size_t>(i)]} << 8) | p[static_cast<size_t>(i) + 1];
    put16(36, fold(sum));
    return p;
}

// ---------------------------------------------------------------- sockets

// A kernel socket.
struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f = -1) : fd(f) {}
    ~fd_owner() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    fd_owner(fd_owner&& o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_owner& operator=(fd_owner&& o) noexcept {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// A stack descriptor.
struct stack_fd {
    int fd = -1;
    explicit stack_fd(int f = -1) : fd(f) {}
    ~stack_fd() { reset(); }
    void reset(int f = -1) {
        int e;
        if (fd >= 0) net::stack_close(fd, &e);
        fd = f;
    }
    stack_fd(stack_fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    stack_fd& operator=(stack_fd&& o) noexcept {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    stack_fd(const stack_fd&) = delete;
    stack_fd& operator=(const stack_fd&) = delete;
};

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
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&k), sizeof k) != 0 || ::listen(l.fd, backlog) != 0) return fd_owner();
    socklen_t kl = sizeof k;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&k), &kl);
    *port = ntohs(k.sin_port);
    return l;
}

// A kernel socket, options set before connecting (a small receive buffer
// must be set before the handshake to shape the window).
inline fd_owner kernel_socket(int receive_buffer = 0) {
    fd_owner s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    return s;
}

inline bool kernel_connect(int fd, uint16_t stack_port) {
    sockaddr_in to = stack_sockaddr(stack_port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

inline int stack_socket_tcp() {
    net::call_context c = net::process_context();
    net::socket_args args{2, 1, 6};
    return net::stack_socket(&c, &args) ? -1 : static_cast<int>(c.result);
}

inline int stack_connect_to(int fd, uint16_t port) {
    net::socket_address_ipv4 a = net::make_socket_address_ipv4(inet_addr(kernel_address), htons(port));
    net::call_context c = net::process_context();
    return net::stack_connect(&c, fd, net::socket_address_copy(&a, 16));
}

// The socket behind a stack descriptor, for the calls below.
template <typename F>
int with_socket(int fd, F&& f) {
    net::call_context c = net::process_context();
    net::open_file* file = nullptr;
    int e = net::socket_from_descriptor(c.process->table, fd, &file);
    if (e) return e;
    auto* so = static_cast<net::socket*>(file->data);
    e = f(so, c);
    net::file_release(file, &c);
    return e;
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

// Reads the connection's control block under its lock; false when the
// connection has none (closed, time-wait).
template <typename F>
bool with_tcpcb(int fd, F&& f) {
    bool found = false;
    with_socket(fd, [&](net::socket* so, net::call_context&) {
        auto* block = static_cast<net::inpcb*>(so->pcb.load());
        if (!block) return 0;
        net::stack_lock_guard g(&block->lock);
        if (block->version_flags & net::INP_TIMEWAIT) return 0;
        auto* tp = static_cast<net::tcpcb*>(block->protocol_block);
        if (!tp) return 0;
        f(*tp);
        found = true;
        return 0;
    });
    return found;
}

// ---------------------------------------------------------------- data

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

struct digest {
    net::md5_context c;
    std::atomic<uint64_t> bytes{0};  // read by other threads while a stream runs
    digest() { net::md5_init(&c); }
    void add(const void* p, size_t n) {
        net::md5_update(&c, p, n);
        bytes += n;
    }
    std::string hex() {
        uint8_t d[16];
        net::md5_final(d, &c);
        char out[33];
        for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
        return out;
    }
};

// Sends `total` bytes of the pattern from the stack; the digest of what
// was sent. False when a send fails.
inline bool stack_send_stream(int fd, uint32_t seed, uint64_t total, digest* sent) {
    pattern p(seed);
    std::vector<char> chunk(32768);
    uint64_t done = 0;
    while (done < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - done));
        p.fill(chunk.data(), n);
        sent->add(chunk.data(), n);
        size_t off = 0;
        while (off < n) {
            int e = 0;
            int w = net::stack_sendto(fd, chunk.data() + off, static_cast<int>(n - off), 0, nullptr, 0, &e);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        done += n;
    }
    return true;
}

// Receives up to `total` bytes on the stack (fewer at end of stream).
inline uint64_t stack_receive_stream(int fd, uint64_t total, digest* got) {
    std::vector<char> buffer(65536);
    while (got->bytes.load() < total) {
        net::call_context c = net::process_context();
        net::recvfrom_args args{fd, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, nullptr};
        if (net::stack_recvfrom(&c, &args) != 0 || c.result <= 0) break;
        got->add(buffer.data(), static_cast<size_t>(c.result));
    }
    return got->bytes.load();
}

inline bool kernel_send_stream(int fd, uint32_t seed, uint64_t total, digest* sent) {
    pattern p(seed);
    std::vector<char> chunk(65536);
    uint64_t done = 0;
    while (done < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - done));
        p.fill(chunk.data(), n);
        sent->add(chunk.data(), n);
        size_t off = 0;
        while (off < n) {
            ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        done += n;
    }
    return true;
}

inline uint64_t kernel_receive_stream(int fd, uint64_t total, digest* got) {
    std::vector<char> buffer(65536);
    while (got->bytes.load() < total) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got->add(buffer.data(), static_cast<size_t>(n));
    }
    return got->bytes.load();
}

// A connection from the stack to the kernel: (stack fd, kernel fd).
struct connection {
    stack_fd stack;
    fd_owner kernel;
};

inline bool stack_to_kernel(connection* out, int kernel_receive_buffer = 0) {
    uint16_t port = 0;
    fd_owner l = kernel_listener(&port);
    if (l.fd < 0) return false;
    if (kernel_receive_buffer > 0)  // inherited by the accepted socket, before its handshake
        ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &kernel_receive_buffer, sizeof kernel_receive_buffer);
    out->stack.reset(stack_socket_tcp());
    if (out->stack.fd < 0 || stack_connect_to(out->stack.fd, port) != 0) return false;
    out->kernel.reset(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
    return out->kernel.fd >= 0;
}

// The loss-recovery events of the stack's connections while it lives.
class recovery_log {
public:
    recovery_log() { net::tcp_set_recovery_observer(&recovery_log::record, this); }
    ~recovery_log() { net::tcp_set_recovery_observer(nullptr, nullptr); }
    recovery_log(const recovery_log&) = delete;
    recovery_log& operator=(const recovery_log&) = delete;

    struct entry {
        std::chrono::steady_clock::time_point at;
        net::tcp_recovery_record record;
    };
    std::vector<entry> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    // One line per event, for the test's output.
    static std::string describe(const entry& e, std::chrono::steady_clock::time_point start) {
        const auto& r = e.record;
        const char* what = r.event == net::tcp_recovery_event::fast_retransmit ? "fast retransmit"
                            : r.event == net::tcp_recovery_event::timeout     ? "timeout"
                                                                                : "undo";
        char line[256];
        std::snprintf(line, sizeof line,
                      "%8.3f s port %5u %-15s %-36s una %10u in flight %6u cwnd %6u ssthresh %10u shift %d rto %d "
                      "dupacks %d",
                      std::chrono::duration<double>(e.at - start).count(), ntohs(r.key.local_port), what,
                      r.event == net::tcp_recovery_event::timeout ? net::tcp_timeout_cause_name(r.cause) : "",
                      r.send_unacked, r.send_max - r.send_unacked, r.congestion_window, r.slow_start_threshold,
                      r.backoff_shift, r.retransmit_timeout, r.duplicate_acks);
        return line;
    }

private:
    static void record(const net::tcp_recovery_record& r, void* self) {
        auto* log = static_cast<recovery_log*>(self);
        std::lock_guard<std::mutex> g(log->lock_);
        log->events_.push_back({std::chrono::steady_clock::now(), r});
    }
    std::mutex lock_;
    std::vector<entry> events_;
};

}  // namespace stress
