// The RTT estimator and the intervals derived from it.
#include "lib/stack/tcp/tcp_rtt.h"

#include <cstdlib>

#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

// Indexed by backoff_shift, which callers clamp first: the interval doubles with each shift up to
// 512 times the base, then stays there.
const int tcp_backoff[13] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
// In SYN-sent the first five tries keep the base interval, then it doubles up to 64 times.
const int tcp_syn_backoff[13] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};

int tcp_rexmt_base(const tcpcb* tp) {
    // In ticks this is srtt + 4 x variance: srtt 320 (10 ticks) and variance 32 (2 ticks) give (40
    // + 32) >> 2 = 18.
    int v = ((tp->smoothed_rtt >> 3) + tp->rtt_variance) >> 2;
    return v < static_cast<int>(tp->min_rto) ? static_cast<int>(tp->min_rto) : v;
}

void tcp_update_rtt(tcpcb* tp, int rtt) {
    tcp_count(tcpstat.rtt_updates);
    tp->rtt_updates += 1;
    if (tp->smoothed_rtt != 0) {
        // The error in ticks x 4; adding it to smoothed_rtt (ticks x 32) gives a gain of 1/8, and
        // the variance below moves by a gain of 1/4.
        int delta = ((rtt - 1) << 2) - (tp->smoothed_rtt >> 3);
        tp->smoothed_rtt += delta;
        if (tp->smoothed_rtt <= 0) tp->smoothed_rtt = 1;
        if (delta < 0) delta = -delta;
        delta -= tp->rtt_variance >> 2;
        tp->rtt_variance += delta;
        if (tp->rtt_variance <= 0) tp->rtt_variance = 1;
        uint32_t sum = static_cast<uint32_t>(tp->smoothed_rtt + tp->rtt_variance);
        if (tp->best_rtt == 0 || sum < tp->best_rtt) tp->best_rtt = sum;
    } else {
        // First sample: variance starts at half the sample, and best_rtt holds the raw sum 32 + 8
        // = 40 times rtt.
        tp->smoothed_rtt = rtt << 5;
        tp->rtt_variance = rtt << 3;
        tp->best_rtt = static_cast<uint32_t>(rtt) * 40;
    }
    tp->rtt_start = 0;
    tp->backoff_shift = 0;
    int rto = tcp_rexmt_base(tp) + tcp_rexmt_slop;
    // The timeout is never below the sample plus two ticks, nor below min_rto.
    int floor = rtt + 2 > static_cast<int>(tp->min_rto) ? rtt + 2 : static_cast<int>(tp->min_rto);
    tp->retransmit_timeout = tcp_range(rto, floor, tcp_rexmt_max);
    tp->soft_error = 0;
}

int tcp_persist_interval(const tcpcb* tp) {
    int t = ((tp->smoothed_rtt >> 2) + tp->rtt_variance) >> 1;
    int shift = tcp_range(tp->backoff_shift, 0, tcp_max_backoff_shift);
    return tcp_range(t * tcp_backoff[shift] + tcp_rexmt_slop, tcp_persist_min, tcp_persist_max);
}

int tcp_backed_off_timeout(const tcpcb* tp) {
    int shift = tcp_range(tp->backoff_shift, 0, tcp_max_backoff_shift);
    const int* table = tp->state == TCPS_SYN_SENT ? tcp_syn_backoff : tcp_backoff;
    // Widened so that the table entry times the base cannot overflow; min_rto is applied last, so
    // it wins over tcp_rexmt_max.
    int64_t v = static_cast<int64_t>(table[shift]) * tcp_rexmt_base(tp) + tcp_rexmt_slop;
    if (v > tcp_rexmt_max) v = tcp_rexmt_max;
    if (v < static_cast<int64_t>(tp->min_rto)) v = tp->min_rto;
    return static_cast<int>(v);
}

void inflight_limiter(tcpcb* tp, tcp_seq ack, uint32_t now) {
    if (tp->lowest_rtt < tcp_inflight_rtt_threshold) {
        tp->bandwidth_window = tcp_max_window;
        tp->send_bandwidth = 0;
        return;
    }
    uint32_t elapsed = now - tp->bandwidth_time;
    // A zero interval would divide by zero; the reference point stays, so the bytes count in the
    // next measurement.
    if (elapsed == 0) return;
    int64_t bw = static_cast<int64_t>(seq_diff(ack, tp->bandwidth_sequence)) * hz / static_cast<int64_t>(elapsed);
    tp->bandwidth_time = now;
    tp->bandwidth_sequence = ack;
    if (now == 0 || bw < 0) return;
    // Bandwidth is an average keeping 15/16 of the old value: 1000 then a sample of 2600 gives
    // 1100.
    uint64_t smoothed = (15 * static_cast<uint64_t>(tp->send_bandwidth) + static_cast<uint64_t>(bw)) >> 4;
    tp->send_bandwidth = static_cast<uint32_t>(smoothed);
    uint64_t window = static_cast<uint64_t>(tp->send_bandwidth) *
                          ((static_cast<uint64_t>(tp->smoothed_rtt) + tp->best_rtt) / 2) / (32 * hz) +
                      20ull * tp->max_segment / 10;
    if (window < 6144) window = 6144;
    if (window > tcp_max_window) window = tcp_max_window;
    // Applied after the cap, so two segments are allowed even above tcp_max_window.
    if (window < 2ull * tp->max_segment) window = 2ull * tp->max_segment;
    tp->bandwidth_window = static_cast<uint32_t>(window);
}

}  // namespace Kstn::System::Net
