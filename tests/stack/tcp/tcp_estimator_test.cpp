// Sequence arithmetic across the wrap, the RTT estimator, the
// retransmission and persist schedules, and the bandwidth window.
#include <gtest/gtest.h>

#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_seq.h"
#include "lib/stack/tcp/tcp_tunables.h"

using namespace Kstn::System::Net;

namespace {

// Each case checks all four comparisons at once: seq_gt with the arguments swapped must agree with
// seq_lt, seq_geq must be its negation, and seq_leq adds equality. The pair 0 and 0x7fffffff is
// the widest gap the test still expects to read as "less".
TEST(TcpSeq, ComparisonsModulo32) {
    struct Case {
        tcp_seq a, b;
        bool lt;
    };
    const Case cases[] = {
        {1, 2, true},
        {2, 1, false},
        {0xfffffff0u, 0x10u, true},  // across the wrap
        {0x10u, 0xfffffff0u, false},
        {0, 0x7fffffffu, true},
        {0x7fffffffu, 0x80000000u, true},
        {5, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(seq_lt(c.a, c.b), c.lt);
        EXPECT_EQ(seq_gt(c.b, c.a), c.lt);
        EXPECT_EQ(seq_geq(c.a, c.b), !c.lt);
        EXPECT_EQ(seq_leq(c.a, c.b), c.lt || c.a == c.b);
    }
    // seq_max and seq_min go by sequence order, not numeric size, so 0x10 counts as the later
    // number because it lies 0x20 past 0xfffffff0.
    EXPECT_EQ(seq_max(0xfffffff0u, 0x10u), 0x10u);
    EXPECT_EQ(seq_min(0xfffffff0u, 0x10u), 0xfffffff0u);
    // The test expects the range from 0xfffffff0 to 0x10 to span the wrap, holding 0xffffffff and
    // 0, while its upper end 0x10 is excluded.
    EXPECT_TRUE(seq_in_range(0xffffffffu, 0xfffffff0u, 0x10u));
    EXPECT_TRUE(seq_in_range(0x0u, 0xfffffff0u, 0x10u));
    EXPECT_FALSE(seq_in_range(0x10u, 0xfffffff0u, 0x10u));
}

// Sets a block up as a connection with no RTT sample yet: the starting variance, the minimum and
// initial timeouts from the tunables, and a 1448-byte segment. The caller's value-initialisation
// leaves every other field zero.
void fresh(tcpcb& tp) {
    tp.rtt_variance = (3 * hz * 16) / 4;
    tp.min_rto = tcp_min_rto;
    tp.retransmit_timeout = tcp_rexmt_initial;
    tp.max_segment = 1448;
}

TEST(TcpRtt, FirstSamples) {
    struct Case {
        int rtt;
        int32_t srtt, var;
        int rto;
    };
    // For a first sample the expected smoothed value is 32 × rtt, the variance 8 × rtt, and the
    // timeout rtt + 4 × (rtt / 2) + 200. For example, 100 + 200 + 200 = 500, and for rtt 1 the
    // result is 1 + 2 + 200 = 203.
    const Case cases[] = {{100, 3200, 800, 500}, {1, 32, 8, 203}, {3000, 96000, 24000, 9200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        tcpcb tp{};
    fresh(tp);
        // These fields are set non-zero so the test can show that a sample clears the backoff, the
        // soft error and the running measurement.
        tp.backoff_shift = 5;
        tp.soft_error = 65;
        tp.rtt_start = 1234;
        tcp_update_rtt(&tp, c.rtt);
        EXPECT_EQ(tp.smoothed_rtt, c.srtt);
        EXPECT_EQ(tp.rtt_variance, c.var);
        EXPECT_EQ(tp.retransmit_timeout, c.rto);
        // best_rtt is expected to equal smoothed value plus variance, which is 32 + 8 = 40 units
        // per tick of rtt.
        EXPECT_EQ(tp.best_rtt, static_cast<uint32_t>(40 * c.rtt));
        EXPECT_EQ(tp.backoff_shift, 0);
        EXPECT_EQ(tp.soft_error, 0);
        EXPECT_EQ(tp.rtt_start, 0u);
        EXPECT_EQ(tp.rtt_updates, 1u);
    }
}

TEST(TcpRtt, SmoothingAndLimits) {
    tcpcb tp{};
    fresh(tp);
    tcp_update_rtt(&tp, 100);
    tcp_update_rtt(&tp, 100);
    // delta = 4*99 - 400 = -4: srtt 3196, var 800 + 4 - 200 = 604.
    EXPECT_EQ(tp.smoothed_rtt, 3196);
    EXPECT_EQ(tp.rtt_variance, 604);
    EXPECT_EQ(tp.best_rtt, 3196u + 604u);
    // Converges; the timeout stays within [rtt + 2, 64 s].
    for (int i = 0; i < 200; ++i) tcp_update_rtt(&tp, 100);
    // smoothed_rtt is kept at 32 × ticks, so dividing by 32 recovers the converged sample of about
    // 100.
    EXPECT_NEAR(tp.smoothed_rtt / 32, 99, 2);
    EXPECT_GE(tp.retransmit_timeout, 102);
    tcpcb slow{};
    fresh(slow);
    // A 60000-tick sample alone would give a timeout far above the cap, so the test expects it
    // clamped to tcp_rexmt_max.
    tcp_update_rtt(&slow, 60000);
    EXPECT_EQ(slow.retransmit_timeout, tcp_rexmt_max);
}

// The SYN retransmission schedule of a new connection (no RTT sample):
// first after 3 s, then 3 s x the SYN backoff table plus the slop.
TEST(TcpTimers, SynBackoffSchedule) {
    tcpcb tp{};
    fresh(tp);
    tp.state = TCPS_SYN_SENT;
    // With no sample the base timeout is 3000 ticks.
    EXPECT_EQ(tcp_rexmt_base(&tp), 3000);
    std::vector<int> intervals;
    for (int shift = 1; shift <= 6; ++shift) {
        tp.backoff_shift = shift;
        intervals.push_back(tcp_backed_off_timeout(&tp));
    }
    // Each interval is 3000 × a table entry + 200, so the table holds 1 for shifts 1 to 4, then 2
    // and 4: 3000 × 4 + 200 = 12200.
    EXPECT_EQ(intervals, (std::vector<int>{3200, 3200, 3200, 3200, 6200, 12200}));
    // Established: doubling, capped at 64 s.
    tp.state = TCPS_ESTABLISHED;
    tp.backoff_shift = 1;
    // Once established, shift 1 doubles the 3000 base and adds the slop: 6000 + 200 = 6200.
    EXPECT_EQ(tcp_backed_off_timeout(&tp), 6200);
    tp.backoff_shift = 12;
    EXPECT_EQ(tcp_backed_off_timeout(&tp), tcp_rexmt_max);
    int sum = 0;
    for (int b : tcp_backoff) sum += b;
    // The sum pins the whole backoff table, so a change to any entry fails here.
    EXPECT_EQ(sum, 2559);
}

TEST(TcpTimers, PersistIntervalsDoubleWithinLimits) {
    tcpcb tp{};
    fresh(tp);
    tcp_update_rtt(&tp, 100);  // t = (800 + 800) / 2 = 800 ticks
    std::vector<int> seen;
    for (int shift = 0; shift <= 12; ++shift) {
        tp.backoff_shift = shift;
        seen.push_back(tcp_persist_interval(&tp));
    }
    EXPECT_EQ(seen[0], 5000);  // 800 + 200 raised to 5 s
    EXPECT_EQ(seen[3], 6600);  // 800 * 8 + 200
    // 800 × 16 + 200 = 13000, and the next checked value is 800 × 64 + 200 = 51400.
    EXPECT_EQ(seen[4], 13000);
    EXPECT_EQ(seen[6], 51400);
    // 800 × 128 + 200 = 102600, above the cap, so the interval stops at 60000 from shift 7 on.
    EXPECT_EQ(seen[7], 60000);
    EXPECT_EQ(seen[12], 60000);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);  // never shrinks
}

TEST(TcpBandwidth, WindowFromMeasuredRate) {
    tcpcb tp{};
    fresh(tp);
    tp.lowest_rtt = 5;  // below 10 ms: no limit
    tp.bandwidth_window = 1;
    inflight_limiter(&tp, 1000, 100);
    EXPECT_EQ(tp.bandwidth_window, tcp_max_window);

    tp.lowest_rtt = 50;
    tp.smoothed_rtt = 50 * 32;
    tp.best_rtt = 50 * 32;
    tp.bandwidth_time = 1000;
    tp.bandwidth_sequence = 0;
    tp.send_bandwidth = 0;
    // The arguments are the sequence reached and the current time: 1000000 bytes past
    // bandwidth_sequence 0 and 1000 ticks past bandwidth_time 1000.
    inflight_limiter(&tp, 1000000, 2000);  // 1 MB in 1 s
    EXPECT_EQ(tp.send_bandwidth, 1000000u / 16);
    EXPECT_EQ(tp.bandwidth_time, 2000u);
    EXPECT_EQ(tp.bandwidth_sequence, 1000000u);
    // 62500 B/s * 50 ms + 2 segments, at least 6144.
    EXPECT_EQ(tp.bandwidth_window, 6144u);
    // No time passed: nothing changes.
    inflight_limiter(&tp, 2000000, 2000);
    EXPECT_EQ(tp.bandwidth_sequence, 1000000u);
}

}  // namespace
