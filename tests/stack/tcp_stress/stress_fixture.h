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

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/md5.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/kernel_peer.h"

namespace stress {

// The kernel peer's addresses, sockets and stack calls.
using namespace tcp_test;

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
        outbound_.stage = std::move(outbound);
        inbound_.stage = std::move(inbound);
    }
    void set_taps(tap_fn outbound, tap_fn inbound) {
        std::lock_guard<std::mutex> g(lock_);
        outbound_.tap = outbound ? std::make_shared<tap_fn>(std::move(outbound)) : nullptr;
        inbound_.tap = inbound ? std::make_shared<tap_fn>(std::move(inbound)) : nullptr;
    }
    void clear() {
        set_stages(nullptr, nullptr);
        set_taps(nullptr, nullptr);
    }

    // Where each direction's packets go at the end of the link (for stages
    // that deliver on their own).
    const deliver_fn& deliver_to_kernel() const { return outbound_.deliver; }
    const deliver_fn& deliver_to_stack() const { return inbound_.deliver; }
    // Writes crafted packets into the stack as if the kernel had sent them
    // (no tap, no stage).
    static void inject(packet_view p) { net::tunnel_receive(p.data(), static_cast<int>(p.size())); }

private:
    // One direction of the link: its tap and stage (guarded by lock_), and
    // where its packets end.
    struct direction {
        std::shared_ptr<link_stage> stage;
        std::shared_ptr<tap_fn> tap;
        deliver_fn deliver;
    };

    harness() {
        outbound_.deliver = [this](packet_view p) { (void)!::write(tun_fd_, p.data(), p.size()); };
        inbound_.deliver = inject;
        skip_reason_ = start_stack_behind_tun(
            "qxstress0", "txqueuelen 10000", &tun_fd_, [this](packet_view p) { pass(outbound_, p); },
            [this](packet_view p) { pass(inbound_, p); });
    }

    // A packet on its way: what the stack sends on the sender's thread,
    // what the kernel sends on the TUN reader's.
    void pass(direction& d, packet_view v) {
        std::shared_ptr<link_stage> stage;
        std::shared_ptr<tap_fn> tap;
        {
            std::lock_guard<std::mutex> g(lock_);
            stage = d.stage;
            tap = d.tap;
        }
        if (tap) (*tap)(v);
        if (stage) {
            stage->push(v, d.deliver);
        } else {
            d.deliver(v);
        }
    }

    std::string skip_reason_;
    int tun_fd_ = -1;
    std::mutex lock_;
    direction outbound_, inbound_;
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

// ---------------------------------------------------------------- cases

// The frame of a stress case: it skips with the reason when the harness
// cannot run, and ends with a message should it hang past its bound.
class stress_case : public testing::Test {
protected:
    stress_case(const char* what, std::chrono::seconds limit) : what_(what), limit_(limit) {}
    void SetUp() override {
        if (!h.skip_reason().empty()) GTEST_SKIP() << h.skip_reason();
        dog_.emplace(what_, limit_);
    }
    void TearDown() override { dog_.reset(); }

    harness& h = harness::get();

private:
    const char* what_;
    std::chrono::seconds limit_;
    std::optional<kern_test::watchdog> dog_;
};

// Polls `done` every `poll` until it holds (true) or `limit` has passed.
template <typename F>
bool wait_for(F&& done, std::chrono::milliseconds limit,
              std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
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

// A connection from the stack to the kernel, and the stack's local port
// (host order). False when a step fails or the connection has no control
// block.
inline bool stack_to_kernel(connection* out, uint16_t* local_port, int kernel_receive_buffer = 0) {
    return stack_to_kernel(out, kernel_receive_buffer) &&
           with_tcpcb(out->stack.get(),
                      [&](const net::tcpcb& tp) { *local_port = ntohs(tp.endpoint->key.local_port); });
}

// ---------------------------------------------------------------- data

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

// Sends `total` bytes of the pattern in chunks of `chunk_size` through
// send_all(view) -> bool; the digest of what was sent. False when a send
// fails.
template <typename SendAll>
bool send_stream(uint32_t seed, uint64_t total, size_t chunk_size, digest* sent, SendAll&& send_all) {
    pattern p(seed);
    std::vector<char> chunk(chunk_size);
    uint64_t done = 0;
    while (done < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - done));
        p.fill(chunk.data(), n);
        sent->add(chunk.data(), n);
        if (!send_all(std::string_view(chunk.data(), n))) return false;
        done += n;
    }
    return true;
}

// Receives up to `total` bytes through receive(buffer, size) -> bytes, 0
// at end of stream, < 0 on an error (fewer at end of stream).
template <typename Receive>
uint64_t receive_stream(uint64_t total, digest* got, Receive&& receive) {
    std::vector<char> buffer(65536);
    while (got->bytes.load() < total) {
        long n = receive(buffer.data(), buffer.size());
        if (n <= 0) break;
        got->add(buffer.data(), static_cast<size_t>(n));
    }
    return got->bytes.load();
}

inline bool stack_send_stream(int fd, uint32_t seed, uint64_t total, digest* sent) {
    return send_stream(seed, total, 32768, sent, [fd](std::string_view v) { return stack_send_all(fd, v); });
}
inline uint64_t stack_receive_stream(int fd, uint64_t total, digest* got) {
    return receive_stream(total, got, [fd](char* b, size_t n) { return stack_receive(fd, b, n); });
}
inline bool kernel_send_stream(int fd, uint32_t seed, uint64_t total, digest* sent) {
    return send_stream(seed, total, 65536, sent, [fd](std::string_view v) { return kernel_send_all(fd, v); });
}
inline uint64_t kernel_receive_stream(int fd, uint64_t total, digest* got) {
    return receive_stream(total, got, [fd](char* b, size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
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
