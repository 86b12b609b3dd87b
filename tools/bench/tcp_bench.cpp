// tcp_bench: bulk-transfer throughput of the stack against the Linux kernel
// over an impaired link, and of the kernel against itself over the same
// link, so that the ratio compares like with like.
//
//   tcp_bench [--seconds S] [--bytes N] [--seed N] [--rtt LIST] [--loss LIST]
//             [--kernel-sndbuf N] [--kernel-rcvbuf N] [--trace] [--pcap FILE]
//             [--ipv6]
//
// Needs root (network namespaces, TUN devices). The process moves into a
// network namespace of its own ("A": the kernel at 198.19.0.1 on TUN
// qxbench0); a thread makes a second one ("B": a kernel at 198.18.0.2 on TUN
// qxbench1). Per case (RTT x loss) three transfers run, each for a fixed
// time (or byte count, whichever ends first):
//   kernel -> stack   A's kernel sends to the stack, which sits behind
//                     qxbench0 in this process at 198.18.0.2;
//   stack -> kernel   the other way;
//   kernel -> kernel  B's kernel sends to A's through a Relay joining the
//                     two TUN devices.
// Every packet crosses one impairment stage per direction with the same
// settings and seeds in all three: half the RTT of delay each way, and the
// loss share on both directions (data and ACKs).
//
// Like windows: the kernel runs with SACK off (the stack never offers it) and
// its socket buffers set with SO_SNDBUF/SO_RCVBUF (Linux doubles what is set,
// so the defaults ask for half of the stack's 32768/65536); the table shows
// what that gave (the largest bytes in flight of a kernel sender and the
// largest window a kernel receiver advertised, from TCP_INFO).
//
// With --ipv6 each case also runs the stack's two transfers over IPv6 (the
// stack at 2001:db8:1::2, A's kernel at 2001:db8:ffff::10, ::11, ... on the
// same device, through the same stages) and a second table compares them
// with the IPv4 runs of the case.
//
// Prints a Markdown table on standard output; progress on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "tools/bench/bench_setup.h"
#include "tools/impair/impair.h"
#include "tools/impair/relay.h"
#include "tools/impair/stack_port.h"
#include "tools/stackharness/stack_start.h"
#include "tools/tun/tun_device.h"

using namespace Kstn::System::Net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using qx::bench::fail;
using qx::bench::note;
using qx::bench::run;
using qx::bench::set_sysctl;

constexpr const char* stack_address = "198.18.0.2";
constexpr const char* kernel_address = "198.19.0.1";  // namespace A, the TUN's own
// Each run connects to a fresh address of A's (198.19.0.10, .11, ...) so
// that neither side starts from what the host caches learned in an earlier
// run; the kernel's metrics cache is off as well.
constexpr const char* run_network = "198.19.0.";
constexpr int first_run_host = 10;
constexpr const char* tun_a = "qxbench0";
constexpr const char* tun_b = "qxbench1";
constexpr uint16_t stack_mss = 1448;  // MSS 1460 less the timestamp option
constexpr const char* stack_address6 = "2001:db8:1::2";
constexpr const char* run_network6 = "2001:db8:ffff::";  // + the run's host number, as for IPv4

struct Options {
    int seconds = 10;
    uint64_t bytes = 1ull << 30;
    uint64_t seed = 20261214;
    std::vector<int> rtts{0, 50};
    std::vector<double> losses{0.0, 0.01};
    int kernel_sndbuf = 16384;  // Linux doubles: 32768
    // Linux doubles what is set and keeps part of the doubled buffer for its
    // own overhead: 54000 (108000 held) makes the window it advertises about
    // 65536, as the stack's (the table shows what it advertised).
    int kernel_rcvbuf = 54000;
    bool trace = false;         // the stack's windows every 250 ms, on standard error
    bool ipv6 = false;          // the stack's runs over IPv6 too
    std::string pcap;           // the stack's packets (as it sends and receives them), for tshark
};

const char kUsage[] =
    "usage: tcp_bench [--seconds S] [--bytes N] [--seed N] [--rtt MS,MS] [--loss PERCENT,PERCENT]\n"
    "                 [--kernel-sndbuf N] [--kernel-rcvbuf N] [--trace] [--pcap FILE] [--ipv6]\n"
    "Bulk transfers of the stack against the kernel through an impaired link (needs root).\n";

[[noreturn]] void usage_error(const std::string& why) { qx::bench::usage(why, kUsage); }

using Fd = platform::unique_fd;

// Opens a TUN device in the calling thread's namespace and gives it `local`
// with `peer` at the other end.
Fd open_tun(const char* name, const char* local, const char* peer) {
    std::string error;
    Fd fd = qx::tun::open_tun(name, local, peer, &error);
    if (!fd) fail(error);
    return fd;
}

// The kernel's TCP as the stack's (no SACK), in the calling thread's namespace.
void tune_kernel_tcp() {
    set_sysctl("/proc/sys/net/ipv4/tcp_sack", "0");
    set_sysctl("/proc/sys/net/ipv4/tcp_no_metrics_save", "1");
}

// Namespace B, made by a thread of its own; sockets are made there by
// threads that join it (a socket stays in the namespace it was made in).
class NamespaceB {
public:
    NamespaceB() {
        qx::bench::in_new_network_namespace([this] {
            ns_ = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
            tun_ = open_tun(tun_b, stack_address, kernel_address);
            run(std::string("ip route add ") + run_network + "0/24 dev " + tun_b);
            tune_kernel_tcp();
        });
    }
    int tun() const { return tun_.get(); }
    int socket_in() const {
        int fd = -1;
        std::thread([&] {
            if (::setns(ns_.get(), CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }).join();
        if (fd < 0) fail("cannot make a socket in namespace B");
        return fd;
    }

private:
    Fd ns_;
    Fd tun_;
};

// A capture of raw IPv4 packets (pcap, link type RAW), for looking at a run
// with tshark.
class PcapFile {
public:
    explicit PcapFile(const std::string& path) {
        if (path.empty()) return;
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) fail("cannot write " + path);
        const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        std::fwrite(header, sizeof header, 1, file_);
    }
    ~PcapFile() {
        if (file_) std::fclose(file_);
    }
    void write(std::span<const uint8_t> p) {
        if (!file_) return;
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        uint32_t record[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000),
                              static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
        std::lock_guard<std::mutex> g(lock_);
        std::fwrite(record, sizeof record, 1, file_);
        std::fwrite(p.data(), p.size(), 1, file_);
    }

private:
    FILE* file_ = nullptr;
    std::mutex lock_;
};

// The stack's side of the link: the port it sends through and a reader of
// qxbench0 that feeds it, each through a stage while a run is on. Between
// runs what the stack sends is dropped (a link that is down).
class StackLink {
public:
    StackLink(int tun, PcapFile* capture, PcapFile* wire) : tun_(tun), capture_(capture), wire_(wire) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
    }
    ~StackLink() {
        detach();
    }

    // What the stack sends, on the sender's thread.
    void from_stack(std::span<const uint8_t> p) {
        capture_->write(p);
        std::lock_guard<std::mutex> g(lock_);
        if (up_) up_->push(p);
    }

    void attach(const qx::impair::Settings& down, const qx::impair::Settings& up) {
        detach();
        down_ = std::make_unique<qx::impair::Stage>(down, [this](std::span<const uint8_t> p) {
            capture_->write(p);
            tunnel_receive(p.data(), static_cast<int>(p.size()));
        });
        {
            std::lock_guard<std::mutex> g(lock_);
            up_ = std::make_unique<qx::impair::Stage>(up, [this](std::span<const uint8_t> p) {
                wire_->write(p);
                (void)!::write(tun_, p.data(), p.size());
            });
        }
        reader_ = std::thread([this] { read_loop(); });
    }
    void detach() {
        if (reader_.joinable()) {
            (void)!::write(stop_write_.get(), "x", 1);
            reader_.join();
            char c;
            (void)!::read(stop_read_.get(), &c, 1);
        }
        down_.reset();
        std::unique_ptr<qx::impair::Stage> up;
        {
            std::lock_guard<std::mutex> g(lock_);
            up = std::move(up_);
        }
    }
    qx::impair::Counters down_counters() const { return down_->counters(); }
    qx::impair::Counters up_counters() const {
        std::lock_guard<std::mutex> g(lock_);
        return up_->counters();
    }

private:
    void read_loop() {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd fds[2] = {{tun_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(tun_, buffer.data(), buffer.size());
            if (n > 0) wire_->write(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
            if (n > 0) down_->push(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        }
    }

    int tun_;
    PcapFile* capture_;  // as the stack sends and receives
    PcapFile* wire_;     // as the kernel receives and sends
    Fd stop_read_;  // a pipe whose read end wakes the reader
    Fd stop_write_;
    mutable std::mutex lock_;                // guards up_ against the stack's sending threads
    std::unique_ptr<qx::impair::Stage> up_;  // stack -> kernel
    std::unique_ptr<qx::impair::Stage> down_;
    std::thread reader_;
};

// A stack descriptor, closed through the stack.
struct close_stack_descriptor {
    bool operator()(int fd) const {
        int e;
        return stack_close(fd, &e) == 0;
    }
};
using StackFd = platform::basic_unique_fd<close_stack_descriptor>;

// host is an IPv4 or an IPv6 literal.
int stack_connect_to_kernel(const std::string& host, uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    call_context c = process_context();
    socket_args args{v6 ? 23 : 2, 1, 6};
    if (stack_socket(&c, &args) != 0) fail("stack_socket");
    int fd = static_cast<int>(c.result);
    uint8_t a[28] = {};
    if (v6) {
        a[0] = 28;
        a[1] = 23;
        if (::inet_pton(AF_INET6, host.c_str(), a + 8) != 1) fail("bad address " + host);
    } else {
        a[0] = 16;
        a[1] = 2;
        in_addr_t v4 = inet_addr(host.c_str());
        std::memcpy(a + 4, &v4, 4);
    }
    uint16_t network_port = htons(port);
    std::memcpy(a + 2, &network_port, 2);
    call_context cc = process_context();
    int e = stack_connect(&cc, fd, socket_address_copy(a, a[0]));
    if (e != 0) {
        stack_close(fd, &e);
        return -1;
    }
    return fd;
}

// TCP_INFO, with tcpi_rcv_wnd (newer than this system's header) read from
// just after tcpi_snd_wnd when the kernel gives it.
struct KernelInfo {
    uint32_t in_flight = 0;   // unacknowledged bytes (segments x MSS)
    uint32_t peer_window = 0;  // what the peer advertises
    uint32_t own_window = 0;   // what this socket advertises
    uint32_t retransmits = 0;
};

KernelInfo kernel_info(int fd) {
    alignas(8) unsigned char raw[512] = {};
    socklen_t length = sizeof raw;
    KernelInfo k;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, raw, &length) != 0) return k;
    tcp_info info{};
    std::memcpy(&info, raw, std::min<size_t>(length, sizeof info));
    k.in_flight = info.tcpi_unacked * info.tcpi_snd_mss;
    k.peer_window = info.tcpi_snd_wnd;
    k.retransmits = info.tcpi_total_retrans;
    size_t at = offsetof(tcp_info, tcpi_snd_wnd) + 4;
    if (length >= at + 4) std::memcpy(&k.own_window, raw + at, 4);
    return k;
}

// Samples a kernel socket's TCP_INFO while a run is on.
class Sampler {
public:
    explicit Sampler(int fd) : fd_(fd), thread_([this] {
        while (!stop_.load()) {
            KernelInfo k = kernel_info(fd_);
            {
                std::lock_guard<std::mutex> g(lock_);
                most_.in_flight = std::max(most_.in_flight, k.in_flight);
                most_.peer_window = std::max(most_.peer_window, k.peer_window);
                most_.own_window = std::max(most_.own_window, k.own_window);
                most_.retransmits = k.retransmits;
            }
            std::this_thread::sleep_for(2ms);
        }
    }) {}
    ~Sampler() { finish(); }
    KernelInfo finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> g(lock_);
        return most_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    KernelInfo most_;
    std::thread thread_;
};

// With --trace: the stack connection's windows over a run (congestion,
// bandwidth, peer's, slow-start threshold), to see which one limits it.
class StackTracer {
public:
    StackTracer(int fd, bool on) : fd_(fd) {
        if (!on) return;
        thread_ = std::thread([this] {
            Clock::time_point start = Clock::now();
            while (!stop_.load()) {
                std::this_thread::sleep_for(250ms);
                call_context c = process_context();
                open_file* file = nullptr;
                if (socket_from_descriptor(c.process->table, fd_, &file) != 0) return;
                uint8_t info[236] = {};
                socket_option_request r{0, 6, 32, info, sizeof info, &c};
                tcp_socket_options(static_cast<Kstn::System::Net::socket*>(file->data), &r);
                file_release(file, &c);
                uint32_t ssthresh, cwnd, rwnd, swnd, bwnd;
                std::memcpy(&ssthresh, info + 76, 4);
                std::memcpy(&cwnd, info + 80, 4);
                std::memcpy(&rwnd, info + 96, 4);
                std::memcpy(&swnd, info + 100, 4);
                std::memcpy(&bwnd, info + 104, 4);
                char line[160];
                std::snprintf(line, sizeof line, "    t=%.2f cwnd=%u bwnd=%u snd_wnd=%u ssthresh=%u rcv_wnd=%u",
                              std::chrono::duration<double>(Clock::now() - start).count(), cwnd, bwnd, swnd,
                              ssthresh, rwnd);
                note(line);
            }
        });
    }
    ~StackTracer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One side of a transfer: send or receive over a kernel or stack descriptor.
struct Endpoint {
    std::function<long(const char*, size_t)> send;  // bytes sent, <= 0 on error
    std::function<long(char*, size_t)> receive;     // bytes, 0 at end, < 0 on error
    std::function<void()> finish_sending;           // half-close
    std::function<void()> abort;                    // wakes a stuck side
};

Endpoint kernel_endpoint(int fd) {
    return {[fd](const char* p, size_t n) { return static_cast<long>(::send(fd, p, n, MSG_NOSIGNAL)); },
            [fd](char* p, size_t n) { return static_cast<long>(::recv(fd, p, n, 0)); },
            [fd] { ::shutdown(fd, SHUT_WR); }, [fd] { ::shutdown(fd, SHUT_RDWR); }};
}

Endpoint stack_endpoint(int fd) {
    return {[fd](const char* p, size_t n) {
                int e = 0;
                return static_cast<long>(stack_sendto(fd, p, static_cast<int>(n), 0, nullptr, 0, &e));
            },
            [fd](char* p, size_t n) {
                call_context c = process_context();
                recvfrom_args args{fd, p, static_cast<int>(n), 0, nullptr, nullptr};
                if (stack_recvfrom(&c, &args) != 0) return -1L;
                return static_cast<long>(c.result);
            },
            [fd] {
                int e;
                stack_shutdown(fd, 1, &e);
            },
            [fd] {
                int e;
                stack_shutdown(fd, 2, &e);
            }};
}

struct Transfer {
    uint64_t sent = 0;
    uint64_t received = 0;
    double seconds = 0;  // from the first write to the last byte received
    bool stuck = false;  // ended by the watchdog
    double steady = 0;   // bytes per second over the second half, past the start-up
    double rate() const { return seconds > 0 ? received / seconds : 0; }
};

Transfer transfer(const Endpoint& from, const Endpoint& to, const Options& o) {
    Transfer t;
    std::vector<char> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    Clock::time_point start = Clock::now();
    Clock::time_point stop_sending = start + std::chrono::seconds(o.seconds);
    Clock::time_point last_byte = start;
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_until(g, stop_sending + 60s, [&] { return done.load(); })) {
            t.stuck = true;
            from.abort();
            to.abort();
        }
    });
    std::thread sender([&] {
        while (Clock::now() < stop_sending && t.sent < o.bytes) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), o.bytes - t.sent));
            long r = from.send(data.data(), n);
            if (r <= 0) return;
            t.sent += static_cast<uint64_t>(r);
        }
        from.finish_sending();
    });
    std::vector<char> buffer(65536);
    Clock::time_point half = start + std::chrono::seconds(o.seconds) / 2, half_seen{};
    uint64_t half_bytes = 0;
    for (;;) {
        long r = to.receive(buffer.data(), buffer.size());
        if (r <= 0) break;
        last_byte = Clock::now();
        if (half_seen == Clock::time_point{} && last_byte >= half) {
            half_seen = last_byte;
            half_bytes = t.received;
        }
        t.received += static_cast<uint64_t>(r);
    }
    sender.join();
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    t.seconds = std::chrono::duration<double>(last_byte - start).count();
    double second_half = std::chrono::duration<double>(last_byte - half_seen).count();
    if (half_seen != Clock::time_point{} && second_half > 0) t.steady = (t.received - half_bytes) / second_half;
    return t;
}

struct Case {
    int rtt_ms;
    double loss;
};

qx::impair::Settings stage_settings(const Case& c, uint64_t seed) {
    qx::impair::Settings s;
    s.seed = seed;
    s.delay = std::chrono::microseconds(c.rtt_ms * 1000 / 2);
    s.drop_probability = c.loss;
    return s;
}

// The stack's loss recovery during a run: fast retransmits, and its
// retransmission time-outs by cause.
class RecoveryTally {
public:
    RecoveryTally() { tcp_set_recovery_observer(&RecoveryTally::observe, this); }
    ~RecoveryTally() { tcp_set_recovery_observer(nullptr, nullptr); }
    RecoveryTally(const RecoveryTally&) = delete;
    RecoveryTally& operator=(const RecoveryTally&) = delete;

    struct Counts {
        uint32_t fast_retransmits = 0;
        uint32_t timeouts = 0;
        uint32_t undone = 0;
        uint32_t by_cause[8] = {};
        std::string causes() const {
            std::string out;
            for (int c = 0; c < 8; ++c) {
                if (!by_cause[c]) continue;
                if (!out.empty()) out += ", ";
                out += std::to_string(by_cause[c]) + " " + tcp_timeout_cause_name(static_cast<tcp_timeout_cause>(c));
            }
            return out.empty() ? "–" : out;
        }
    };
    // What was seen since the last call.
    Counts take() {
        std::lock_guard<std::mutex> g(lock_);
        return std::exchange(counts_, Counts{});
    }

private:
    static void observe(const tcp_recovery_record& r, void* context) {
        auto* self = static_cast<RecoveryTally*>(context);
        std::lock_guard<std::mutex> g(self->lock_);
        Counts& c = self->counts_;
        switch (r.event) {
        case tcp_recovery_event::fast_retransmit: c.fast_retransmits += 1; break;
        case tcp_recovery_event::timeout:
            c.timeouts += 1;
            if (static_cast<unsigned>(r.cause) < 8) c.by_cause[static_cast<unsigned>(r.cause)] += 1;
            break;
        case tcp_recovery_event::undo: c.undone += 1; break;
        }
    }
    std::mutex lock_;
    Counts counts_;
};

struct Row {
    std::string what;
    Transfer t;
    KernelInfo kernel;  // of the kernel sender (or receiver, for stack -> kernel)
    uint32_t link_drops = 0;
    uint32_t retransmits = 0;  // by the sender
    RecoveryTally::Counts stack;  // the stack's loss recovery (as sender)
};

// A kernel listener on every address of the family (only the TUN device
// reaches A), IPv6-only for AF_INET6.
Fd kernel_listener(const Options& o, int family = AF_INET) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that accepted sockets inherit them and the
    // window scale is chosen for them.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &o.kernel_sndbuf, sizeof o.kernel_sndbuf);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &o.kernel_rcvbuf, sizeof o.kernel_rcvbuf);
    sockaddr_storage k{};
    socklen_t length = sizeof(sockaddr_in);
    k.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&k), length) != 0 || ::listen(fd.get(), 8) != 0)
        fail("kernel listener");
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_storage k{};
    socklen_t kl = sizeof k;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&k), &kl);
    return ntohs(k.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&k)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&k)->sin_port);
}

Fd accept_with_timeout(int listener, int seconds) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

std::string human_rate(double bytes_per_second) {
    char b[64];
    std::snprintf(b, sizeof b, "%.0f KB/s (%.1f Mbit/s)", bytes_per_second / 1000, bytes_per_second * 8 / 1e6);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    auto list = [](const char* text, auto convert) {
        std::vector<decltype(convert(""))> out;
        std::stringstream ss(text);
        std::string item;
        while (std::getline(ss, item, ',')) out.push_back(convert(item.c_str()));
        return out;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--seconds") o.seconds = std::atoi(value());
        else if (a == "--bytes") o.bytes = std::strtoull(value(), nullptr, 10);
        else if (a == "--seed") o.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--rtt") o.rtts = list(value(), [](const char* s) { return std::atoi(s); });
        else if (a == "--loss") o.losses = list(value(), [](const char* s) { return std::atof(s) / 100.0; });
        else if (a == "--kernel-sndbuf") o.kernel_sndbuf = std::atoi(value());
        else if (a == "--kernel-rcvbuf") o.kernel_rcvbuf = std::atoi(value());
        else if (a == "--trace") o.trace = true;
        else if (a == "--pcap") o.pcap = value();
        else if (a == "--ipv6") o.ipv6 = true;
        else
            usage_error("unknown argument " + a);
    }
    if (o.seconds <= 0 || o.bytes == 0) fail("--seconds and --bytes must be positive");
    if (::geteuid() != 0) fail("needs root (network namespaces and TUN devices)");
    ::signal(SIGPIPE, SIG_IGN);

    if (::unshare(CLONE_NEWNET) != 0) fail(std::string("unshare: ") + std::strerror(errno));
    if (o.ipv6) {
        // No router discovery on the tunnel; the addresses need no
        // duplicate detection.
        set_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
        set_sysctl("/proc/sys/net/ipv6/conf/default/accept_ra", "0");
        set_sysctl("/proc/sys/net/ipv6/conf/default/router_solicitations", "0");
    }
    Fd tun = open_tun(tun_a, kernel_address, stack_address);
    tune_kernel_tcp();
    int runs = static_cast<int>(o.rtts.size() * o.losses.size()) * 3;
    if (first_run_host + runs > 250) fail("too many cases");
    for (int i = 0; i < runs; ++i)
        run(std::string("ip addr add ") + run_network + std::to_string(first_run_host + i) + "/32 dev " + tun_a);
    if (o.ipv6) {
        for (int i = 0; i < runs; ++i)
            run(std::string("ip -6 addr add ") + run_network6 + std::to_string(first_run_host + i) + "/128 dev " +
                tun_a + " nodad");
        run(std::string("ip -6 route add 2001:db8:1::/64 dev ") + tun_a);
    }
    int next_host = first_run_host;
    int next_host6 = first_run_host;
    NamespaceB b;

    qx::tools::start_stack_or_exit("tcp_bench", 0);
    RecoveryTally tally;
    PcapFile capture(o.pcap);
    PcapFile wire(o.pcap.empty() ? o.pcap : o.pcap + ".kernel");
    auto link = std::make_unique<StackLink>(tun.get(), &capture, &wire);
    tunnel_publish_client(std::make_shared<qx::impair::stack_port>(
        [l = link.get()](std::span<const uint8_t> p) { l->from_stack(p); }));
    socket_address_ipv4 address = make_socket_address_ipv4(inet_addr(stack_address));
    if (stack_set_tunnel_address(&address, 16, 1) != 0) fail("cannot install the stack's address");
    if (o.ipv6) {
        uint8_t address6[28] = {28, 23};
        ::inet_pton(AF_INET6, stack_address6, address6 + 8);
        if (stack_set_tunnel_address(address6, 28, 0) != 0) fail("cannot install the stack's IPv6 address");
    }

    Fd listener = kernel_listener(o);
    uint16_t port = port_of(listener.get());
    Fd listener6 = o.ipv6 ? kernel_listener(o, AF_INET6) : Fd();
    uint16_t port6 = o.ipv6 ? port_of(listener6.get()) : 0;
    {
        Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
        ::setsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &o.kernel_sndbuf, sizeof o.kernel_sndbuf);
        ::setsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &o.kernel_rcvbuf, sizeof o.kernel_rcvbuf);
        int snd = 0, rcv = 0;
        socklen_t l = sizeof snd;
        ::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &snd, &l);
        ::getsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &rcv, &l);
        note("kernel socket buffers: SO_SNDBUF " + std::to_string(o.kernel_sndbuf) + " -> " + std::to_string(snd) +
             ", SO_RCVBUF " + std::to_string(o.kernel_rcvbuf) + " -> " + std::to_string(rcv));
    }

    std::vector<Case> cases;
    for (int rtt : o.rtts)
        for (double loss : o.losses) cases.push_back({rtt, loss});

    struct Result {
        Case c;
        Row rows[3];
        Row rows6[2];  // the stack's two transfers over IPv6 (with --ipv6)
    };
    std::vector<Result> results;
    uint64_t case_seed = o.seed;
    for (const Case& c : cases) {
        Result result{c, {}, {}};
        qx::impair::Settings toward_stack = stage_settings(c, case_seed);  // A -> the stack or B
        qx::impair::Settings toward_kernel = stage_settings(c, case_seed + 1);
        case_seed += 2;
        char label[64];
        std::snprintf(label, sizeof label, "RTT %d ms, loss %g%%", c.rtt_ms, c.loss * 100);

        // The stack's two runs (and over IPv6 two more). Each connection is
        // made afresh so that no run inherits another's congestion state.
        for (int run_index = 0; run_index < (o.ipv6 ? 4 : 2); ++run_index) {
            const int direction = run_index % 2;
            const bool over_ipv6 = run_index >= 2;
            Row& row = over_ipv6 ? result.rows6[direction] : result.rows[direction];
            row.what = direction == 0 ? "kernel → stack" : "stack → kernel";
            note(std::string(label) + ": " + row.what + (over_ipv6 ? " (IPv6)" : ""));
            link->attach(toward_stack, toward_kernel);
            StackFd s(over_ipv6 ? stack_connect_to_kernel(run_network6 + std::to_string(next_host6++), port6)
                                : stack_connect_to_kernel(run_network + std::to_string(next_host++), port));
            if (s.get() < 0) fail("the stack could not connect");
            Fd k = accept_with_timeout(over_ipv6 ? listener6.get() : listener.get(), 10);
            if (k.get() < 0) fail("the kernel did not accept");
            tally.take();
            uint32_t rexmit_before = tcpstat.retransmitted_packets.load();
            Sampler sampler(k.get());
            StackTracer tracer(s.get(), o.trace);
            if (direction == 0) row.t = transfer(kernel_endpoint(k.get()), stack_endpoint(s.get()), o);
            else
                row.t = transfer(stack_endpoint(s.get()), kernel_endpoint(k.get()), o);
            row.kernel = sampler.finish();
            qx::impair::Counters down = link->down_counters(), up = link->up_counters();
            row.link_drops = static_cast<uint32_t>(down.dropped + up.dropped + down.overflowed + up.overflowed);
            if (direction == 0) row.retransmits = row.kernel.retransmits;
            else {
                row.retransmits = tcpstat.retransmitted_packets.load() - rexmit_before;
                row.stack = tally.take();
            }
            // Let both closes finish on a clean link before the next run.
            link->attach(qx::impair::Settings{}, qx::impair::Settings{});
            k.reset();
            s.reset();
            std::this_thread::sleep_for(300ms);
            link->detach();
        }

        // Kernel to kernel through the relay joining the two devices.
        {
            Row& row = result.rows[2];
            row.what = "kernel → kernel";
            note(std::string(label) + ": " + row.what);
            auto relay = std::make_unique<qx::impair::Relay>(tun.get(), b.tun(), toward_stack, toward_kernel);
            Fd client(b.socket_in());
            ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &o.kernel_sndbuf, sizeof o.kernel_sndbuf);
            ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &o.kernel_rcvbuf, sizeof o.kernel_rcvbuf);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = inet_addr((run_network + std::to_string(next_host++)).c_str());
            if (::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                fail(std::string("kernel connect: ") + std::strerror(errno));
            Fd k = accept_with_timeout(listener.get(), 10);
            if (k.get() < 0) fail("the kernel did not accept");
            // B sends, as the stack does in "stack -> kernel".
            Sampler sender(client.get());
            Sampler receiver(k.get());
            row.t = transfer(kernel_endpoint(client.get()), kernel_endpoint(k.get()), o);
            row.kernel = sender.finish();
            row.kernel.own_window = receiver.finish().own_window;
            row.retransmits = row.kernel.retransmits;
            row.link_drops = static_cast<uint32_t>(relay->a_to_b().counters().dropped +
                                                    relay->b_to_a().counters().dropped);
            client.reset();
            k.reset();
            std::this_thread::sleep_for(300ms);
            relay.reset();
        }
        for (const Row& r : result.rows)
            note("  " + r.what + ": " + human_rate(r.t.rate()) + ", " + std::to_string(r.t.received) + " bytes in " +
                 std::to_string(r.t.seconds) + " s" + (r.t.stuck ? " (STUCK)" : ""));
        if (o.ipv6)
            for (const Row& r : result.rows6)
                note("  " + r.what + " (IPv6): " + human_rate(r.t.rate()) + ", " + std::to_string(r.t.received) +
                     " bytes in " + std::to_string(r.t.seconds) + " s" + (r.t.stuck ? " (STUCK)" : ""));
        results.push_back(result);
    }

    // The table.
    utsname u{};
    ::uname(&u);
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("Run %s on %s (Linux %s, %u cores); %d s per transfer (or %llu bytes), seed %llu.\n\n", date,
                u.machine, u.release, std::thread::hardware_concurrency(), o.seconds,
                static_cast<unsigned long long>(o.bytes), static_cast<unsigned long long>(o.seed));
    std::printf("Kernel: SACK off (net.ipv4.tcp_sack=0), metrics cache off, in both namespaces. Its buffers pinned "
                "with SO_SNDBUF %d and SO_RCVBUF %d before connect/listen; Linux doubles them (holds %d and %d) and "
                "keeps part for its own overhead, so what counts is what it used: the largest bytes in flight as "
                "sender and the largest window advertised as receiver, from TCP_INFO, in the windows column. The "
                "stack: send buffer 32768 rounded up to a multiple of the MSS (%u), receive buffer 65536.\n\n",
                o.kernel_sndbuf, o.kernel_rcvbuf, 2 * o.kernel_sndbuf, 2 * o.kernel_rcvbuf,
                (32768 + stack_mss - 1) / stack_mss * stack_mss);
    std::printf("| RTT | loss | direction | throughput | second half | vs kernel → kernel | windows (send / receive) "
                "| window rate | of window rate (whole / second half) | sender retransmits | link drops | stack recovery "
                "(as sender) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const uint32_t stack_send_window = (32768 + stack_mss - 1) / stack_mss * stack_mss;
    const uint32_t stack_receive_window = 65536;
    for (const Result& r : results) {
        double reference = r.rows[2].t.rate();
        for (int i = 0; i < 3; ++i) {
            const Row& row = r.rows[i];
            // The windows of this run: the stack's own, the kernel's as
            // measured (largest in flight as sender, largest advertised as
            // receiver). What they allow is the smaller over the RTT.
            uint32_t send = i == 1 ? stack_send_window : row.kernel.in_flight;
            uint32_t receive = i == 0 ? stack_receive_window : row.kernel.own_window;
            std::string limit = "–", share = "–";
            if (r.c.rtt_ms > 0 && send > 0 && receive > 0) {
                double allowed = std::min(send, receive) / (r.c.rtt_ms / 1000.0);
                char text[64];
                std::snprintf(text, sizeof text, "%.0f KB/s", allowed / 1000);
                limit = text;
                std::snprintf(text, sizeof text, "%.0f%% / %.0f%%", 100 * row.t.rate() / allowed,
                              100 * row.t.steady / allowed);
                share = text;
            }
            char ratio[32] = "–";
            if (i < 2 && reference > 0) std::snprintf(ratio, sizeof ratio, "%.2f", row.t.rate() / reference);
            char rate[64], steady[64];
            std::snprintf(rate, sizeof rate, "%.0f KB/s%s", row.t.rate() / 1000,
                          row.t.stuck ? " (stuck)" : (row.t.received != row.t.sent ? " (short)" : ""));
            std::snprintf(steady, sizeof steady, "%.0f KB/s", row.t.steady / 1000);
            std::string recovery = "–";
            if (i == 1) {
                recovery = std::to_string(row.stack.fast_retransmits) + " fast retransmits, " +
                           std::to_string(row.stack.timeouts) + " time-outs";
                if (row.stack.timeouts) recovery += " (" + row.stack.causes() + ")";
                if (row.stack.undone) recovery += ", " + std::to_string(row.stack.undone) + " undone";
            }
            std::printf("| %d ms | %g%% | %s | %s | %s | %s | %u / %u | %s | %s | %u | %u | %s |\n", r.c.rtt_ms,
                        r.c.loss * 100, row.what.c_str(), rate, steady, ratio, send, receive, limit.c_str(),
                        share.c_str(), row.retransmits, row.link_drops, recovery.c_str());
        }
    }
    if (o.ipv6) {
        // The same transfers over IPv6: 20 more header bytes a segment (MSS
        // 1440 less the timestamp option: 1428 against 1448).
        std::printf("\nOver IPv6 (the stack at %s, the kernel at %s10 and on), against the IPv4 runs of the same "
                    "case:\n\n",
                    stack_address6, run_network6);
        std::printf("| RTT | loss | direction | IPv6 throughput | second half | IPv4 throughput | IPv6 / IPv4 "
                    "(whole / second half) | sender retransmits | link drops |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        for (const Result& r : results) {
            for (int i = 0; i < 2; ++i) {
                const Row& v6 = r.rows6[i];
                const Row& v4 = r.rows[i];
                char rate[64], steady[64], rate4[64], ratio[64] = "–";
                std::snprintf(rate, sizeof rate, "%.0f KB/s%s", v6.t.rate() / 1000,
                              v6.t.stuck ? " (stuck)" : (v6.t.received != v6.t.sent ? " (short)" : ""));
                std::snprintf(steady, sizeof steady, "%.0f KB/s", v6.t.steady / 1000);
                std::snprintf(rate4, sizeof rate4, "%.0f KB/s", v4.t.rate() / 1000);
                if (v4.t.rate() > 0 && v4.t.steady > 0)
                    std::snprintf(ratio, sizeof ratio, "%.2f / %.2f", v6.t.rate() / v4.t.rate(),
                                  v6.t.steady / v4.t.steady);
                std::printf("| %d ms | %g%% | %s | %s | %s | %s | %s | %u | %u |\n", r.c.rtt_ms, r.c.loss * 100,
                            v6.what.c_str(), rate, steady, rate4, ratio, v6.retransmits, v6.link_drops);
            }
        }
    }
    // The stack's threads are not made to end; leave without unwinding them,
    // once what is written (the table, the captures) is out.
    std::fflush(nullptr);
    std::_Exit(0);
}
