// The vocabulary of the TCP state-machine tests: a scripted socket behind
// one endpoint, a wire that records every segment TCP sends, and
// inject(segment) / expect_sent(segment) written with designated
// initialisers. Time is the stack's virtual clock; timers fire when a test
// advances it. Every case ends with the pools back at their baseline.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/route/route.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_user_requests.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/option_kinds.h"

namespace tcp_test {

using namespace Kstn::System::Net;

// A segment as written in a test. Unset optional fields are not compared
// by expect_sent and not sent by inject.
struct seg {
    tcp_seq seq = 0;
    tcp_seq ack = 0;
    uint8_t flags = 0;
    // When unset, inject sends 65535 and expect_sent skips the comparison.
    std::optional<uint16_t> window{};
    std::string data{};
    std::optional<uint16_t> mss{};
    std::optional<uint8_t> scale{};
    // Timestamps are sent only when ts_value is set, and ts_echo then defaults to 0. expect_sent
    // never compares ts_value, because that value comes from the stack's clock.
    std::optional<uint32_t> ts_value{};
    std::optional<uint32_t> ts_echo{};
    uint16_t urgent = 0;  // sent with URG in flags
};

// A segment TCP sent.
struct sent {
    // The virtual clock's tick count when capture saw the segment.
    uint32_t at;
    tcp_seq seq, ack;
    uint8_t flags;
    uint16_t window;
    std::string data;
    tcp_options options;
    bool has_options;
    // The TCP option bytes exactly as sent, cut out of the first 60 bytes of the packet by
    // capture.
    std::string raw_options;
    uint16_t urgent = 0;
    // Read from the raw bytes because the parsed options do not report SACK-permitted.
    bool sack_permitted() const { return carries_option(raw_options, tcp_option::sack_permitted); }
};

// The socket side: buffers as strings.
struct scripted_socket {
    std::string send;  // unacknowledged and unsent bytes
    std::string received;
    uint32_t send_high_water = tcp_send_space;
    uint32_t receive_high_water = tcp_receive_space;
    // mss_buffers hands TCP pointers to the high-water and limit fields, so TCP's MSS code can
    // change them in place.
    uint32_t send_limit = 8 * tcp_send_space, receive_limit = 8 * tcp_receive_space;
    uint32_t send_low = 2048, receive_low = 1;
    // Each flag is set only by its callback in scripted_ops, and a test reads them afterwards.
    bool connected = false, disconnected = false, cant_receive = false, detached = false;
    bool keepalive = false, descriptor = true;
    int error = 0;
    // Urgent data: kept in line or not; the out-of-band mark (bytes before
    // the urgent byte) and the at-mark state as the socket layer keeps them.
    bool oob_inline = false;
    uint32_t oob_mark = 0;
    bool at_mark = false;
};

inline scripted_socket* so_of(void* s) { return static_cast<scripted_socket*>(s); }

// The callback table TCP calls through ep_.socket, and every entry reads or changes the
// scripted_socket behind that pointer.
inline const tcp_socket_ops scripted_ops = {
    .send_bytes = [](void* s) { return static_cast<uint32_t>(so_of(s)->send.size()); },
    .send_high_water = [](void* s) { return so_of(s)->send_high_water; },
    .send_copy = [](void* s, uint32_t off, uint32_t len) -> mbuf* {
        auto* so = so_of(s);
        // It returns null for an empty request or one that runs past the buffered bytes. Otherwise
        // it builds an mbuf over the bytes at the offset, and the send buffer stays unchanged
        // until send_drop.
        if (off + len > so->send.size() || len == 0) return nullptr;
        return mbuf_from_buffer(so->send.data() + off, static_cast<int>(len), 0, nullptr);
    },
    .send_drop = [](void* s, uint32_t n) { so_of(s)->send.erase(0, n); },
    .receive_space = [](void* s) { return static_cast<long>(so_of(s)->receive_high_water) - static_cast<long>(so_of(s)->received.size()); },
    .receive_high_water = [](void* s) { return so_of(s)->receive_high_water; },
    .receive_bytes = [](void* s) { return static_cast<uint32_t>(so_of(s)->received.size()); },
    .receive_append = [](void* s, mbuf* m) {
        // The chain's bytes are appended in order, and the chain is then freed, so the callback
        // owns what TCP hands it.
        for (mbuf* p = m; p; p = p->next) so_of(s)->received.append(reinterpret_cast<char*>(p->data), p->length);
        mbuf_free_chain(m);
    },
    .can_receive = [](void* s) { return !so_of(s)->cant_receive; },
    .cant_receive_more = [](void* s) { so_of(s)->cant_receive = true; },
    .connected = [](void* s) { so_of(s)->connected = true; },
    .disconnected = [](void* s) { so_of(s)->disconnected = true; },
    .set_error = [](void* s, int e) { so_of(s)->error = e; },
    .keepalive = [](void* s) { return so_of(s)->keepalive; },
    .has_descriptor = [](void* s) { return so_of(s)->descriptor; },
    .detached = [](void* s) { so_of(s)->detached = true; },
    .mss_buffers = [](void* s, tcp_mss_buffer* snd, tcp_mss_buffer* rcv) {
        auto* so = so_of(s);
        *snd = {nullptr, &so->send_high_water, &so->send_limit, nullptr};
        *rcv = {nullptr, &so->receive_high_water, &so->receive_limit, nullptr};
    },
    .oob_inline = [](void* s) { return so_of(s)->oob_inline; },
    .set_oob_mark = [](void* s, uint32_t ahead) {
        auto* so = so_of(s);
        // The mark counts bytes before the urgent byte. For example, 2 bytes already received and
        // ahead 1 give mark 2, and nothing received with ahead 1 gives mark 0, which means at the
        // mark.
        so->oob_mark = static_cast<uint32_t>(so->received.size()) + ahead - 1;
        so->at_mark = so->oob_mark == 0;
    },
    .receive_flush = [](void* s) { so_of(s)->received.clear(); },
};

// A global is used because capture is a plain function with no fixture pointer. SetUp points it at
// the current case's deque and TearDown clears it.
inline std::deque<sent>* wire = nullptr;

inline int capture(mbuf* packet) {
    uint8_t head[60];
    // At most 60 bytes are copied, enough for a 20-byte IP header and a TCP header with full
    // options.
    int n = std::min(60, mbuf_chain_length(packet));
    mbuf_copy_data(packet, 0, n, head);
    // The TCP data-offset nibble sits at byte 32, which is 20 for the IP header plus 12. Fewer
    // than 40 bytes means no full header, so 20 is assumed.
    int hl = n >= 40 ? (head[32] >> 4) * 4 : 20;
    // The option length is the TCP header length less 20, bounded by what was copied. For example,
    // hl 32 with n 60 gives min(32, 40) - 20 = 12 bytes starting at byte 40.
    std::string raw(reinterpret_cast<char*>(head) + 40, static_cast<size_t>(std::max(0, std::min(hl, n - 20) - 20)));
    ipv4_header ip;
    std::memcpy(&ip, head, sizeof ip);
    tcp_segment s;
    // The whole packet is parsed and checksum-checked as if received, with a 20-byte IP header
    // taken as given.
    if (!tcp_parse_ipv4_segment(packet, ipv4_delivery(ip, 20, mbuf_chain_length(packet) - 20), &s)) {
        ADD_FAILURE() << "TCP sent a segment with a bad checksum or header";
        return 0;
    }
    sent out{stack_ticks(), s.seq, s.ack, s.flags, s.window, {}, s.options, s.has_options, raw, s.urgent};
    // The payload chain is flattened into a string and then freed, because the parsed segment's
    // data belongs to this function.
    for (mbuf* p = s.data; p; p = p->next) out.data.append(reinterpret_cast<char*>(p->data), p->length);
    mbuf_free_chain(s.data);
    wire->push_back(std::move(out));
    // Returning 0 reports the send as done to TCP.
    return 0;
}

// The tunnel interface's output frees every packet and returns an error, so nothing leaves through
// routing. TCP's own segments reach the test only through capture.
inline int refuse_output(net_interface*, mbuf* m, socket_address*, rtentry*) {
    mbuf_free_chain(m);
    return 50;
}

class TcpFixture : public testing::Test {
protected:
    // This runs once per suite, bringing up the kernel layer, the tunnel interface, routing, the
    // virtual clock and the control-block tables in that order.
    static void SetUpTestSuite() {
        kern_test::kernel_up();
        create_tunnel_interface(0, refuse_output);
        route_init();
        stack_clock_use_virtual();
        tcp_control_blocks_init();
    }
    // Both TCP output and syncache output are sent to capture. Pools and control blocks are
    // counted before the case, so TearDown can require that everything returns to these values.
    void SetUp() override {
        wire = &wire_;
        tcp_set_output_routine(capture);
        syncache_set_output([](mbuf* m, mbuf*) { return capture(m); });
        baseline_ = kern_test::pool_snapshot::take();
        blocks_ = tcp_control_block_count();
        stack_mutex_init(&ep_.lock);
        ep_.key = tcp_key_ipv4(inet_addr("198.19.0.1"), htons(peer_port), inet_addr("198.18.0.2"), htons(local_port));
        ep_.ops = &scripted_ops;
        ep_.socket = &so_;
    }
    // The connection is closed under the list lock and then the block lock, the same order inject
    // and locked use.
    void TearDown() override {
        {
            stack_lock_guard list(&tcp_list_lock);
            stack_lock_guard block(&ep_.lock);
            if (ep_.tp) tcp_close(ep_.tp);
        }
        // Time-wait records end after 2 MSL.
        for (int i = 0; i < 130 && tcp_time_wait_count() > 0; ++i) {
            timer_service_advance(hz / 2);
            tcp_slow_timer();
        }
        timer_service_settle();
        EXPECT_EQ(tcp_control_block_count(), blocks_);
        EXPECT_EQ(tcp_time_wait_count(), 0);
        EXPECT_EQ(syncache_entry_count(), 0);
        EXPECT_EQ(tcp_reass_global_count(), 0);
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_);
        tcp_set_output_routine(nullptr);
        syncache_set_output(nullptr);
        wire = nullptr;
        stack_mutex_destroy(&ep_.lock);
    }

    tcpcb* tp() { return ep_.tp; }

    // The segment is built from seg with only the options that are set, and both locks are taken.
    // It goes to the time-wait record, the control block, or the reset answer when neither exists.
    void inject(const seg& in) {
        tcp_segment s{};
        s.key = ep_.key;
        s.seq = in.seq;
        s.ack = in.ack;
        s.flags = in.flags;
        s.window = in.window.value_or(65535);
        s.urgent = in.urgent;
        if (in.mss) {
            s.options.present |= TOF_MSS;
            s.options.mss = *in.mss;
        }
        if (in.scale) {
            s.options.present |= TOF_SCALE;
            s.options.scale = *in.scale;
        }
        if (in.ts_value) {
            s.options.present |= TOF_TIMESTAMP;
            s.options.timestamp_value = *in.ts_value;
            s.options.timestamp_echo = in.ts_echo.value_or(0);
        }
        s.length = static_cast<int32_t>(in.data.size());
        // With no data there is no mbuf and the length stays 0.
        if (!in.data.empty()) s.data = mbuf_from_buffer(in.data.data(), s.length, 0, nullptr);
        stack_lock(&tcp_list_lock);
        stack_lock(&ep_.lock);
        // Each branch unlocks differently: the time-wait branch releases only the list lock here,
        // the control-block branch releases neither, and the no-connection branch releases both.
        if (ep_.tw) {
            tcp_time_wait_input(ep_.tw, s);
            stack_unlock(&tcp_list_lock);
        } else if (ep_.tp) {
            tcp_segment_arrives(ep_.tp, s);
        } else {
            mbuf_free_chain(s.data);
            tcp_reset_answer(s);
            stack_unlock(&ep_.lock);
            stack_unlock(&tcp_list_lock);
        }
    }

    // This pops the oldest captured segment. On an empty wire it records a failure and returns a
    // value-initialised sent, so the caller's checks fail instead of crashing.
    sent take() {
        if (wire_.empty()) {
            ADD_FAILURE() << "nothing was sent";
            return {};
        }
        sent s = wire_.front();
        wire_.pop_front();
        return s;
    }

    // The next segment sent matches; with only=true nothing else was sent.
    sent expect_sent(const seg& want, bool only = true) {
        // Sequence, acknowledgement, flags and data are always compared. Window, MSS, scale and
        // timestamp echo are compared only when the test set them.
        sent s = take();
        EXPECT_EQ(s.seq, want.seq);
        EXPECT_EQ(s.ack, want.ack);
        EXPECT_EQ(s.flags, want.flags) << "flags";
        if (want.window) {
            EXPECT_EQ(s.window, *want.window);
        }
        EXPECT_EQ(s.data, want.data);
        if (want.mss) {
            EXPECT_EQ(s.options.mss, *want.mss);
        }
        if (want.scale) {
            EXPECT_EQ(s.options.scale, *want.scale);
        }
        if (want.ts_echo) {
            EXPECT_EQ(s.options.timestamp_echo, *want.ts_echo);
        }
        if (only) {
            EXPECT_TRUE(wire_.empty()) << wire_.size() << " more segments were sent";
        }
        return s;
    }
    void expect_nothing_sent() { EXPECT_TRUE(wire_.empty()) << wire_.size() << " segments were sent"; }

    // Runs a user-level step under the locks.
    template <class F>
    void locked(F f) {
        // The list lock is taken before the block lock, matching inject and TearDown.
        stack_lock_guard list(&tcp_list_lock);
        stack_lock_guard block(&ep_.lock);
        f();
    }

    // This only moves the timer service. Unlike TearDown, it does not run tcp_slow_timer.
    void advance(uint64_t ticks) { timer_service_advance(ticks); }

    // A table's next row on the same endpoint: the connection (if any) is
    // closed, the wire and the socket start afresh.
    void next_case() {
        // The close happens under the locks before the socket is replaced, so TCP never sees a
        // stale socket.
        if (tp()) locked([&] { tcp_close(tp()); });
        wire_.clear();
        so_ = scripted_socket{};
        ep_.socket = &so_;
        // The endpoint is marked open again, so the next row can create a new control block on it.
        ep_.closed = false;
    }

    // An active open up to SYN-sent: returns the SYN.
    sent open_active() {
        locked([&] {
            tcpcb* t = tcp_new_control_block(&ep_);
            // A failed assertion here leaves only the lambda, so tcp_connect_start is skipped and
            // take then reports that nothing was sent.
            ASSERT_NE(t, nullptr);
            tcp_connect_start(t);
            tcp_output(t);
        });
        return take();
    }

    // The handshake completed against a peer offering MSS 1460, window
    // scale 7 and timestamps; leaves the ACK taken.
    void open_established(uint16_t peer_window = 65535) {
        sent syn = open_active();
        // The SYN's sequence becomes iss_, so the SYN-ACK below acknowledges iss_ + 1 and echoes
        // the SYN's timestamp.
        iss_ = syn.seq;
        inject({.seq = irs_, .ack = iss_ + 1, .flags = tcp_flag::syn | tcp_flag::ack, .window = peer_window,
                .mss = 1460, .scale = 7, .ts_value = 5000, .ts_echo = syn.options.timestamp_value});
        // This drops the ACK that completes the handshake.
        take();
        ASSERT_EQ(tp()->state, TCPS_ESTABLISHED);
    }

    static constexpr uint16_t peer_port = 40000;
    static constexpr uint16_t local_port = 50000;
    tcp_seq irs_ = 0xfffff000u;  // the peer's numbers wrap during the cases
    tcp_seq iss_ = 0;
    tcp_endpoint ep_{};
    scripted_socket so_;
    std::deque<sent> wire_;
    kern_test::pool_snapshot baseline_;
    int blocks_ = 0;
    // This ends a hung case after 60 s.
    kern_test::watchdog dog_{"tcp state-machine case", std::chrono::seconds(60)};
};

}  // namespace tcp_test
