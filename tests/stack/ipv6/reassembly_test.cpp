// IPv6 reassembly and the ICMPv6 error limit on the stack's virtual clock:
// order, overlaps and duplicates, the malformed fragments that draw a
// parameter problem, the time-out and the drain, the queue, fragment and
// cluster limits, congestion marks, and at most 100 errors a second.
#include <gtest/gtest.h>

#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/timer.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/udp/datagram_calls.h"
#include "tests/stack/udp/udp_packets.h"

namespace {

using namespace ipv6test;

using bytes = std::vector<uint8_t>;

const ipv6_address me = a6(stack_address);
const ipv6_address peer = a6(peer_address);

// The fragment of an unfragmented packet's payload [begin, end) with a
// fragment header (identification id), as a sender would cut it.
bytes fragment(const bytes& whole, int begin, int end, uint32_t id, bool more) {
    bytes f(whole.begin(), whole.begin() + 40);
    int next = whole[6];
    f[6] = 44;
    int length = 8 + (end - begin);
    f[4] = static_cast<uint8_t>(length >> 8);
    f[5] = static_cast<uint8_t>(length);
    int field = begin | (more ? 1 : 0);
    bytes header = {static_cast<uint8_t>(next), 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field),
                    static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                    static_cast<uint8_t>(id)};
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), whole.begin() + 40 + begin, whole.begin() + 40 + end);
    return f;
}

// The same with an 8-byte hop-by-hop header (a PadN option) before the
// fragment header: an unfragmentable part of 8 bytes.
bytes fragment_after_hop_by_hop(const bytes& whole, int begin, int end, uint32_t id, bool more) {
    bytes f = fragment(whole, begin, end, id, more);
    const bytes hop_by_hop = {44, 0, 1, 4, 0, 0, 0, 0};
    f.insert(f.begin() + 40, hop_by_hop.begin(), hop_by_hop.end());
    f[6] = 0;
    int length = (f[4] << 8 | f[5]) + 8;
    f[4] = static_cast<uint8_t>(length >> 8);
    f[5] = static_cast<uint8_t>(length);
    return f;
}

// The fragment with its congestion bits (traffic class bits 0-1) set.
bytes with_ecn(bytes f, int ecn) {
    f[1] = static_cast<uint8_t>((f[1] & ~0x30) | (ecn << 4));
    return f;
}

struct error_seen {
    int type = -1, code = -1;
    uint32_t word = 0;
};

error_seen error_in(const bytes& f) {
    error_seen e;
    if (f.size() < 48 || f[6] != 58) return e;
    e.type = f[40];
    e.code = f[41];
    e.word = static_cast<uint32_t>(f[44]) << 24 | f[45] << 16 | f[46] << 8 | f[47];
    return e;
}

// The only frame sent is time exceeded (reassembly) from us to the peer,
// quoting the first fragment as it was sent.
void expect_time_exceeded_about(const std::vector<bytes>& frames, const bytes& first) {
    ASSERT_EQ(frames.size(), 1u);
    error_seen e = error_in(frames[0]);
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(destination_of(frames[0]), peer);
    EXPECT_EQ(source_of(frames[0]), me);
    EXPECT_TRUE(std::equal(frames[0].begin() + 48, frames[0].end(), first.begin()));
    EXPECT_TRUE(checksum_ok(frames[0]));
}

class ReassemblyTest : public Ipv6Test {
protected:
    static void SetUpTestSuite() {
        // Protocol time moves only when a test drives it.
        stack_clock_use_virtual();
    }
    void SetUp() override {
        Ipv6Test::SetUp();
        // Errors of earlier cases are out of the rate window.
        timer_service_advance(1000);
        fake_client()->take();
    }
    static void slow_ticks(int n) {
        for (int k = 0; k < n; ++k) timer_service_advance(500);
    }
    uint32_t id_ = 0x10000;
    uint32_t next_id() { return ++id_; }
};

bytes ping(size_t data, uint16_t sequence = 1) { return echo_request(peer, me, data, sequence); }

TEST_F(ReassemblyTest, FragmentsInOrderReversedOrDuplicatedAreReassembled) {
    bytes whole = ping(1400 - 48);
    int payload = static_cast<int>(whole.size()) - 40;
    for (int variant = 0; variant < 3; ++variant) {
        uint32_t id = next_id();
        bytes first = fragment(whole, 0, 1232, id, true);
        bytes last = fragment(whole, 1232, payload, id, false);
        if (variant == 0) {
            receive(first);
            receive(last);
        } else if (variant == 1) {
            receive(last);
            receive(first);
        } else {
            receive(first);
            receive(first);  // an exact duplicate goes alone
            receive(last);
        }
        auto frames = fake_client()->take();
        ASSERT_EQ(frames.size(), 1u) << variant;
        EXPECT_EQ(frames[0].size(), whole.size());
        EXPECT_EQ(frames[0][40], 129);
        EXPECT_TRUE(checksum_ok(frames[0]));
        EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    }
}

TEST_F(ReassemblyTest, AWholeDatagramInOneFragmentNeedsNoQueue) {
    bytes whole = ping(100);
    receive(fragment(whole, 0, static_cast<int>(whole.size()) - 40, next_id(), false));
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][40], 129);
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
}

// A sender may end a datagram with an empty fragment (no more-fragments
// bit, no data) where the data ran out: it completes the datagram, before
// or after the data's fragments.
TEST_F(ReassemblyTest, AnEmptyLastFragmentCompletesTheDatagram) {
    bytes whole = ping(96);
    int payload = static_cast<int>(whole.size()) - 40;
    ASSERT_EQ(payload % 8, 0);
    for (bool empty_first : {false, true}) {
        SCOPED_TRACE(empty_first);
        uint32_t id = next_id();
        bytes data = fragment(whole, 0, payload, id, true);
        bytes end = fragment(whole, payload, payload, id, false);
        receive(empty_first ? end : data);
        EXPECT_EQ(ipv6_reassembly_queue_count(), 1);
        receive(empty_first ? data : end);
        auto frames = fake_client()->take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), whole.size());
        EXPECT_EQ(frames[0][40], 129);
        EXPECT_TRUE(checksum_ok(frames[0]));
        EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
        EXPECT_EQ(ipv6_reassembly_fragment_count(), 0);
    }
}

TEST_F(ReassemblyTest, AnOverlapDiscardsTheWholeDatagramSilently) {
    bytes whole = ping(1400 - 48);
    int payload = static_cast<int>(whole.size()) - 40;
    uint32_t id = next_id();
    receive(fragment(whole, 0, 1232, id, true));
    uint64_t dropped = ip6stat.fragments_dropped.load();
    receive(fragment(whole, 1224, payload, id, false));  // 8 bytes over the first
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    EXPECT_EQ(ip6stat.fragments_dropped.load(), dropped + 2);
    receive(fragment(whole, 1232, payload, id, false));  // the right piece now starts anew
    EXPECT_EQ(ipv6_reassembly_queue_count(), 1);
    EXPECT_TRUE(fake_client()->take().empty());
    slow_ticks(ipv6_reassembly_ttl);  // no first fragment: freed without a word
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    EXPECT_TRUE(fake_client()->take().empty());
}

TEST_F(ReassemblyTest, MalformedFragmentsDrawParameterProblems) {
    bytes whole = ping(200);
    // More fragments follow but the data is not a multiple of 8 bytes.
    receive(fragment(whole, 0, 100, next_id(), true));
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    error_seen e = error_in(frames[0]);
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.word, 4u);
    // Offset 65528 and 16 bytes: past the largest payload.
    bytes far(whole.begin(), whole.begin() + 40);
    far.resize(40 + 65544, 0);
    receive(fragment(far, 65528, 65544, next_id(), false));
    frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    e = error_in(frames[0]);
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.word, 42u);
    // The first fragment tells of 8 unfragmentable bytes: a queued piece
    // that ends at 65528 now ends past the largest payload, and is answered
    // about its own offset field (behind the 8 bytes: 40 + 8 + 2), as is a
    // piece that comes after it.
    uint32_t id = next_id();
    receive(fragment_after_hop_by_hop(far, 65520, 65528, id, true));
    EXPECT_EQ(ipv6_reassembly_fragment_count(), 1);
    EXPECT_TRUE(fake_client()->take().empty());
    receive(fragment_after_hop_by_hop(whole, 0, 64, id, true));
    frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    e = error_in(frames[0]);
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.word, 50u);
    EXPECT_EQ(frames[0][48 + 40 + 8 + 2] << 8 | frames[0][48 + 40 + 8 + 3], 65520 | 1);  // the quoted piece
    EXPECT_EQ(ipv6_reassembly_fragment_count(), 1);
    receive(fragment_after_hop_by_hop(far, 65520, 65528, id, true));
    frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(error_in(frames[0]).word, 50u);
    EXPECT_EQ(ipv6_reassembly_fragment_count(), 1);
    ipv6_drain();
    fake_client()->take();
    // A fragment without data is dropped and opens no queue.
    uint64_t dropped = ip6stat.fragments_dropped.load();
    receive(fragment(whole, 8, 8, next_id(), true));
    EXPECT_EQ(ip6stat.fragments_dropped.load(), dropped + 1);
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    // A fragment of a jumbo packet (payload length 0).
    bytes jumbo = fragment(whole, 0, 64, next_id(), true);
    jumbo[4] = jumbo[5] = 0;
    receive(jumbo);
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    fake_client()->take();
}

TEST_F(ReassemblyTest, AnIncompleteDatagramTimesOutAfterSixtySeconds) {
    bytes whole = ping(1400 - 48);
    bytes first = fragment(whole, 0, 1232, next_id(), true);
    receive(first);
    slow_ticks(ipv6_reassembly_ttl - 2);
    EXPECT_EQ(ipv6_reassembly_queue_count(), 1);
    EXPECT_TRUE(fake_client()->take().empty());
    uint64_t timed_out = ip6stat.fragments_timed_out.load();
    slow_ticks(3);
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    EXPECT_EQ(ip6stat.fragments_timed_out.load(), timed_out + 1);
    expect_time_exceeded_about(fake_client()->take(), first);
}

TEST_F(ReassemblyTest, ADrainAnswersFirstFragmentsAsATimeOutDoes) {
    bytes whole = ping(1400 - 48);
    int payload = static_cast<int>(whole.size()) - 40;
    bytes first = fragment(whole, 0, 1232, next_id(), true);
    receive(first);
    receive(fragment(whole, 1232, payload, next_id(), false));  // another datagram, its first piece missing
    ASSERT_EQ(ipv6_reassembly_queue_count(), 2);
    uint64_t dropped = ip6stat.fragments_dropped.load();
    ipv6_drain();
    EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
    EXPECT_EQ(ip6stat.fragments_dropped.load(), dropped + 2);
    expect_time_exceeded_about(fake_client()->take(), first);
}

// However many datagrams are given up at once, each first fragment is
// answered (the error limit allows 100 a second).
TEST_F(ReassemblyTest, EveryDatagramGivenUpAtOnceIsAnswered) {
    bytes whole = ping(1400 - 48);
    const int datagrams = 20;
    struct {
        const char* what;
        void (*give_up)();
    } ways[] = {
        {"time-out", [] { slow_ticks(ipv6_reassembly_ttl); }},
        {"drain", ipv6_drain},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        timer_service_advance(1000);  // a fresh error window
        for (int k = 0; k < datagrams; ++k) receive(fragment(whole, 0, 1232, next_id(), true));
        ASSERT_EQ(ipv6_reassembly_queue_count(), datagrams);
        way.give_up();
        EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
        auto frames = fake_client()->take();
        ASSERT_EQ(frames.size(), static_cast<size_t>(datagrams));
        for (const auto& f : frames) EXPECT_EQ(error_in(f).type, 3);
    }
}

// At the queue limit and at the fragment limit a fragment is refused and
// counted dropped, whether it opens a datagram or joins one; what is held
// stays until it times out.
TEST_F(ReassemblyTest, FragmentsBeyondTheLimitsAreRefused) {
    // Pieces of 8 bytes, 16 apart: no datagram ever completes.
    bytes big = ping(16 * ipv6_reassembly_max_fragments);
    struct {
        const char* what;
        int datagrams, pieces;
    } cases[] = {
        {"a fragment in each of as many datagrams as may be", ipv6_reassembly_max_queues, 1},
        {"as many fragments as may be in one datagram", 1, ipv6_reassembly_max_fragments},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t first = id_ + 1;
        for (int d = 0; d < c.datagrams; ++d) {
            uint32_t id = next_id();
            for (int k = 0; k < c.pieces; ++k) receive(fragment(big, 16 * k, 16 * k + 8, id, true));
        }
        ASSERT_EQ(ipv6_reassembly_queue_count(), c.datagrams);
        ASSERT_EQ(ipv6_reassembly_fragment_count(), ipv6_reassembly_max_fragments);
        uint64_t dropped = ip6stat.fragments_dropped.load();
        receive(fragment(big, 0, 8, next_id(), true));                                // opens a datagram
        receive(fragment(big, 16 * c.pieces, 16 * c.pieces + 8, first, true));        // joins the first
        EXPECT_EQ(ip6stat.fragments_dropped.load(), dropped + 2);
        EXPECT_EQ(ipv6_reassembly_queue_count(), c.datagrams);
        EXPECT_EQ(ipv6_reassembly_fragment_count(), ipv6_reassembly_max_fragments);
        slow_ticks(ipv6_reassembly_ttl);
        EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
        fake_client()->take();        // time exceeded for the first fragments
        timer_service_advance(1000);  // a fresh error window
    }
    // With room again, a datagram reassembles.
    bytes whole = ping(64);
    uint32_t id = next_id();
    receive(fragment(whole, 0, 32, id, true));
    receive(fragment(whole, 32, static_cast<int>(whole.size()) - 40, id, false));
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][40], 129);
}

TEST_F(ReassemblyTest, IncompleteDatagramsHoldAtMostTheirShareOfClusters) {
    bytes whole = ping(1400);
    int held_max = 0;
    for (int k = 0; k < ipv6_reassembly_max_clusters + 40; ++k) {
        receive(fragment(whole, 0, 1232, next_id(), true));
        held_max = std::max(held_max, ipv6_reassembly_cluster_count());
    }
    EXPECT_LE(held_max, ipv6_reassembly_max_clusters);
    EXPECT_GE(ipv6_reassembly_cluster_count(), ipv6_reassembly_max_clusters - 1);
    // The newest datagram is still there and completes.
    receive(fragment(whole, 1232, static_cast<int>(whole.size()) - 40, id_, false));
    auto frames = fake_client()->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][40], 129);
    ipv6_drain();
}

// Congestion marks against the first fragment queued (RFC 3168 section
// 5.3): CE joins only an ECN-capable datagram and marks it CE, not-ECT
// joins only a not-ECT one, the other marks join as they come. The
// datagram delivered carries the mark in its traffic class.
TEST_F(ReassemblyTest, CongestionMarksOfFragments) {
    dgram::stack_fd s(dgram::open(23));
    ASSERT_EQ(dgram::bind(s.get(), "::", 7700), 0);
    ASSERT_EQ(dgram::set_option(s.get(), 41, 57, 1), 0);  // receive the traffic class
    const bytes whole = udp6_packet(5000, 7700, std::string(1300, 'c'));
    const int payload = static_cast<int>(whole.size()) - 40;
    constexpr int not_ect = 0, ect1 = 1, ect0 = 2, ce = 3;
    struct {
        const char* what;
        int first, later;
        int delivered;  // -1: the later fragment is dropped
    } cases[] = {
        {"CE after not-ECT", not_ect, ce, -1}, {"not-ECT after ECT(0)", ect0, not_ect, -1},
        {"CE after ECT(0)", ect0, ce, ce},     {"ECT(1) after ECT(0)", ect0, ect1, ect0},
        {"ECT(0) after CE", ce, ect0, ce},     {"not-ECT after not-ECT", not_ect, not_ect, not_ect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = next_id();
        uint64_t dropped = ip6stat.fragments_dropped.load();
        receive(with_ecn(fragment(whole, 0, 1232, id, true), c.first));
        receive(with_ecn(fragment(whole, 1232, payload, id, false), c.later));
        if (c.delivered < 0) {
            EXPECT_EQ(ip6stat.fragments_dropped.load(), dropped + 1);
            EXPECT_EQ(ipv6_reassembly_fragment_count(), 1);
            ipv6_drain();
            fake_client()->take();
            continue;
        }
        EXPECT_EQ(ipv6_reassembly_queue_count(), 0);
        dgram::datagram d = dgram::receive(s.get(), std::chrono::seconds(10));
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.data, std::string(1300, 'c'));
        const dgram::control_entry* tclass = d.find(41, 61);
        ASSERT_NE(tclass, nullptr);
        int value = -1;
        ASSERT_EQ(tclass->data.size(), sizeof value);
        std::memcpy(&value, tclass->data.data(), sizeof value);
        EXPECT_EQ(value & 3, c.delivered);
    }
}

TEST_F(ReassemblyTest, AtMostAHundredErrorsASecond) {
    bytes unknown = ipv6_packet(peer, me, 60, {59, 0, 0, 0, 0, 0, 0, 0});
    uint64_t limited = icmp6stat.rate_limited.load();
    for (int k = 0; k < 150; ++k) receive(unknown);
    EXPECT_EQ(fake_client()->take().size(), static_cast<size_t>(icmpv6_error_rate_limit));
    EXPECT_EQ(icmp6stat.rate_limited.load(), limited + 50);
    timer_service_advance(1000);
    receive(unknown);
    EXPECT_EQ(fake_client()->take().size(), 1u);
}

}  // namespace
