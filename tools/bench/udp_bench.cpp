// udp_bench: UDP echo round trips of the stack's UDP against the Linux
// kernel's, in both families, through the same relay.
//
//   udp_bench [--rounds N] [--warmup N] [--sizes 64,512,1452,8000]
//             [--timeout-ms N] [--families 4,6]
//
// Needs root (network namespaces, TUN devices). The process moves into a
// network namespace of its own ("A", the clients' kernel), which reaches
// two echo servers, each through a TUN device of A's and one
// qx::impair::Stage without impairment each way, fed by a thread of its own:
//   the stack   at 198.18.0.2 and 2001:db8:1::2, in this process behind
//               qxudp0, with the two stages of a relay of its own;
//   a kernel    at 198.18.1.2 and 2001:db8:2::2, in a second namespace
//               ("B") behind TUN qxudp2 (A's side: qxudp1).
// A client on a connected socket sends one datagram at a time and waits for
// its echo: the round trip is from before send to after recv. The rounds
// take turns between the servers and the sizes, so that both servers see
// the same load of a shared machine. Every datagram carries its round's number; an echo of an
// earlier round (late after a time-out) is skipped, and a round without its
// echo within the time-out counts as lost.
//
// Prints a Markdown table on standard output; progress on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/socket/socket_address.h"
#include "platform/unique_fd.h"
#include "tools/bench/bench_setup.h"
#include "tools/impair/impair.h"
#include "tools/impair/relay.h"
#include "tools/impair/stack_port.h"
#include "tools/stackharness/stack_start.h"
#include "tools/tun/tun_device.h"

using namespace Kstn::System::Net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fd = platform::unique_fd;

namespace {

using qx::bench::fail;
using qx::bench::note;
using qx::bench::run;
using qx::bench::set_sysctl;

// One link of A's to an echo server: A's TUN device and the addresses.
struct LinkPlan {
    const char* tun;     // A's side
    const char* client;  // A's address on it
    const char* server;  // the echo server's
    const char* client6;
    const char* server6;
    const char* client_net6;  // the routes of each side to the other
    const char* server_net6;
};
constexpr LinkPlan stack_plan{.tun = "qxudp0",
                              .client = "198.19.0.1",
                              .server = "198.18.0.2",
                              .client6 = "2001:db8:ffff::1",
                              .server6 = "2001:db8:1::2",
                              .client_net6 = "2001:db8:ffff::/64",
                              .server_net6 = "2001:db8:1::/64"};
constexpr LinkPlan kernel_plan{.tun = "qxudp1",
                               .client = "198.19.1.1",
                               .server = "198.18.1.2",
                               .client6 = "2001:db8:fffe::1",
                               .server6 = "2001:db8:2::2",
                               .client_net6 = "2001:db8:fffe::/64",
                               .server_net6 = "2001:db8:2::/64"};
constexpr const char* tun_b = "qxudp2";
constexpr uint16_t echo_port = 7007;

struct Options {
    int rounds = 10000;
    int warmup = 200;
    int timeout_ms = 1000;
    std::vector<int> sizes{64, 512, 1452, 8000};
    std::vector<int> families{4, 6};
};

const char kUsage[] =
    "usage: udp_bench [--rounds N] [--warmup N] [--sizes N,N] [--timeout-ms N] [--families 4,6]\n"
    "UDP echo round trips, the stack's echo against a kernel's through the same relay (needs root).\n";

[[noreturn]] void usage_error(const std::string& why) { qx::bench::usage(why, kUsage); }

// IPv6 on the namespace's devices without router discovery; the caller's
// addresses get no duplicate detection (nodad).
void quiet_ipv6() {
    set_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
    set_sysctl("/proc/sys/net/ipv6/conf/default/accept_ra", "0");
    set_sysctl("/proc/sys/net/ipv6/conf/default/router_solicitations", "0");
}

// A TUN device in the calling thread's namespace with the IPv4 pair and an
// IPv6 address routed to the peer's network.
Fd open_link(const char* name, const char* local, const char* peer, const char* local6, const char* peer_net6) {
    std::string error;
    Fd fd = qx::tun::open_tun(name, local, peer, &error);
    if (!fd) fail(error);
    run(std::string("ip -6 addr add ") + local6 + "/128 dev " + name + " nodad");
    run(std::string("ip -6 route add ") + peer_net6 + " dev " + name);
    return fd;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Echoes every datagram a kernel socket receives to its sender.
void kernel_echo(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        (void)!::sendto(fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

Fd kernel_udp_socket(int family, uint16_t port) {
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_storage a{};
    socklen_t length;
    if (family == AF_INET) {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        length = sizeof *a4;
    } else {
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        length = sizeof *a6;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0)
        fail(std::string("bind: ") + std::strerror(errno));
    return fd;
}

// Namespace B: a kernel echo server of each family behind qxudp1, made by
// a thread of its own (sockets stay in the namespace they were made in).
class KernelServer {
public:
    KernelServer() {
        qx::bench::in_new_network_namespace([this] {
            quiet_ipv6();
            const LinkPlan& l = kernel_plan;
            tun_ = open_link(tun_b, l.server, l.client, l.server6, l.client_net6);
            socket4_ = kernel_udp_socket(AF_INET, echo_port);
            socket6_ = kernel_udp_socket(AF_INET6, echo_port);
        });
        std::thread(kernel_echo, socket4_.get()).detach();
        std::thread(kernel_echo, socket6_.get()).detach();
    }
    int tun() const { return tun_.get(); }

private:
    Fd tun_, socket4_, socket6_;
};

// The stack's end of its TUN device, built as a relay is: a reader of the
// device feeds one stage, whose delivery is the stack's input, and what the
// stack sends enters the other stage (its sending thread stands where a
// relay's second reader would), which writes it to the device. So the
// stack's echo is reached through as many hand-overs between threads as
// the kernel's.
class StackLink {
public:
    explicit StackLink(int tun)
        : tun_(tun),
          down_(qx::impair::Settings{},
                [](std::span<const uint8_t> p) { tunnel_receive(p.data(), static_cast<int>(p.size())); }),
          up_(qx::impair::Settings{}, [tun](std::span<const uint8_t> p) { (void)!::write(tun, p.data(), p.size()); }) {
        tunnel_publish_client(
            std::make_shared<qx::impair::stack_port>([this](std::span<const uint8_t> p) { up_.push(p); }));
        std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            for (;;) {
                const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
                if (n > 0)
                    down_.push(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
                else if (n < 0 && errno != EINTR)
                    return;
            }
        }).detach();
    }

private:
    int tun_;
    qx::impair::Stage down_;
    qx::impair::Stage up_;
};

// A stack socket address of either family: {length, family, port, ...}.
std::vector<uint8_t> stack_address(int family, const char* host, uint16_t port) {
    std::vector<uint8_t> a(family == 4 ? 16 : 28, 0);
    a[0] = static_cast<uint8_t>(a.size());
    a[1] = family == 4 ? 2 : 23;
    const uint16_t p = htons(port);
    std::memcpy(a.data() + 2, &p, 2);
    const int ok = family == 4 ? ::inet_pton(AF_INET, host, a.data() + 4) : ::inet_pton(AF_INET6, host, a.data() + 8);
    if (ok != 1) fail(std::string("bad address ") + host);
    return a;
}

// The stack's echo: blocking receives, each datagram sent back to its
// source.
void stack_echo(int family) {
    call_context c = process_context();
    socket_args args{family == 4 ? 2 : 23, 2, 17};
    if (stack_socket(&c, &args) != 0) fail("stack_socket");
    const int fd = static_cast<int>(c.result);
    std::vector<uint8_t> own = stack_address(family, family == 4 ? "0.0.0.0" : "::", echo_port);
    int error = 0;
    if (stack_bind(fd, own.data(), static_cast<int>(own.size()), &error) != 0)
        fail("stack bind: " + std::to_string(error));
    std::thread([fd] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            uint8_t from[28] = {};
            int from_length = sizeof from;
            call_context rc = process_context();
            recvfrom_args r{fd, buffer.data(), static_cast<int>(buffer.size()), 0, from, &from_length};
            if (stack_recvfrom(&rc, &r) != 0) continue;
            int e = 0;
            stack_sendto(fd, buffer.data(), static_cast<int>(rc.result), 0, from, from_length, &e);
        }
    }).detach();
}

struct Result {
    std::vector<double> micros;  // of the answered rounds
    int lost = 0;
    int wrong = 0;  // echoes whose bytes differed
    double percentile(double p) const {
        if (micros.empty()) return 0;
        std::vector<double> sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        size_t k = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(k, sorted.size() - 1)];
    }
};

// A client of A's kernel, connected to one echo server.
Fd client_socket(int family, const LinkPlan& plan) {
    const int af = family == 4 ? AF_INET : AF_INET6;
    Fd fd(::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("client socket");
    sockaddr_storage to{};
    socklen_t length;
    if (family == 4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(echo_port);
        ::inet_pton(AF_INET, plan.server, &a->sin_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(echo_port);
        ::inet_pton(AF_INET6, plan.server6, &a->sin6_addr);
        length = sizeof *a;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0)
        fail(std::string("client connect: ") + std::strerror(errno));
    return fd;
}

// One round trip of `out` (its first 8 bytes: the round's tag); counted in
// *result unless it is a warm-up round.
void round_trip(int fd, std::vector<uint8_t>& out, uint64_t tag, bool counted, int timeout_ms, Result* result) {
    static thread_local std::vector<uint8_t> in(65536);
    std::memcpy(out.data(), &tag, sizeof tag);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    if (::send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
        // An ICMP error from an earlier round may fail one send; the round
        // counts as lost.
        if (counted) ++result->lost;
        return;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left < 0 || ::poll(&p, 1, static_cast<int>(left) + 1) <= 0) break;
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        uint64_t got = 0;
        if (n >= 8) std::memcpy(&got, in.data(), sizeof got);
        if (got != tag) continue;  // late echo of an earlier round
        const auto end = Clock::now();
        if (counted) {
            if (static_cast<size_t>(n) != out.size() || std::memcmp(in.data(), out.data(), out.size()) != 0)
                ++result->wrong;
            result->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        return;
    }
    if (counted) ++result->lost;
}

std::vector<int> int_list(const char* text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--rounds")
            o.rounds = std::atoi(value());
        else if (a == "--warmup")
            o.warmup = std::atoi(value());
        else if (a == "--timeout-ms")
            o.timeout_ms = std::atoi(value());
        else if (a == "--sizes")
            o.sizes = int_list(value());
        else if (a == "--families")
            o.families = int_list(value());
        else
            usage_error("unknown argument " + a);
    }
    if (o.rounds <= 0 || o.warmup < 0 || o.timeout_ms <= 0) usage_error("--rounds and --timeout-ms must be positive");
    for (int s : o.sizes)
        if (s < 8 || s > 65000) usage_error("sizes run from 8 to 65000 bytes");
    for (int f : o.families)
        if (f != 4 && f != 6) usage_error("families are 4 and 6");
    if (::geteuid() != 0) fail("needs root (network namespaces and TUN devices)");

    if (::unshare(CLONE_NEWNET) != 0) fail(std::string("unshare: ") + std::strerror(errno));
    quiet_ipv6();
    const LinkPlan& s = stack_plan;
    const LinkPlan& k = kernel_plan;
    Fd stack_tun = open_link(s.tun, s.client, s.server, s.client6, s.server_net6);
    Fd kernel_tun = open_link(k.tun, k.client, k.server, k.client6, k.server_net6);
    KernelServer kernel;

    qx::tools::start_stack_or_exit("udp_bench", 0);
    StackLink link(stack_tun.get());
    std::vector<uint8_t> address = stack_address(4, s.server, 0);
    if (stack_set_tunnel_address(address.data(), 16, 1) != 0) fail("cannot install the stack's address");
    std::vector<uint8_t> address6 = stack_address(6, s.server6, 0);
    if (stack_set_tunnel_address(address6.data(), 28, 0) != 0) fail("cannot install the stack's IPv6 address");
    stack_echo(4);
    stack_echo(6);

    struct Row {
        int family, size;
        Result stack, kernel;
    };
    qx::impair::Relay to_kernel(kernel_tun.get(), kernel.tun(), qx::impair::Settings{}, qx::impair::Settings{});
    std::vector<Row> rows;
    const std::string load_before = load_average();
    for (int family : o.families) {
        note("IPv" + std::to_string(family));
        Fd stack_client = client_socket(family, s);
        Fd kernel_client = client_socket(family, k);
        const size_t first = rows.size();
        std::vector<std::vector<uint8_t>> payloads;
        for (int size : o.sizes) {
            Row row{family, size, {}, {}};
            row.stack.micros.reserve(static_cast<size_t>(o.rounds));
            row.kernel.micros.reserve(static_cast<size_t>(o.rounds));
            rows.push_back(std::move(row));
            std::vector<uint8_t> out(static_cast<size_t>(size));
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + size);
            payloads.push_back(std::move(out));
        }
        // Sizes and servers take turns round by round, so that a spell of
        // load on the shared machine falls on all of them alike.
        for (int round = -o.warmup; round < o.rounds; ++round) {
            for (size_t i = 0; i < payloads.size(); ++i) {
                Row& row = rows[first + i];
                const uint64_t tag = (static_cast<uint64_t>(row.size) << 32) + static_cast<uint64_t>(round + o.warmup);
                round_trip(stack_client.get(), payloads[i], tag, round >= 0, o.timeout_ms, &row.stack);
                round_trip(kernel_client.get(), payloads[i], tag, round >= 0, o.timeout_ms, &row.kernel);
            }
        }
        for (size_t i = first; i < rows.size(); ++i)
            note("  " + std::to_string(rows[i].size) + " bytes: medians stack " +
                 std::to_string(rows[i].stack.percentile(0.5)) + " us, kernel " +
                 std::to_string(rows[i].kernel.percentile(0.5)) + " us; lost " + std::to_string(rows[i].stack.lost) +
                 " / " + std::to_string(rows[i].kernel.lost));
    }
    const std::string load_after = load_average();

    utsname u{};
    ::uname(&u);
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf(
        "Run %s on %s (Linux %s, %u cores); %d round trips per row after %d warm-up ones, time-out %d ms; "
        "load average %s before, %s after.\n\n",
        date, u.machine, u.release, std::thread::hardware_concurrency(), o.rounds, o.warmup, o.timeout_ms,
        load_before.c_str(), load_after.c_str());
    std::printf(
        "| family | bytes | stack median | kernel median | stack / kernel | stack p90 / p99 | kernel p90 / p99 "
        "| stack lost | kernel lost | wrong echoes (stack / kernel) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        const double sm = r.stack.percentile(0.5), km = r.kernel.percentile(0.5);
        char ratio[32] = "–";
        if (km > 0) std::snprintf(ratio, sizeof ratio, "%.2f", sm / km);
        std::printf("| IPv%d | %d | %.0f µs | %.0f µs | %s | %.0f / %.0f µs | %.0f / %.0f µs | %d | %d | %d / %d |\n",
                    r.family, r.size, sm, km, ratio, r.stack.percentile(0.9), r.stack.percentile(0.99),
                    r.kernel.percentile(0.9), r.kernel.percentile(0.99), r.stack.lost, r.kernel.lost, r.stack.wrong,
                    r.kernel.wrong);
    }
    // The stack's threads and the echo threads are not made to end.
    std::fflush(nullptr);
    std::_Exit(0);
}
