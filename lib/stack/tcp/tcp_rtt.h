// The RTT estimator, the retransmission and persist intervals derived from
// it, the backoff tables, and the bandwidth window (inflight limiter).
//
// Fixed point: smoothed_rtt holds ticks x 32, rtt_variance ticks x 16.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

// Retransmission backoff (by backoff_shift) and the SYN-sent backoff.
extern const int tcp_backoff[13];
extern const int tcp_syn_backoff[13];

// max(min_rto, (smoothed_rtt / 8 + rtt_variance) / 4): the base interval
// the backoff tables multiply (ticks).
int tcp_rexmt_base(const tcpcb* tp);
// v limited to [low, high].
inline int tcp_range(int v, int low, int high) { return v < low ? low : (v > high ? high : v); }

// One RTT sample (ticks).
void tcp_update_rtt(tcpcb* tp, int rtt);

// The persist interval for the current backoff: the RTT-derived interval
// times the backoff, plus the slop, within 5 s .. 60 s (ticks).
int tcp_persist_interval(const tcpcb* tp);

// The retransmission timeout after a timeout raised backoff_shift: the
// backoff table entry (SYN table in SYN-sent) times the base, plus the
// slop, within min_rto .. 64 s (ticks).
int tcp_backed_off_timeout(const tcpcb* tp);

// Bandwidth measurement on a new acknowledgement (ack), at time now.
void inflight_limiter(tcpcb* tp, tcp_seq ack, uint32_t now);

}  // namespace Kstn::System::Net
