// The per-connection timers.
#include "lib/stack/tcp/tcp_timer.h"

#include <algorithm>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

namespace {

// Indexed by tcp_timer_index, so the order must stay REXMT, PERSIST, KEEP, 2MSL, DELACK.
const timer_handler handlers[5] = {tcp_retransmit_timer, tcp_persist_timer, tcp_keepalive_timer, tcp_2msl_timer,
                                   tcp_delayed_ack_timer};

// Takes both locks for a handler; false (nothing held) when the connection
// is gone or this firing was cancelled.
bool enter(tcpcb* tp, int which) {
    // Lock order is the list lock first and then the endpoint's lock, which matches the handlers'
    // header.
    stack_lock(&tcp_list_lock);
    tcp_endpoint* ep = tp->endpoint;
    if (!ep) {
        stack_unlock(&tcp_list_lock);
        return false;
    }
    stack_lock(&ep->lock);
    // ep->tp != tp means the endpoint no longer holds this control block. A failed claim means the
    // callout was stopped or re-armed after this firing was queued.
    if (ep->tp != tp || !timer_callout_claim(&tp->callouts[which])) {
        tcp_endpoint_unlock(ep);
        stack_unlock(&tcp_list_lock);
        return false;
    }
    return true;
}

void leave(tcp_endpoint* ep, bool list_held) {
    tcp_endpoint_unlock(ep);
    if (list_held) stack_unlock(&tcp_list_lock);
}

}  // namespace

void tcp_timer_arm(tcpcb* tp, int which, int ticks) {
    timer_callout_reset(&tp->callouts[which], ticks, handlers[which], tp);
}

void tcp_timer_stop(tcpcb* tp, int which) { timer_callout_stop(&tp->callouts[which]); }

bool tcp_timer_active(const tcpcb* tp, int which) { return timer_callout_armed(&tp->callouts[which]); }

void tcp_delayed_ack_timer(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    if (!enter(tp, TCPT_DELACK)) return;
    tcp_endpoint* ep = tp->endpoint;
    // Only output follows, and output needs just the endpoint lock, so the list lock is let go
    // early.
    stack_unlock(&tcp_list_lock);
    tp->flags |= TF_ACKNOW;
    tcp_count(tcpstat.delayed_acks);
    tcp_output(tp);
    leave(ep, false);
}

void tcp_retransmit_timer(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    if (!enter(tp, TCPT_REXMT)) return;
    tcp_endpoint* ep = tp->endpoint;
    // The cause and the duplicate-ACK count are taken before the code below changes them, so the
    // trace reports the state at the timeout.
    const tcp_timeout_cause cause = tcp_classify_timeout(tp);
    const int32_t duplicate_acks = tp->duplicate_acks;
    tp->backoff_shift += 1;
    if (tp->backoff_shift > tcp_max_backoff_shift) {
        tp->backoff_shift = tcp_max_backoff_shift;
        tcp_count(tcpstat.timeout_drops);
        // tcp_drop runs with the list lock still held, so leave releases both locks.
        tcp_drop(tp, tp->soft_error ? tp->soft_error : STACK_ETIMEDOUT);
        leave(ep, true);
        return;
    }
    stack_unlock(&tcp_list_lock);
    uint32_t now = stack_ticks();
    // At the first backoff only, the window, threshold, recovery point and fast-recovery flag are
    // saved, together with a deadline derived from the smoothed RTT. Later backoffs keep these
    // first values.
    if (tp->backoff_shift == 1) {
        tp->previous_congestion_window = tp->congestion_window;
        tp->previous_slow_start_threshold = tp->slow_start_threshold;
        tp->previous_recover = tp->recover;
        if (tp->flags & TF_FASTRECOVERY) {
            tp->flags |= TF_WASFRECOVERY;
        } else {
            tp->flags &= ~TF_WASFRECOVERY;
        }
        tp->bad_retransmit_deadline = now + static_cast<uint32_t>(tp->smoothed_rtt >> 6);
    }
    tcp_count(tcpstat.retransmit_timeouts);
    tp->retransmit_timeout = tcp_backed_off_timeout(tp);
    // From the third SYN timeout on, the SYNs stop requesting window scaling and timestamps.
    if (tp->state == TCPS_SYN_SENT && tp->backoff_shift == 3) tp->flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
    // Both families: the stale RTT moves into the variance, keeping the timeout until the next sample.
    if (tp->backoff_shift > 3) {
        tp->rtt_variance += tp->smoothed_rtt >> 5;
        tp->smoothed_rtt = 0;
    }
    // Rewinding send_next makes output resend from the oldest unacknowledged byte.
    tp->send_next = tp->send_unacked;
    tp->recover = tp->send_max;
    tp->flags |= TF_ACKNOW;
    tp->rtt_start = 0;
    // Example: a send window of 20000, a congestion window of 14600 and an MSS of 1460 give 7300 /
    // 1460 = 5 segments, so the threshold is 7300 and the window is one segment. A minimum of 2000
    // gives 0 segments, raised to 2 (2920).
    uint32_t w = std::min(tp->send_window, tp->congestion_window) / 2 / tp->max_segment;
    if (w < 2) w = 2;
    tp->congestion_window = tp->max_segment;
    tp->slow_start_threshold = w * tp->max_segment;
    tp->duplicate_acks = 0;
    tp->flags &= ~TF_FASTRECOVERY;
    tcp_trace_recovery(tp, tcp_recovery_event::timeout, cause, duplicate_acks);
    tcp_output(tp);
    leave(ep, false);
}

void tcp_persist_timer(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    if (!enter(tp, TCPT_PERSIST)) return;
    tcp_endpoint* ep = tp->endpoint;
    tcp_count(tcpstat.persist_timeouts);
    uint32_t idle = stack_ticks() - tp->last_receive_time;
    // A drop needs the backoff to be at its cap and also one of two idle limits to be reached:
    // tcp_max_persist_idle, or 2559 times the connection's base retransmit time.
    if (tp->backoff_shift == tcp_max_backoff_shift &&
        (idle >= static_cast<uint32_t>(tcp_max_persist_idle) ||
         idle >= static_cast<uint32_t>(2559 * tcp_rexmt_base(tp)))) {
        tcp_count(tcpstat.persist_drops);
        tcp_drop(tp, STACK_ETIMEDOUT);
        leave(ep, true);
        return;
    }
    tcp_set_persist(tp);
    // The flag is set only for this one output call and cleared straight after, so later output is
    // not forced.
    tp->flags |= TF_FORCEDATA;
    tcp_output(tp);
    tp->flags &= ~TF_FORCEDATA;
    leave(ep, true);
}

void tcp_keepalive_timer(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    if (!enter(tp, TCPT_KEEP)) return;
    tcp_endpoint* ep = tp->endpoint;
    tcp_count(tcpstat.keepalive_timeouts);
    uint32_t idle = stack_ticks() - tp->last_receive_time;
    // Before the connection is established, this timer is used as the connection timer, and any
    // firing drops the attempt.
    if (tp->state < TCPS_ESTABLISHED) {
        // The connection timer: armed with the connection timeout when the
        // attempt began, so its firing means the time is up.
        tcp_count(tcpstat.keepalive_drops);
        tcp_drop(tp, STACK_ETIMEDOUT);
        leave(ep, true);
        return;
    }
    // Probes are sent only when the socket asks for keepalive and the state is at most CLOSING.
    // Otherwise the timer just waits another idle period.
    if (ep->ops->keepalive(ep->socket) && tp->state <= TCPS_CLOSING) {
        if (idle >= static_cast<uint32_t>(tcp_keepalive_idle + tcp_max_idle)) {
            tcp_count(tcpstat.keepalive_drops);
            tcp_drop(tp, STACK_ETIMEDOUT);
            leave(ep, true);
            return;
        }
        tcp_count(tcpstat.keepalive_probes);
        // An ACK just left of the window, which the peer must answer.
        tcp_respond(tp, ep->key, tp->receive_next, tp->send_unacked - 1, tcp_flag::ack);
        // After a probe the next check comes at the shorter interval. The drop above happens once
        // idle time reaches the idle period plus tcp_max_idle.
        tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_interval);
    } else {
        tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);
    }
    leave(ep, true);
}

void tcp_2msl_timer(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    if (!enter(tp, TCPT_2MSL)) return;
    tcp_endpoint* ep = tp->endpoint;
    // Outside TIME_WAIT, a connection that has heard from the peer within tcp_max_idle is checked
    // again after another interval. A TIME_WAIT connection, or an idle one, is closed.
    if (tp->state != TCPS_TIME_WAIT &&
        static_cast<uint32_t>(stack_ticks() - tp->last_receive_time) <= static_cast<uint32_t>(tcp_max_idle)) {
        tcp_timer_arm(tp, TCPT_2MSL, tcp_keepalive_interval);
    } else {
        tcp_close(tp);
    }
    leave(ep, true);
}

}  // namespace Kstn::System::Net
