// qx_stackharness: the stack alone behind a TUN device or a packet socket,
// or, in hub mode, behind a TAP device.
//
//   qx_stackharness (--tun NAME | --tap NAME | --fd N) --address ADDRESS
//                   [--address ADDRESS] [--hardware-address XX:XX:XX:XX:XX:XX]
//                   [--time-limit S] [--frames N] [--virtual-clock]
//
// ADDRESS is an IPv4 or an IPv6 literal; one of each family may be given
// (IPv6 addresses get prefix length 64). With --virtual-clock protocol
// time moves only on "advance".
//
// Installs the session addresses, moves packets between the link and the
// stack, reports link loss when the link reaches end of file, and ends at
// the time limit (default 60 s), on SIGTERM/SIGINT or on "quit". With --tap
// the stack runs in hub mode (Ethernet frames) and the test-only hub hook
// completes tun0 with the hardware address (default 02:51:58:00:00:02).
// Commands on standard input, one a line:
//   stats            one line "stats key=value ..." (IPv4, ICMP, IPv6, ICMPv6,
//                    TCP, buffers)
//   drain            drops incomplete reassembly queues (both families)
//   address ADDRESS  installs a new session address (a reconnect)
//   advance MS       runs the virtual clock forward (--virtual-clock)
//   lost             reports the session lost, as at end of file
//   quit             ends
//   listen, connect, send, abort: TCP (tcp_commands.h)
//   udp, raw, dgram: UDP and raw sockets (datagram_commands.h)
// Lines it prints: "ready", "lost", "address ok|failed", "stats ...", and
// the TCP commands' answers.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/hub_test_hook.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/zone.h"
#include "tools/stackharness/datagram_commands.h"
#include "tools/stackharness/frame_pool.h"
#include "tools/stackharness/stack_start.h"
#include "tools/stackharness/stats_line.h"
#include "tools/stackharness/tcp_commands.h"
#include "tools/tun/tun_device.h"

namespace {

using namespace Kstn::System::Net;

// Serializes say across threads: the command thread, the session-lost callback and the TCP threads
// that keep a copy of say all print through it, so lines never interleave.
std::mutex output_lock;
// Set by "quit" or by main when it ends; the receiver reads it to tell a read error at shutdown
// from a lost link.
std::atomic<bool> quit{false};

// Prints one whole line and flushes at once, so a test reading the pipe sees each answer as soon
// as it is made.
void say(const std::string& line) {
    std::lock_guard<std::mutex> g(output_lock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char kUsage[] =
    "usage: qx_stackharness (--tun NAME | --tap NAME | --fd N) --address ADDRESS [--address ADDRESS]\n"
    "                       [--hardware-address XX:XX:XX:XX:XX:XX] [--time-limit S] [--frames N]\n"
    "                       [--virtual-clock]\n"
    "Runs the stack alone on a TUN device or a packet descriptor, or in hub mode on a TAP device,\n"
    "with TCP commands on stdin.\n";

// Exit status 2 marks a bad command line; failures to open the link or start the stack use 1.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "qx_stackharness: %s\n%s", why, kUsage);
    std::exit(2);
}

// Exits when the device cannot be attached. The descriptor is released from its owner and never
// closed, since the receiver and the sender use it until the process exits.
int open_tun(const std::string& name, bool tap) {
    std::string error;
    platform::unique_fd fd = qx::tun::attach_tun(name, &error, tap);
    if (!fd) {
        std::fprintf(stderr, "qx_stackharness: %s\n", error.c_str());
        std::exit(1);
    }
    return fd.release();  // kept until the process ends
}

// Tries the text as IPv4 first, then as IPv6; the length argument is 16 with the IPv4 socket
// address and 28 with the IPv6 one. Returns false for text of neither family or when the stack
// refuses the address.
bool install(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) {
        socket_address_ipv4 address = make_socket_address_ipv4(a.s_addr);
        return stack_set_tunnel_address(&address, 16, 1) == 0;
    }
    // inet_pton fills only the address bytes, so the other fields keep what
    // make_socket_address_ipv6 gave them.
    socket_address_ipv6 address6 = make_socket_address_ipv6(ipv6_address{});
    if (::inet_pton(AF_INET6, text.c_str(), address6.address.bytes) != 1) return false;
    return stack_set_tunnel_address(&address6, 28, 1) == 0;
}

// Builds the answer to "stats": each add appends " key=value" in a fixed order, and the TCP and
// datagram modules append their own items, so a test can find every counter by key.
std::string statistics_line() {
    std::string s = "stats";
    auto add = [&s](const char* key, uint64_t value) { stackharness::addStat(s, key, value); };
    add("ip_total", ipstat.total);
    add("ip_bad_checksum", ipstat.bad_checksum);
    add("ip_too_short", ipstat.too_short);
    add("ip_too_small", ipstat.too_small);
    add("ip_bad_header_length", ipstat.bad_header_length);
    add("ip_bad_length", ipstat.bad_length);
    add("ip_fragments", ipstat.fragments_received);
    add("ip_fragments_dropped", ipstat.fragments_dropped);
    add("ip_fragments_timed_out", ipstat.fragments_timed_out);
    add("ip_cannot_forward", ipstat.cannot_forward);
    add("ip_unknown_protocol", ipstat.unknown_protocol);
    add("ip_delivered", ipstat.delivered);
    add("ip_locally_sent", ipstat.locally_sent);
    add("ip_output_dropped", ipstat.output_dropped);
    add("ip_reassembled", ipstat.reassembled);
    add("ip_fragmented", ipstat.fragmented);
    add("ip_output_fragments", ipstat.output_fragments);
    add("ip_cannot_fragment", ipstat.cannot_fragment);
    add("ip_bad_options", ipstat.bad_options);
    add("ip_bad_version", ipstat.bad_version);
    add("ip_too_long", ipstat.too_long);
    add("ip_bad_address", ipstat.bad_address);
    add("icmp_errors", icmpstat.errors);
    add("icmp_old_icmp", icmpstat.old_icmp);
    add("icmp_bad_code", icmpstat.bad_code);
    add("icmp_too_short", icmpstat.too_short);
    add("icmp_bad_checksum", icmpstat.bad_checksum);
    add("icmp_bad_length", icmpstat.bad_length);
    add("icmp_replies", icmpstat.replies);
    add("icmp_broadcast_echo", icmpstat.broadcast_echo);
    add("icmp_broadcast_timestamp", icmpstat.broadcast_timestamp);
    add("icmp_bad_return_address", icmpstat.bad_return_address);
    add("icmp_no_route", icmpstat.no_route);
    add("icmp_redirects_ignored", icmpstat.redirects_ignored);
    add("icmp_rate_limited", icmpstat.rate_limited);
    // Of the per-type histograms, only these types are reported, indexed by the stack's ICMP type
    // constants.
    add("icmp_in_echo", icmpstat.input_histogram[icmp_type::echo]);
    add("icmp_out_echo_reply", icmpstat.output_histogram[icmp_type::echo_reply]);
    add("icmp_out_unreach", icmpstat.output_histogram[icmp_type::unreachable]);
    add("icmp_out_paramprob", icmpstat.output_histogram[icmp_type::parameter_problem]);
    add("ip6_total", ip6stat.total);
    add("ip6_too_short", ip6stat.too_short);
    add("ip6_too_small", ip6stat.too_small);
    add("ip6_bad_version", ip6stat.bad_version);
    add("ip6_bad_scope", ip6stat.bad_scope);
    add("ip6_bad_options", ip6stat.bad_options);
    add("ip6_delivered", ip6stat.delivered);
    add("ip6_no_transport", ip6stat.no_transport);
    add("ip6_no_interface_data", ip6stat.no_interface_data);
    add("ip6_too_many_headers", ip6stat.too_many_headers);
    add("ip6_extension_too_long", ip6stat.extension_too_long);
    add("ip6_fragments", ip6stat.fragments);
    add("ip6_fragments_dropped", ip6stat.fragments_dropped);
    add("ip6_fragments_timed_out", ip6stat.fragments_timed_out);
    add("ip6_fragment_overflow", ip6stat.fragment_overflow);
    add("ip6_reassembled", ip6stat.reassembled);
    add("ip6_locally_sent", ip6stat.locally_sent);
    add("ip6_fragmented", ip6stat.fragmented);
    add("ip6_fragments_created", ip6stat.fragments_created);
    add("ip6_output_dropped", ip6stat.output_dropped);
    add("icmp6_errors", icmp6stat.errors);
    add("icmp6_errors_for_packet", icmp6stat.errors_for_packet);
    add("icmp6_rate_limited", icmp6stat.rate_limited);
    add("icmp6_bad_code", icmp6stat.bad_code);
    add("icmp6_too_short", icmp6stat.too_short);
    add("icmp6_bad_checksum", icmp6stat.bad_checksum);
    add("icmp6_reflected", icmp6stat.reflected);
    add("icmp6_path_mtu_changes", icmp6stat.path_mtu_changes);
    add("icmp6_in_echo", icmp6stat.received[icmpv6_type::echo_request]);
    add("icmp6_out_echo_reply", icmp6stat.sent[icmpv6_type::echo_reply]);
    add("icmp6_out_unreach", icmp6stat.sent[icmpv6_type::unreachable]);
    add("icmp6_out_time_exceeded", icmp6stat.sent[icmpv6_type::time_exceeded]);
    add("icmp6_out_paramprob", icmp6stat.sent[icmpv6_type::parameter_problem]);
    // These values come from calls into the stack at the moment the line is built, not from a
    // counter block.
    add("reassembly6_queues", static_cast<uint64_t>(ipv6_reassembly_queue_count()));
    add("reassembly6_clusters", static_cast<uint64_t>(ipv6_reassembly_cluster_count()));
    add("mbufs", mbstat.mbufs_in_use);
    add("clusters", mbstat.clusters_in_use);
    add("reassembly_queues", static_cast<uint64_t>(ipv4_reassembly_queue_count()));
    add("reassembly_buffers", static_cast<uint64_t>(ipv4_reassembly_buffer_count()));
    // The tunnel glue's counters are returned by value into t, so its items all come from one
    // snapshot.
    tunnel_glue_statistics t = tunnel_statistics();
    add("frames_in", t.frames_in);
    add("frames_out", t.frames_out);
    add("frames_dropped", t.frames_dropped);
    add("no_frame", t.no_frame);
    add("too_long", t.too_long);
    add("ipv6_frames", t.ipv6_frames);
    add("ether_in", etherstat.frames_in);
    add("ether_out", etherstat.frames_out);
    add("ether_bad", etherstat.bad_frames);
    add("ether_unknown_type", etherstat.unknown_type);
    add("arp_requests_sent", arpstat.requests_sent);
    add("arp_replies_sent", arpstat.replies_sent);
    add("arp_requests_received", arpstat.requests_received);
    add("arp_replies_received", arpstat.replies_received);
    add("arp_entries", static_cast<uint64_t>(arp_entry_count()));
    s += stackharness::tcpStatistics();
    s += stackharness::datagramStatistics();
    return s;
}

// Registered as the stack's session-lost callback in main; its line is the harness's report of the
// loss.
void on_session_lost(void*) { say("lost"); }

// Hands each read from the link to the stack, one read per packet or frame; the 65536-byte buffer
// is reused for every read.
void receiver(int link) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[65536]);
    for (;;) {
        ssize_t n = ::read(link, buffer.get(), 65536);
        if (n < 0 && errno == EINTR) continue;
        // After quit, a read error ends the thread without reporting a lost session.
        if (n < 0 && quit.load()) return;
        if (n <= 0) {
            // End of file (or a dead link) ends the session.
            tunnel_session_lost();
            return;
        }
        // n is at most 65536 here, so the cast to int cannot overflow.
        tunnel_receive(buffer.get(), static_cast<int>(n));
    }
}

// Reads commands until "quit" or the end of standard input; end of input ends only this thread,
// and the harness keeps running until the time limit or a signal.
void commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stats") {
            say(statistics_line());
        } else if (line == "drain") {
            ipv4_drain();
            ipv6_drain();
            say("drained");
        } else if (line.rfind("advance ", 0) == 0) {
            if (!stack_clock_is_virtual()) {
                say("advance refused: no virtual clock");
            } else {
                timer_service_advance(std::strtoull(line.c_str() + 8, nullptr, 10));
                say("advanced");
            }
        } else if (line.rfind("address ", 0) == 0) {
            // substr(8) drops "address "; the new address goes through the same install as the
            // ones given at startup.
            say(install(line.substr(8)) ? "address ok" : "address failed");
        } else if (line == "lost") {
            // This command gives no answer of its own.
            tunnel_session_lost();
        } else if (line == "quit") {
            // main's wait loop sees this within one 100 ms slice; no further lines are read.
            quit.store(true);
            return;
        } else if (stackharness::tcpCommand(line, say)) {
        } else if (stackharness::datagramCommand(line, say)) {
        } else if (!line.empty()) {
            // Any line no handler claims gets an answer, so a test never waits for nothing; blank
            // lines get none.
            say("unknown command");
        }
    }
}

}  // namespace

// Parses and checks the arguments, opens the link, starts the stack, publishes the frame pool and
// installs the addresses, then waits for quit, a stop signal or the time limit and tears down.
int main(int argc, char** argv) {
    std::string tun, tap, hardware = "02:51:58:00:00:02";
    std::vector<std::string> addresses;
    bool virtual_clock = false;
    int fd = -1;
    int time_limit = 60;
    size_t frames = 256;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i past it; an option at the end of the
        // command line exits with usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--tun") tun = value();
        else if (a == "--tap") tap = value();
        else if (a == "--hardware-address") hardware = value();
        else if (a == "--fd") fd = std::atoi(value().c_str());
        else if (a == "--address") addresses.push_back(value());
        else if (a == "--virtual-clock") virtual_clock = true;
        else if (a == "--time-limit") time_limit = std::atoi(value().c_str());
        else if (a == "--frames") frames = static_cast<size_t>(std::atol(value().c_str()));
        else usage(("unknown argument " + a).c_str());
    }
    // Counts the link options given: exactly one of a TUN name, a TAP name or a descriptor is
    // accepted.
    if ((tun.empty() ? 0 : 1) + (tap.empty() ? 0 : 1) + (fd < 0 ? 0 : 1) != 1)
        usage("give one of --tun, --tap and --fd");
    // One or two addresses are accepted; each is installed after the stack starts.
    if (addresses.empty() || addresses.size() > 2) usage("give --address once or twice (once per family)");
    const bool hub = !tap.empty();
    uint8_t hardware_address[6];
    // Each %hhx field fills one byte; fewer than six matches is rejected, and the value is checked
    // in every mode, not only with --tap.
    if (std::sscanf(hardware.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &hardware_address[0], &hardware_address[1],
                    &hardware_address[2], &hardware_address[3], &hardware_address[4], &hardware_address[5]) != 6)
        usage("bad --hardware-address");
    // A limit of zero or less would end the wait loop at once, and an empty pool would leave
    // try_alloc_frame nothing to lend.
    if (time_limit <= 0 || frames == 0) usage("bad --time-limit or --frames");
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored so a write to a closed peer returns an error. SIGTERM and SIGINT are
    // blocked before any thread starts, so every thread inherits the mask and the signals stay
    // pending for sigtimedwait in main instead of ending the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // A descriptor given with --fd is used as it is; otherwise the named device is attached, as
    // TAP in hub mode.
    int link = fd >= 0 ? fd : open_tun(hub ? tap : tun, hub);
    // Chosen before the stack starts; "advance" later checks stack_clock_is_virtual and refuses
    // without it.
    if (virtual_clock) stack_clock_use_virtual();
    // Exits with status 1 when the stack fails to start; the second argument selects hub mode.
    qx::tools::start_stack_or_exit("qx_stackharness", hub ? 1 : 0);
    // The stack holds the pool through tunnel_publish_client; main keeps its own reference so it
    // can stop the sender after unpublishing.
    auto pool = std::make_shared<stackharness::FramePool>(link, frames);
    tunnel_publish_client(pool);
    tunnel_set_session_lost_callback(on_session_lost, nullptr);
    // Addresses are installed in the order given, only after the pool is published; any failure
    // ends the program with status 1.
    for (const std::string& address : addresses) {
        if (!install(address)) {
            std::fprintf(stderr, "qx_stackharness: cannot install address %s\n", address.c_str());
            return 1;
        }
    }
    // Runs after the addresses are installed and completes tun0 with the parsed hardware address;
    // a nonzero result is its error.
    if (hub) {
        if (int error = hub_enable_for_tests(hardware_address)) {
            std::fprintf(stderr, "qx_stackharness: hub hook failed: %d\n", error);
            return 1;
        }
    }
    // Both threads are detached because they may stay blocked in read and are never joined.
    std::thread(receiver, link).detach();
    std::thread(commands).detach();
    say("ready");

    // steady_clock keeps the time limit independent of wall-clock changes and of the protocol
    // clock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit);
    // Each sigtimedwait waits at most 100 ms, so quit and the deadline are checked about ten times
    // a second.
    timespec slice{0, 100 * 1000 * 1000};
    while (!quit.load() && std::chrono::steady_clock::now() < end) {
        // A positive result is a caught SIGTERM or SIGINT; a timeout returns -1 and the loop goes
        // on.
        if (sigtimedwait(&stop_signals, nullptr, &slice) > 0) break;
    }
    // Set again for a signal or the deadline, so from here on the receiver's read errors end it
    // silently.
    quit.store(true);
    // The datagram sockets and echo threads end while the stack still runs; then the stack loses
    // the pool, the sender drains and exits, and only then is the stack stopped.
    stackharness::datagramShutdown();
    tunnel_publish_client(nullptr);
    pool->stop();
    stack_stop(hub ? 1 : 0);
    // _Exit skips stdio's flush and every destructor, so stdout is flushed here first.
    std::fflush(stdout);
    // The receiver and command threads may be blocked in read; the process
    // ends without waiting for them.
    std::_Exit(0);
}
