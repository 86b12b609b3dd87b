// The SYN cache on the virtual clock, with SYN-ACKs captured from its
// output: options as sent, the retransmission schedule, completion from
// the entry and from a cookie after eviction, listeners that close or
// whose record is reused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/route/route.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_syncookie.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/tcp/option_kinds.h"

using namespace Kstn::System::Net;

namespace {

// One captured packet and the tick it left at. The accessors assume a 20-byte IPv4 header with no
// options, so the TCP header starts at offset 20 and its options at offset 40.
struct sent_segment {
    uint32_t at;
    std::vector<uint8_t> bytes;  // IPv4 header + TCP segment
    // The returned reference points into bytes, so it is valid only as long as this segment lives.
    const tcp_header& th() const { return *reinterpret_cast<const tcp_header*>(bytes.data() + 20); }
    tcp_options options() const {
        tcp_options o;
        int hl = tcp_header_length(th());
        // The option area is the TCP header length minus its fixed 20 bytes. The SYN flag is
        // passed on because the parser keeps SYN-only options only when it is set.
        tcp_parse_options(bytes.data() + 40, hl - 20, (th().flags & tcp_flag::syn) != 0, &o);
        return o;
    }
    std::vector<uint8_t> option_bytes() const {
        // Raw option bytes, from offset 40 to the end of the TCP header, for byte-exact
        // comparison.
        return {bytes.begin() + 40, bytes.begin() + 20 + tcp_header_length(th())};
    }
};

// The output hook is a plain function with no context, so it reaches the current case's vector
// through this pointer. SetUp sets it and TearDown clears it.
std::vector<sent_segment>* wire = nullptr;

// Output hook installed by syncache_set_output. It copies the chain into a flat vector and frees
// the packet, which keeps the pool snapshot check in TearDown balanced. It stamps the copy with
// the virtual tick.
int capture(mbuf* packet, mbuf*) {
    std::vector<uint8_t> bytes(static_cast<size_t>(mbuf_chain_length(packet)));
    mbuf_copy_data(packet, 0, static_cast<int>(bytes.size()), bytes.data());
    mbuf_free_chain(packet);
    wire->push_back({stack_ticks(), std::move(bytes)});
    return 0;
}

// Ports of one bucket: the hash takes the ports as stored (network order),
// so only bits 1..7 of the port's low byte may differ.
uint16_t same_bucket_port(uint16_t base, int i) { return static_cast<uint16_t>(base + 2 * i); }

// Output routine for the tunnel interface. It returns a fixed nonzero code for every packet, so
// SYN-ACKs are observed only through capture.
int refuse_output(net_interface*, mbuf*, socket_address*, rtentry*) { return 50; }

class TcpSyncache : public testing::Test {
protected:
    // The virtual clock is selected before syncache_init. After that, cases move time only through
    // timer_service_advance.
    static void SetUpTestSuite() {
        kern_test::kernel_up();
        create_tunnel_interface(0, refuse_output);
        route_init();
        stack_clock_use_virtual();
        syncache_init();
    }
    void SetUp() override {
        wire = &sent_;
        syncache_set_output(capture);
        // The snapshot is taken per case, so TearDown can require that every buffer allocated
        // during the case was released.
        baseline_ = kern_test::pool_snapshot::take();
        // The eviction case bumps this generation to stand for the record being freed and reused.
        listener_.generation = 1;
        // The 65536 values match the 64 KiB buffer that gives the shift of 1 expected in the first
        // case.
        view_ = {&listener_, 65536, 65536, false, 64, 0};
    }
    void TearDown() override {
        // Both listeners are purged before the checks, so entries still waiting on timers do not
        // fail the count and pool comparisons.
        syncache_purge_listener(&listener_);
        syncache_purge_listener(&other_);
        EXPECT_EQ(syncache_entry_count(), 0);
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_);
        syncache_set_output(nullptr);
        wire = nullptr;
    }
    tcp_connection_key key(uint16_t port) {
        return tcp_key_ipv4(inet_addr("198.19.0.1"), htons(port), inet_addr("198.18.0.2"), htons(8080));
    }
    // A Linux SYN: MSS 1460, SACK-permitted, timestamps, window scale 7.
    tcp_options linux_syn(uint32_t tsval = 1000) {
        // Bytes 8 to 11 hold the timestamp value and are overwritten below with tsval.
        static const uint8_t bytes[] = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
        uint8_t copy[sizeof bytes];
        std::memcpy(copy, bytes, sizeof bytes);
        copy[8] = static_cast<uint8_t>(tsval >> 24);
        copy[9] = static_cast<uint8_t>(tsval >> 16);
        copy[10] = static_cast<uint8_t>(tsval >> 8);
        copy[11] = static_cast<uint8_t>(tsval);
        tcp_options o;
        // Parsed as a SYN, so the SYN-only options survive.
        tcp_parse_options(copy, sizeof copy, true, &o);
        return o;
    }
    tcp_options ack_options(uint32_t tsval, uint32_t tsecr) {
        // Value-initialised, so only the timestamp is present.
        tcp_options o{};
        o.present = TOF_TIMESTAMP;
        o.timestamp_value = tsval;
        o.timestamp_echo = tsecr;
        return o;
    }
    tcpcb listener_{};
    tcpcb other_{};
    syncache_listener_view view_{};
    std::vector<sent_segment> sent_;
    kern_test::pool_snapshot baseline_;
    kern_test::watchdog dog_{"syncache case", std::chrono::seconds(60)};
};

TEST_F(TcpSyncache, SynAckOptionsAsSent) {
    // 5000 is the peer's initial sequence number. A return of 1 means an entry was created and a
    // SYN-ACK sent, so the acknowledgement below is 5001.
    ASSERT_EQ(syncache_add(key(40000), linux_syn(1000), 5000, view_, nullptr), 1);
    ASSERT_EQ(sent_.size(), 1u);
    const auto& s = sent_[0];
    EXPECT_EQ(s.th().flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(be32_to_host(s.th().acknowledgement), 5001u);
    // The window field of a SYN-ACK is never scaled, so the 64 KiB buffer shows as the 16-bit
    // maximum.
    EXPECT_EQ(be16_to_host(s.th().window), 65535);
    // MSS 1460 from tun0's MTU, our shift 1 for a 64 KiB buffer, timestamps
    // echoing the SYN's, no SACK-permitted.
    auto ob = s.option_bytes();
    ASSERT_EQ(ob.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(ob.begin(), ob.begin() + 12),
              (std::vector<uint8_t>{2, 4, 5, 0xb4, 1, 3, 3, 1, 1, 1, 8, 10}));
    auto o = s.options();
    EXPECT_EQ(o.timestamp_echo, 1000u);
    // A cookie needs the peer's shift back from the ACK's echo, so it is stored in the low four
    // bits of our timestamp.
    EXPECT_EQ(o.timestamp_value & 0xf, 7u);  // the peer's shift, for a cookie
    // The low bits are fitted at or below the current tick, so the value never runs ahead of the
    // clock.
    EXPECT_TRUE(seq_leq(o.timestamp_value, stack_ticks()));
    EXPECT_FALSE(tcp_test::carries_option(std::string_view(reinterpret_cast<const char*>(ob.data()), ob.size()),
                                          tcp_option::sack_permitted));
    // The TCP checksum over the pseudo header verifies.
    uint32_t src, dst;
    std::memcpy(&src, s.bytes.data() + 12, 4);
    std::memcpy(&dst, s.bytes.data() + 16, 4);
    // The TCP protocol number 6 and the segment length share one 32-bit word, because the
    // one's-complement sum lets them be added together.
    int len = static_cast<int>(s.bytes.size()) - 20;
    uint32_t sum = internet_checksum_buffer(s.bytes.data() + 20, len) +
                   internet_checksum_pseudo_header(src, dst, htonl(static_cast<uint32_t>(len + 6)));
    // A segment whose checksum is correct sums to all ones.
    EXPECT_EQ(checksum_fold16(sum), 0xffff);
}

TEST_F(TcpSyncache, SynWithoutOptionsGetsOnlyMss) {
    tcp_options none{};
    ASSERT_EQ(syncache_add(key(40001), none, 7, view_, nullptr), 1);
    ASSERT_EQ(sent_.size(), 1u);
    // With nothing offered by the peer, MSS is the only option sent back.
    EXPECT_EQ(sent_[0].option_bytes(), (std::vector<uint8_t>{2, 4, 5, 0xb4}));
}

TEST_F(TcpSyncache, RetransmissionScheduleAndExpiry) {
    ASSERT_EQ(syncache_add(key(40002), linux_syn(), 100, view_, nullptr), 1);
    uint32_t start = stack_ticks();
    // Sixty seconds runs past the 45 s expiry.
    timer_service_advance(60 * hz);
    std::vector<uint32_t> at;
    for (const auto& s : sent_) at.push_back(s.at - start);
    // The gaps double, at 3000, 6000 and then 12000 ticks after the first send.
    EXPECT_EQ(at, (std::vector<uint32_t>{0, 3000, 9000, 21000}));
    // Every retransmission reuses the same initial send sequence.
    for (const auto& s : sent_) EXPECT_EQ(s.th().sequence, sent_[0].th().sequence);
    EXPECT_EQ(syncache_entry_count(), 0);  // dropped at 45 s
}

TEST_F(TcpSyncache, RetransmittedSynSameIsnAndTimerRestarts) {
    syncache_add(key(40003), linux_syn(), 100, view_, nullptr);
    timer_service_advance(2 * hz);
    // A duplicate SYN arrives at 2 s. It keeps the ISN, echoes the new tsval, and restarts the
    // retransmission timer, so the next SYN-ACK is due 3 s later, at 5 s.
    syncache_add(key(40003), linux_syn(2000), 100, view_, nullptr);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].th().sequence, sent_[0].th().sequence);
    EXPECT_EQ(sent_[1].options().timestamp_echo, 2000u);
    timer_service_advance(2 * hz);  // 4 s after the first, 2 s after the second
    EXPECT_EQ(sent_.size(), 2u);
    timer_service_advance(1 * hz + 1);
    EXPECT_EQ(sent_.size(), 3u);
    EXPECT_EQ(syncache_entry_count(), 1);
}

TEST_F(TcpSyncache, AckCompletesFromTheEntryOrIsRefused) {
    syncache_add(key(40004), linux_syn(), 100, view_, nullptr);
    tcp_seq iss = be32_to_host(sent_[0].th().sequence);
    tcp_options ack = ack_options(1001, sent_[0].options().timestamp_value);
    // The acknowledgement must be iss + 1. With iss + 5 the call returns null, and 101 is irs + 1.
    EXPECT_EQ(syncache_complete_handshake(key(40004), 101, iss + 5, ack, view_), nullptr);
    EXPECT_EQ(syncache_entry_count(), 1);  // a wrong ACK leaves the entry
    // On success the entry leaves the cache and passes to the caller, who releases it with
    // syncache_free.
    syncache* e = syncache_complete_handshake(key(40004), 101, iss + 1, ack, view_);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->initial_send_seq, iss);
    EXPECT_EQ(e->initial_receive_seq, 100u);
    EXPECT_EQ(e->flags & (SCF_WINSCALE | SCF_TIMESTAMP), SCF_WINSCALE | SCF_TIMESTAMP);
    EXPECT_EQ(e->peer_mss, 1460);
    EXPECT_EQ(syncache_entry_count(), 0);
    syncache_free(e);
}

TEST_F(TcpSyncache, CookieCompletesAfterEvictionWithOptionsHonoured) {
    // Thirty-one SYNs go into one bucket that holds 30, so the oldest, at port 0x1000, is evicted.
    for (int i = 0; i < 31; ++i) syncache_add(key(same_bucket_port(0x1000, i)), linux_syn(), 100, view_, nullptr);
    EXPECT_EQ(syncache_entry_count(), 30);
    // A nonzero recent_timestamp marks the eviction. Cookies are refused once that eviction is
    // more than 16 s old.
    EXPECT_NE(listener_.recent_timestamp, 0u);  // the listener learned of the eviction
    syncache_bucket* b;
    EXPECT_EQ(syncache_lookup(key(0x1000), &b), nullptr);
    const auto& first = sent_[0];
    tcp_seq iss = be32_to_host(first.th().sequence);
    timer_service_advance(1 * hz);
    // No entry remains, so completion goes through the SYN cookie. The ISN carries the MSS, and
    // the echoed timestamp carries the peer's shift.
    syncache* e = syncache_complete_handshake(key(0x1000), 101, iss + 1,
                                              ack_options(1234, first.options().timestamp_value), view_);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->initial_send_seq, iss);
    EXPECT_EQ(e->peer_mss, 1460);
    EXPECT_EQ(e->flags & (SCF_WINSCALE | SCF_TIMESTAMP), SCF_WINSCALE | SCF_TIMESTAMP);
    // The peer's shift 7 sits in the low nibble and our shift 1 at bit 4.
    EXPECT_EQ(e->scales, 7 | 1 << 4);
    EXPECT_EQ(e->recent_timestamp, 1234u);
    syncache_free(e);
    // A forged cookie is refused.
    EXPECT_EQ(syncache_complete_handshake(key(0x1000), 101, iss + 1 + 0x80, ack_options(1, 0), view_), nullptr);
    // While evicting, a SYN without timestamps is not offered window scaling.
    tcp_options scale_only{};
    scale_only.present = TOF_SCALE | TOF_MSS;
    scale_only.scale = 7;
    scale_only.mss = 1460;
    syncache_add(key(40100), scale_only, 100, view_, nullptr);
    // Only MSS is offered, because without timestamps the shift has nowhere to travel in a cookie.
    EXPECT_EQ(sent_.back().option_bytes(), (std::vector<uint8_t>{2, 4, 5, 0xb4}));
}

TEST_F(TcpSyncache, EvictionNeverWritesIntoAReusedListener) {
    // Exactly 30 entries fill the bucket without evicting any.
    for (int i = 0; i < 30; ++i) syncache_add(key(same_bucket_port(0x2000, i)), linux_syn(), 1, view_, nullptr);
    // The listener's record is freed and reused by another connection.
    listener_.generation += 1;
    // It is cleared so that any write made during the eviction below would show.
    listener_.recent_timestamp = 0;
    syncache_listener_view other_view{&other_, 65536, 65536, false, 64, 0};
    other_.generation = 7;
    // The 31st SYN comes from the other listener and evicts one of listener_'s stale entries.
    // Because the generations differ, the eviction must not touch listener_.
    syncache_add(key(same_bucket_port(0x2000, 30)), linux_syn(), 1, other_view, nullptr);
    EXPECT_EQ(listener_.recent_timestamp, 0u);  // untouched
    // The stale entries go at their next timer run, not with a SYN-ACK.
    size_t before = sent_.size();
    // Three seconds and one tick is the first retransmission point. Stale entries are dropped here
    // instead of retransmitting, leaving only other_'s entry.
    timer_service_advance(3 * hz + 1);
    EXPECT_EQ(sent_.size(), before + 1);  // only the new listener's entry
    EXPECT_EQ(syncache_entry_count(), 1);
}

TEST_F(TcpSyncache, ClosingListenerPurgesItsEntries) {
    syncache_add(key(40200), linux_syn(), 1, view_, nullptr);
    syncache_add(key(40201), linux_syn(), 1, view_, nullptr);
    // Purging removes the entries together with their timers, so no SYN-ACK follows in the next 10
    // s.
    syncache_purge_listener(&listener_);
    EXPECT_EQ(syncache_entry_count(), 0);
    timer_service_advance(10 * hz);
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(TcpSyncache, SecondUnreachableAfterThreeRetransmissionsDrops) {
    syncache_add(key(40300), linux_syn(), 1, view_, nullptr);
    tcp_seq iss = be32_to_host(sent_[0].th().sequence);
    // Before three retransmissions, matching unreachable reports leave the entry in place.
    syncache_unreachable(key(40300), iss);
    syncache_unreachable(key(40300), iss);
    EXPECT_EQ(syncache_entry_count(), 1);  // not yet retransmitted 3 times
    // Twenty-one seconds and one tick is just past the third retransmission.
    timer_service_advance(21 * hz + 1);
    syncache_unreachable(key(40300), iss + 1);  // wrong sequence: ignored
    EXPECT_EQ(syncache_entry_count(), 1);
    // Once three retransmissions have been sent, this matching report drops the entry.
    syncache_unreachable(key(40300), iss);
    EXPECT_EQ(syncache_entry_count(), 0);
}

}  // namespace
