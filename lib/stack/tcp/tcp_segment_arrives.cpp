// The state machine of a connection that is neither listening nor in
// time-wait: tcp_segment_arrives runs a segment through its phases in
// order (arrival, the fast path, SYN-sent or the checks of a synchronised
// connection, acknowledgement, window update, urgent data, delivery, FIN,
// the response), each saying whether processing goes on, and finish
// answers as the phase that stopped asked.
#include "lib/stack/tcp/tcp_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// PAWS: a recent timestamp older than 24 days is forgotten.
constexpr uint32_t paws_idle = 24u * 24 * 3600 * hz;

tcp_mss_context mss_context(tcp_endpoint* ep) {
    tcp_mss_context c{ep->key, {}, {}};
    if (ep->ops->mss_buffers) ep->ops->mss_buffers(ep->socket, &c.send, &c.receive);
    return c;
}

uint32_t receive_space(tcp_endpoint* ep) {
    long space = ep->ops->receive_space(ep->socket);
    return space < 0 ? 0 : static_cast<uint32_t>(space);
}

tcp_reass_sink sink_of(tcp_endpoint* ep) {
    return {[](void* so_ep, mbuf* m) {
                auto* e = static_cast<tcp_endpoint*>(so_ep);
                e->ops->receive_append(e->socket, m);
            },
            ep->ops->can_receive(ep->socket), ep, nullptr};
}

bool delay_ack(const tcpcb* tp) {
    return !(tp->flags & TF_RXWIN0SENT) && !tcp_timer_active(tp, TCPT_DELACK);
}

void undo_bad_retransmit(tcpcb* tp, uint32_t now) {
    if (tp->backoff_shift == 1 && tick_before(now, tp->bad_retransmit_deadline)) {
        tp->congestion_window = tp->previous_congestion_window;
        tp->slow_start_threshold = tp->previous_slow_start_threshold;
        tp->recover = tp->previous_recover;
        if (tp->flags & TF_WASFRECOVERY) tp->flags |= TF_FASTRECOVERY;
        tp->send_next = tp->send_max;
        tp->bad_retransmit_deadline = 0;
        tcp_count(tcpstat.retransmits_undone);
        tcp_trace_recovery(tp, tcp_recovery_event::undo, tcp_timeout_cause::none, tp->duplicate_acks);
    }
}

void rtt_sample(tcpcb* tp, const tcp_segment& s, uint32_t now) {
    if ((s.options.present & TOF_TIMESTAMP) && s.options.timestamp_echo != 0) {
        int rtt = static_cast<int>(now - s.options.timestamp_echo);
        if (tp->lowest_rtt == 0 || tp->lowest_rtt > rtt) tp->lowest_rtt = rtt;
        tcp_update_rtt(tp, rtt + 1);
    } else if (tp->rtt_start != 0 && seq_gt(s.ack, tp->rtt_sequence)) {
        int rtt = static_cast<int>(now - tp->rtt_start);
        if (tp->lowest_rtt == 0 || tp->lowest_rtt > rtt) tp->lowest_rtt = rtt;
        tcp_update_rtt(tp, rtt);
    }
}

void set_scales(tcpcb* tp) {
    if ((tp->flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
        tp->send_scale = tp->requested_send_scale;
        tp->receive_scale = tp->requested_receive_scale;
    }
}

// A challenge ACK (RFC 5961): the current numbers, so that a peer whose
// RST or SYN was genuine answers with an exact one. Rate limited.
void challenge_ack(tcpcb* tp) {
    if (!tcp_challenge_ack_allowed()) return;
    tcp_count(tcpstat.challenge_acks);
    tp->flags |= TF_ACKNOW;
    tcp_output(tp);
}

// Takes the byte at `offset` out of a data chain (the later bytes of its
// mbuf move down one place) and returns it.
uint8_t pull_out_byte(mbuf* m, int offset) {
    for (mbuf* p = m; p; p = p->next) {
        if (offset < p->length) {
            uint8_t byte = p->data[offset];
            std::memmove(p->data + offset, p->data + offset + 1, static_cast<size_t>(p->length - offset - 1));
            p->length -= 1;
            if (m->flags & MBUF_PACKET_HEADER) mbuf_packet_header(m).total_length -= 1;
            return byte;
        }
        offset -= p->length;
    }
    return 0;
}

}  // namespace

void tcp_passive_open_completes(tcpcb* tp, tcp_segment& s) {
    tp->send_urgent = tp->send_unacked;
    tp->send_max = tp->send_next = tp->initial_send_seq + 1;
    tp->last_ack_sent = tp->receive_next;
    // The peer's window in its ACK is scaled with this connection's shift,
    // not the listener's.
    uint8_t shift = (tp->flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)
                        ? tp->requested_send_scale
                        : 0;
    tp->send_window = static_cast<uint32_t>(s.window) << shift;
    tcp_segment_arrives(tp, s);
}

namespace {

// How a segment's processing ends.
enum class ending {
    done,             // processed; a delayed ACK is armed if one was asked for
    drop,             // dropped
    drop_after_ack,   // dropped, and answered with an ACK (see finish)
    drop_with_reset,  // dropped, and answered with a reset
};

// The two locks a segment arrives with, released in one place: the list
// lock as soon as a phase says the connection's membership can no longer
// change (release_list), else after the block lock. Releasing the block
// lock of a closed connection releases its endpoint, which takes the block
// out of the lists and hashes the list lock guards: so a phase that closes
// the connection keeps the list lock, and the endpoint goes first.
class segment_locks {
public:
    explicit segment_locks(tcp_endpoint* ep) : ep_(ep) {}
    ~segment_locks() {
        tcp_endpoint_unlock(ep_);
        release_list();
    }
    segment_locks(const segment_locks&) = delete;
    segment_locks& operator=(const segment_locks&) = delete;

    void release_list() {
        if (list_held_) {
            stack_unlock(&tcp_list_lock);
            list_held_ = false;
        }
    }

private:
    tcp_endpoint* ep_;
    bool list_held_ = true;
};

// One segment on its way through the phases. `flags`, `length` and `data`
// start as the segment's and change as it is trimmed; `window` is the
// peer's window, scaled.
struct segment_context {
    tcpcb* tp;
    tcp_endpoint* ep;
    const tcp_socket_ops* ops;
    void* so;
    tcp_segment& segment;
    segment_locks& locks;
    uint32_t now;
    uint8_t flags;
    int32_t length;
    mbuf_chain data;
    uint32_t window;
    int32_t taken_out = -1;  // offset of the urgent byte taken out of `data`, or -1
    bool need_output = false;
    ending end = ending::done;
    int reset_reason = TCP_RESET_UNLIMITED;

    // Processing stops here; finish answers as `how` says.
    bool stop(ending how) {
        end = how;
        return false;
    }
};

// The ACK that completes a handshake already counts in the shift the
// connection agreed to (the scales take effect with that very ACK).
uint32_t scaled_window(const tcpcb* tp, const tcp_segment& s) {
    uint8_t shift = tp->send_scale;
    if (tp->state == TCPS_SYN_RECEIVED &&
        (tp->flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE))
        shift = tp->requested_send_scale;
    return (s.flags & tcp_flag::syn) ? s.window : static_cast<uint32_t>(s.window) << shift;
}

// Every segment: an echo from the future is ignored, the segment counts,
// the connection's idle time starts again, and a SYN in SYN-sent brings
// the peer's options.
void arrive(segment_context& c) {
    tcpcb* tp = c.tp;
    tcp_options& to = c.segment.options;
    if ((to.present & TOF_TIMESTAMP) && to.timestamp_echo != 0 && seq_gt(to.timestamp_echo, c.now))
        to.timestamp_echo = 0;
    tcp_count(tcpstat.received_packets);
    tp->last_receive_time = c.now;
    if (tcp_have_established(tp->state)) tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);
    if (tp->state == TCPS_SYN_SENT && (c.flags & tcp_flag::syn)) {
        if (to.present & TOF_SCALE) {
            tp->flags |= TF_RCVD_SCALE;
            tp->requested_send_scale = to.scale;
        }
        if (to.present & TOF_TIMESTAMP) {
            tp->flags |= TF_RCVD_TSTMP;
            tp->recent_timestamp = to.timestamp_value;
            tp->recent_timestamp_age = c.now;
        }
        // Without an MSS option too, so that the segment size and the
        // initial window are set.
        tcp_set_mss(tp, (to.present & TOF_MSS) ? to.mss : tcp_mss_no_option, mss_context(c.ep));
    }
}

// Header prediction: the next in-order segment of an established
// connection that only acknowledges new data, or only brings data, is
// taken here without the checks below. False when it was taken.
bool fast_path(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    const tcp_options& to = s.options;
    if (!(tp->state == TCPS_ESTABLISHED &&
          (c.flags & (tcp_flag::syn | tcp_flag::fin | tcp_flag::rst | tcp_flag::urg | tcp_flag::ack)) ==
              tcp_flag::ack &&
          !(tp->flags & TF_NEEDFIN) &&
          (!(to.present & TOF_TIMESTAMP) || seq_geq(to.timestamp_value, tp->recent_timestamp)) &&
          s.seq == tp->receive_next && c.window != 0 && c.window == tp->send_window &&
          tp->send_next == tp->send_max))
        return true;
    if ((to.present & TOF_TIMESTAMP) && seq_leq(s.seq, tp->last_ack_sent)) {
        tp->recent_timestamp_age = c.now;
        tp->recent_timestamp = to.timestamp_value;
    }
    if (c.length == 0) {
        if (seq_gt(s.ack, tp->send_unacked) && seq_leq(s.ack, tp->send_max) &&
            tp->congestion_window >= tp->send_window && !(tp->flags & TF_FASTRECOVERY) && to.sack_count == 0) {
            c.locks.release_list();
            tcp_count(tcpstat.predicted_acks);
            undo_bad_retransmit(tp, c.now);
            rtt_sample(tp, s, c.now);
            inflight_limiter(tp, s.ack, c.now);
            uint32_t acked = s.ack - tp->send_unacked;
            tcp_count(tcpstat.received_ack_packets);
            tcp_count(tcpstat.received_ack_bytes, acked);
            c.ops->send_drop(c.so, acked);
            if (seq_gt(tp->send_unacked, tp->recover) && seq_leq(s.ack, tp->recover)) tp->recover = s.ack - 1;
            tp->send_unacked = s.ack;
            tp->window_update_ack = s.ack;
            tp->duplicate_acks = 0;
            c.data.reset();
            if (tp->send_unacked == tp->send_max) {
                tcp_timer_stop(tp, TCPT_REXMT);
            } else if (!tcp_timer_active(tp, TCPT_PERSIST)) {
                tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
            }
            if (c.ops->send_bytes(c.so)) tcp_output(tp);
            return false;
        }
    } else if (s.ack == tp->send_unacked && !tp->reassembly_queue &&
               static_cast<uint32_t>(c.length) <= receive_space(c.ep)) {
        c.locks.release_list();
        tcp_count(tcpstat.predicted_data);
        tcp_count(tcpstat.received_bytes, static_cast<uint32_t>(c.length));
        tp->receive_next += static_cast<uint32_t>(c.length);
        tp->window_update_seq = s.seq;
        tp->receive_urgent = tp->receive_next;
        if (c.ops->can_receive(c.so)) {
            c.ops->receive_append(c.so, c.data.release());
        } else {
            c.data.reset();
        }
        if (delay_ack(tp)) {
            tp->flags |= TF_DELACK;
        } else {
            tp->flags |= TF_ACKNOW;
            tcp_output(tp);
        }
        return false;
    }
    return true;
}

// The receive window the segment is measured against: the free buffer
// space, at least what was already advertised.
void measure_receive_window(segment_context& c) {
    tcpcb* tp = c.tp;
    tp->receive_window =
        std::max(receive_space(c.ep),
                 static_cast<uint32_t>(std::max<int32_t>(0, seq_diff(tp->receive_advertised, tp->receive_next))));
}

// SYN-sent: the answer to our SYN. An ACK of something else is reset, a
// reset with our ACK refuses the connection, and a SYN synchronises it
// (established with its ACK, SYN-received without: a simultaneous open).
bool syn_sent(segment_context& c) {
    tcpcb* tp = c.tp;
    tcp_segment& s = c.segment;
    if ((c.flags & tcp_flag::ack) && (seq_leq(s.ack, tp->initial_send_seq) || seq_gt(s.ack, tp->send_max)))
        return c.stop(ending::drop_with_reset);
    if (c.flags & tcp_flag::rst) {
        if (c.flags & tcp_flag::ack) tcp_drop(tp, STACK_ECONNREFUSED);
        return c.stop(ending::drop);
    }
    if (!(c.flags & tcp_flag::syn)) return c.stop(ending::drop);
    tp->initial_receive_seq = s.seq;
    tp->receive_next = tp->receive_advertised = s.seq + 1;
    if (c.flags & tcp_flag::ack) {
        tcp_count(tcpstat.connects);
        c.ops->connected(c.so);
        set_scales(tp);
        tp->receive_advertised += tp->receive_window;
        tp->send_unacked += 1;
        if (delay_ack(tp) && c.length != 0) {
            tcp_timer_arm(tp, TCPT_DELACK, tcp_delayed_ack_time);
        } else {
            tp->flags |= TF_ACKNOW;
        }
        tp->start_time = c.now;
        if (tp->flags & TF_NEEDFIN) {
            tp->state = TCPS_FIN_WAIT_1;
            tp->flags &= ~TF_NEEDFIN;
            c.flags &= ~tcp_flag::syn;
        } else {
            tp->state = TCPS_ESTABLISHED;
            tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);
        }
    } else {
        tp->flags |= TF_ACKNOW;
        tcp_timer_stop(tp, TCPT_REXMT);
        tp->state = TCPS_SYN_RECEIVED;
    }
    s.seq += 1;
    if (c.length > static_cast<int32_t>(tp->receive_window)) {
        mbuf_trim(c.data.get(), -(c.length - static_cast<int32_t>(tp->receive_window)));
        c.length = static_cast<int32_t>(tp->receive_window);
        c.flags &= ~tcp_flag::fin;
    }
    tp->window_update_seq = s.seq - 1;
    tp->receive_urgent = s.seq;
    return true;
}

// SYN-received: an ACK that does not acknowledge our SYN is reset.
bool syn_acknowledged(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if (tp->state == TCPS_SYN_RECEIVED && (c.flags & tcp_flag::ack) &&
        (seq_leq(s.ack, tp->send_unacked) || seq_gt(s.ack, tp->send_max))) {
        c.reset_reason = TCP_RESET_OPEN_PORT;
        return c.stop(ending::drop_with_reset);
    }
    return true;
}

// A reset counts only within the window (RFC 5961): exactly at the next
// expected number it ends the connection; near it, an established
// connection answers with a challenge ACK.
bool reset_received(segment_context& c) {
    if (!(c.flags & tcp_flag::rst)) return true;
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    bool acceptable = seq_geq(s.seq, tp->last_ack_sent) && seq_lt(s.seq, tp->last_ack_sent + tp->receive_window);
    if (tp->receive_window == 0 && s.seq == tp->last_ack_sent) acceptable = true;
    if (acceptable) {
        switch (tp->state) {
        case TCPS_SYN_RECEIVED:
            c.ops->set_error(c.so, STACK_ECONNREFUSED);
            tp->state = TCPS_CLOSED;
            tcp_count(tcpstat.drops);
            tcp_close(tp);
            break;
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            if (tp->state == TCPS_ESTABLISHED && s.seq != tp->last_ack_sent) {
                // Near but not exact: a challenge ACK, not silence.
                challenge_ack(tp);
                break;
            }
            c.ops->set_error(c.so, STACK_ECONNRESET);
            tp->state = TCPS_CLOSED;
            tcp_count(tcpstat.drops);
            tcp_close(tp);
            break;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
            tcp_close(tp);
            break;
        default:
            break;
        }
    }
    return c.stop(ending::drop);
}

// PAWS: a timestamp older than the recent one marks an old duplicate,
// unless the recent one is itself too old to compare with.
bool timestamp_in_order(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_options& to = c.segment.options;
    if ((to.present & TOF_TIMESTAMP) && tp->recent_timestamp != 0 &&
        seq_lt(to.timestamp_value, tp->recent_timestamp)) {
        if (c.now - tp->recent_timestamp_age > paws_idle) {
            tp->recent_timestamp = 0;
        } else {
            tcp_count(tcpstat.pawsdrop);
            return c.stop(c.length ? ending::drop_after_ack : ending::drop);
        }
    }
    return true;
}

// Trimming to the receive window: what was received already goes from the
// front (a SYN-received connection resets what comes before the peer's
// SYN), what lies beyond the window from the back. Data for a socket that
// no application holds any more ends the connection.
bool trim_to_window(segment_context& c) {
    tcpcb* tp = c.tp;
    tcp_segment& s = c.segment;
    if (tp->state == TCPS_SYN_RECEIVED && seq_lt(s.seq, tp->initial_receive_seq)) {
        c.reset_reason = TCP_RESET_OPEN_PORT;
        return c.stop(ending::drop_with_reset);
    }
    int32_t todrop = seq_diff(tp->receive_next, s.seq);
    if (todrop > 0) {
        if (c.flags & tcp_flag::syn) {
            c.flags &= ~tcp_flag::syn;
            s.seq += 1;
            if (s.urgent > 1) {
                s.urgent -= 1;
            } else {
                c.flags &= ~tcp_flag::urg;
            }
            todrop -= 1;
        }
        if (todrop > c.length || (todrop == c.length && !(c.flags & tcp_flag::fin))) {
            c.flags &= ~tcp_flag::fin;
            tp->flags |= TF_ACKNOW;
            todrop = c.length;
            tcp_count(tcpstat.duplicate_packets);
        } else if (todrop > 0) {
            tcp_count(tcpstat.partial_duplicate_packets);
        }
        mbuf_trim(c.data.get(), todrop);
        s.seq += static_cast<uint32_t>(todrop);
        c.length -= todrop;
        if (s.urgent > todrop) {
            s.urgent = static_cast<uint16_t>(s.urgent - todrop);
        } else {
            c.flags &= ~tcp_flag::urg;
            s.urgent = 0;
        }
    }

    if (c.ops->has_descriptor && !c.ops->has_descriptor(c.so) && tp->state > TCPS_CLOSE_WAIT && c.length) {
        tcp_close(tp);
        tcp_count(tcpstat.received_after_close);
        return c.stop(ending::drop_with_reset);
    }

    todrop = seq_diff(s.seq + static_cast<uint32_t>(c.length), tp->receive_next + tp->receive_window);
    if (todrop > 0) {
        tcp_count(tcpstat.received_after_window);
        if (todrop >= c.length) {
            // A probe of a closed window is acknowledged; anything else
            // wholly beyond the window is dropped with an ACK.
            if (tp->receive_window == 0 && s.seq == tp->receive_next) {
                tp->flags |= TF_ACKNOW;
                tcp_count(tcpstat.window_probes);
            } else {
                return c.stop(ending::drop_after_ack);
            }
        }
        if (todrop > c.length) todrop = c.length;
        mbuf_trim(c.data.get(), -todrop);
        c.length -= todrop;
        c.flags &= ~(tcp_flag::push | tcp_flag::fin);
    }
    return true;
}

// A segment that covers the last ACK we sent brings the recent timestamp.
bool record_timestamp(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    const tcp_options& to = s.options;
    if ((to.present & TOF_TIMESTAMP) && seq_leq(s.seq, tp->last_ack_sent) &&
        seq_leq(tp->last_ack_sent,
                s.seq + static_cast<uint32_t>(c.length) + ((c.flags & (tcp_flag::syn | tcp_flag::fin)) ? 1 : 0))) {
        tp->recent_timestamp_age = c.now;
        tp->recent_timestamp = to.timestamp_value;
    }
    return true;
}

// An in-window SYN on a synchronised connection: a challenge ACK
// (RFC 5961) rather than a reset that a blind attacker could cause.
bool no_syn_in_window(segment_context& c) {
    if (!(c.flags & tcp_flag::syn)) return true;
    challenge_ack(c.tp);
    return c.stop(ending::drop);
}

// Newly acknowledged data: the RTT sample, the retransmission timer, the
// congestion window, the send buffer, and our FIN once it is acknowledged.
bool new_acknowledgement(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    uint32_t acked = s.ack - tp->send_unacked;
    tcp_count(tcpstat.received_ack_packets);
    tcp_count(tcpstat.received_ack_bytes, acked);
    undo_bad_retransmit(tp, c.now);
    rtt_sample(tp, s, c.now);
    inflight_limiter(tp, s.ack, c.now);
    if (s.ack == tp->send_max) {
        tcp_timer_stop(tp, TCPT_REXMT);
        c.need_output = true;
    } else if (!tcp_timer_active(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
    }
    if (acked == 0) return true;
    if (!(tp->flags & TF_FASTRECOVERY)) {
        uint32_t cw = tp->congestion_window;
        uint32_t incr = tp->max_segment;
        if (cw > tp->slow_start_threshold) incr = static_cast<uint32_t>(static_cast<uint64_t>(incr) * incr / cw);
        uint64_t limit = 65535ull << tp->send_scale;
        tp->congestion_window = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(cw) + incr, limit));
    }
    bool our_fin_acked;
    uint32_t sb_bytes = c.ops->send_bytes(c.so);
    if (acked > sb_bytes) {
        tp->send_window -= sb_bytes;
        c.ops->send_drop(c.so, sb_bytes);
        our_fin_acked = true;
    } else {
        c.ops->send_drop(c.so, acked);
        tp->send_window -= acked;
        our_fin_acked = false;
    }
    if (!(tp->flags & TF_FASTRECOVERY) && seq_gt(tp->send_unacked, tp->recover) && seq_leq(s.ack, tp->recover))
        tp->recover = s.ack - 1;
    if ((tp->flags & TF_FASTRECOVERY) && seq_geq(s.ack, tp->recover)) tp->flags &= ~TF_FASTRECOVERY;
    tp->send_unacked = s.ack;
    if (seq_lt(tp->send_next, tp->send_unacked)) tp->send_next = tp->send_unacked;

    if (our_fin_acked) {
        switch (tp->state) {
        case TCPS_FIN_WAIT_1:
            tp->state = TCPS_FIN_WAIT_2;
            if (!c.ops->can_receive(c.so)) {
                c.ops->disconnected(c.so);
                tcp_timer_arm(tp, TCPT_2MSL, tcp_max_idle);
            }
            break;
        case TCPS_CLOSING:
            tcp_enter_time_wait(tp);
            return c.stop(ending::drop);
        case TCPS_LAST_ACK:
            tcp_close(tp);
            return c.stop(ending::drop);
        default:
            break;
        }
    }
    return true;
}

// An ACK that acknowledges nothing new: the third in a row starts a fast
// retransmit, later ones inflate the window, the first two let one new
// segment out each (limited transmit). One that brings data or a window
// change goes on as an ordinary segment.
bool duplicate_acknowledgement(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if (c.length != 0 || c.window != tp->send_window) {
        tp->duplicate_acks = 0;
        return true;
    }
    tcp_count(tcpstat.duplicate_acks);
    if (!tcp_timer_active(tp, TCPT_REXMT) || s.ack != tp->send_unacked) {
        tp->duplicate_acks = 0;
        return true;
    }
    tp->duplicate_acks += 1;
    if (tp->duplicate_acks > 3 || (tp->flags & TF_FASTRECOVERY)) {
        tp->congestion_window += tp->max_segment;
        tcp_output(tp);
        return c.stop(ending::drop);
    }
    if (tp->duplicate_acks == 3) {
        if (seq_leq(s.ack, tp->recover)) {
            tp->duplicate_acks = 0;
            return true;
        }
        // Half the flight size, in whole segments: what was in the network at the loss, not a window never filled.
        uint32_t flight = tp->send_max - tp->send_unacked;
        uint32_t w = std::min(flight, tp->send_window) / 2 / tp->max_segment;
        if (w < 2) w = 2;
        tp->slow_start_threshold = w * tp->max_segment;
        tp->flags |= TF_FASTRECOVERY;
        tp->recover = tp->send_max;
        tcp_timer_stop(tp, TCPT_REXMT);
        tp->rtt_start = 0;
        tcp_seq onxt = tp->send_next;
        tp->send_next = s.ack;
        tp->congestion_window = tp->max_segment;
        tcp_count(tcpstat.fast_retransmits);
        tcp_trace_recovery(tp, tcp_recovery_event::fast_retransmit, tcp_timeout_cause::none, tp->duplicate_acks);
        tcp_output(tp);
        tp->congestion_window =
            tp->slow_start_threshold +
            tp->max_segment * static_cast<uint32_t>(tp->duplicate_acks - tp->limited_transmit);
        if (seq_gt(onxt, tp->send_next)) tp->send_next = onxt;
        return c.stop(ending::drop);
    }
    // Limited transmit: the first and second duplicate each let one new
    // segment out.
    if (tp->duplicate_acks == 1) tp->limited_transmit = 0;
    uint32_t saved_cwnd = tp->congestion_window;
    tcp_seq old_max = tp->send_max;
    tp->congestion_window = (tp->send_next - tp->send_unacked) +
                            static_cast<uint32_t>(tp->duplicate_acks - tp->limited_transmit) * tp->max_segment;
    tcp_output(tp);
    uint32_t sent = tp->send_max - old_max;
    if (sent > tp->max_segment) {
        tp->limited_transmit = 2;
    } else if (sent > 0) {
        tp->limited_transmit += 1;
    }
    tp->congestion_window = saved_cwnd;
    return c.stop(ending::drop);
}

// The ACK field: its absence (allowed only in SYN-received), the ACK that
// completes a passive open, one beyond what we sent, duplicates, and the
// way out of fast recovery (NewReno) before the new data is accounted.
bool acknowledgement(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if (!(c.flags & tcp_flag::ack)) {
        if (tp->state == TCPS_SYN_RECEIVED) return true;
        return c.stop((tp->flags & TF_ACKNOW) ? ending::drop_after_ack : ending::drop);
    }
    if (tp->state == TCPS_SYN_RECEIVED) {
        tcp_count(tcpstat.connects);
        c.ops->connected(c.so);
        set_scales(tp);
        tp->start_time = c.now;
        if (tp->flags & TF_NEEDFIN) {
            tp->state = TCPS_FIN_WAIT_1;
            tp->flags &= ~TF_NEEDFIN;
        } else {
            tp->state = TCPS_ESTABLISHED;
            tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);
        }
        if (c.length == 0 && !(c.flags & tcp_flag::fin)) {
            int none = 0;
            tcp_reassemble(tp, nullptr, &none, nullptr, sink_of(c.ep));
        }
        tp->window_update_seq = s.seq - 1;
    }

    if (seq_gt(s.ack, tp->send_max)) return c.stop(ending::drop_after_ack);
    if (seq_leq(s.ack, tp->send_unacked)) return duplicate_acknowledgement(c);

    if (tp->flags & TF_FASTRECOVERY) {
        if (seq_lt(s.ack, tp->recover)) {
            // Partial acknowledgement: the next hole goes out at once.
            tcp_timer_stop(tp, TCPT_REXMT);
            tp->rtt_start = 0;
            tcp_seq onxt = tp->send_next;
            uint32_t ocwnd = tp->congestion_window;
            uint32_t acked = s.ack - tp->send_unacked;
            tp->send_next = s.ack;
            tp->congestion_window = tp->max_segment + acked;
            tp->flags |= TF_ACKNOW;
            tcp_output(tp);
            tp->congestion_window = ocwnd;
            if (seq_gt(onxt, tp->send_next)) tp->send_next = onxt;
            tp->congestion_window =
                (tp->congestion_window > acked ? tp->congestion_window - acked : 0) + tp->max_segment;
        } else {
            if (seq_gt(tp->slow_start_threshold + s.ack, tp->send_max)) {
                tp->congestion_window = tp->send_max - s.ack + tp->max_segment;
            } else {
                tp->congestion_window = tp->slow_start_threshold;
            }
        }
    }
    tp->duplicate_acks = 0;
    return new_acknowledgement(c);
}

// A newer window from the peer (by sequence, then acknowledgement, then
// size) replaces the send window.
bool window_update(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if ((c.flags & tcp_flag::ack) &&
        (seq_lt(tp->window_update_seq, s.seq) ||
         (tp->window_update_seq == s.seq &&
          (seq_lt(tp->window_update_ack, s.ack) || (tp->window_update_ack == s.ack && c.window > tp->send_window))))) {
        if (c.length == 0 && tp->window_update_ack == s.ack && c.window > tp->send_window)
            tcp_count(tcpstat.received_window_updates);
        tp->send_window = c.window;
        tp->window_update_seq = s.seq;
        tp->window_update_ack = s.ack;
        if (tp->send_window > tp->max_send_window) tp->max_send_window = tp->send_window;
        c.need_output = true;
    }
    return true;
}

// Urgent data. The pointer points just past the urgent byte. A pointer
// that would put the mark beyond what a receive buffer can ever hold is
// ignored.
bool urgent_data(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if ((c.flags & tcp_flag::urg) && s.urgent && tp->state < TCPS_TIME_WAIT &&
        static_cast<uint32_t>(s.urgent) + c.ops->receive_bytes(c.so) <= tcp_buffer_auto_max) {
        if (seq_gt(s.seq + s.urgent, tp->receive_urgent)) {
            tp->receive_urgent = s.seq + s.urgent;
            if (c.ops->set_oob_mark) c.ops->set_oob_mark(c.so, tp->receive_urgent - tp->receive_next);
            tp->oob_flags = 0;
        }
        // The urgent byte is in this segment: unless the socket reads it in
        // line, it leaves the stream for the out-of-band read. Its sequence
        // number still counts (receive_next covers it, and reassembly
        // knows the byte is gone when it trims the segment).
        if (s.urgent <= c.length && c.ops->oob_inline && !c.ops->oob_inline(c.so)) {
            tp->oob_byte = pull_out_byte(c.data.get(), s.urgent - 1);
            tp->oob_flags = TCPOOB_HAVEDATA;
            c.taken_out = s.urgent - 1;
        }
    } else if (seq_gt(tp->receive_next, tp->receive_urgent)) {
        tp->receive_urgent = tp->receive_next;
    }
    return true;
}

// The data: in order onto the receive buffer (the ACK delayed when it may
// be), out of order into reassembly (ACKed at once). A FIN that is not yet
// in order waits in reassembly too.
bool deliver_data(segment_context& c) {
    tcpcb* tp = c.tp;
    const tcp_segment& s = c.segment;
    if ((c.length || (c.flags & tcp_flag::fin)) && tp->state < TCPS_TIME_WAIT) {
        if (s.seq == tp->receive_next && !tp->reassembly_queue && tcp_have_established(tp->state)) {
            if (delay_ack(tp)) {
                tp->flags |= TF_DELACK;
            } else {
                tp->flags |= TF_ACKNOW;
            }
            tp->receive_next += static_cast<uint32_t>(c.length);
            tcp_count(tcpstat.received_bytes, static_cast<uint32_t>(c.length));
            if (c.length && c.ops->can_receive(c.so)) {
                c.ops->receive_append(c.so, c.data.release());
            } else {
                c.data.reset();
            }
        } else {
            tcp_count(tcpstat.out_of_order_packets);
            tcp_reass_segment seg{s.seq, c.flags, c.taken_out};
            int length = c.length;
            int fin = tcp_reassemble(tp, &seg, &length, c.data.release(), sink_of(c.ep));
            c.flags = static_cast<uint8_t>((c.flags & ~tcp_flag::fin) | fin);
            tp->flags |= TF_ACKNOW;
        }
    } else {
        c.data.reset();
        c.flags &= ~tcp_flag::fin;
    }
    return true;
}

// The peer's FIN, in order: nothing more to receive, and the state moves
// on (FIN-wait-2 into time-wait, which ends processing).
bool fin_received(segment_context& c) {
    tcpcb* tp = c.tp;
    if (!(c.flags & tcp_flag::fin) || tp->state >= TCPS_TIME_WAIT) return true;
    c.ops->cant_receive_more(c.so);
    tp->flags |= TF_ACKNOW;
    tp->receive_next += 1;
    switch (tp->state) {
    case TCPS_SYN_RECEIVED:
        tp->start_time = c.now;
        [[fallthrough]];
    case TCPS_ESTABLISHED:
        tp->state = TCPS_CLOSE_WAIT;
        break;
    case TCPS_FIN_WAIT_1:
        tp->state = TCPS_CLOSING;
        break;
    case TCPS_FIN_WAIT_2:
        tcp_enter_time_wait(tp);
        return c.stop(ending::drop);
    default:
        break;
    }
    return true;
}

// What the segment made due goes out: an ACK, a window update, new data.
void respond(segment_context& c) {
    c.locks.release_list();
    if (c.need_output || (c.tp->flags & TF_ACKNOW)) tcp_output(c.tp);
}

// The phases in their order, each returning whether processing goes on.
// The answer to our SYN skips the checks of a synchronised connection.
void run_phases(segment_context& c) {
    arrive(c);
    if (!fast_path(c)) return;
    measure_receive_window(c);
    const bool go_on = c.tp->state == TCPS_SYN_SENT
                           ? syn_sent(c) && (!(c.flags & tcp_flag::ack) || new_acknowledgement(c))
                           : syn_acknowledged(c) && reset_received(c) && timestamp_in_order(c) &&
                                 trim_to_window(c) && record_timestamp(c) && no_syn_in_window(c) &&
                                 acknowledgement(c);
    if (go_on && window_update(c) && urgent_data(c) && deliver_data(c) && fin_received(c)) respond(c);
}

// The end of every segment: the delayed ACK of one processed, or the
// answer to one dropped. The locks and the data go with their owners.
void finish(segment_context& c) {
    tcpcb* tp = c.tp;
    tcp_segment& s = c.segment;
    switch (c.end) {
    case ending::done:
        if (tp->flags & TF_DELACK) {
            tp->flags &= ~TF_DELACK;
            tcp_timer_arm(tp, TCPT_DELACK, tcp_delayed_ack_time);
        }
        break;
    case ending::drop_after_ack:
        // In SYN-received, an ACK outside what we sent is answered with a
        // reset rather than an ACK.
        if (c.ep->tp == tp && tp->state == TCPS_SYN_RECEIVED && (c.flags & tcp_flag::ack) &&
            (seq_gt(tp->send_unacked, s.ack) || seq_gt(s.ack, tp->send_max))) {
            s.flags = c.flags;
            s.length = c.length;
            tcp_reset_answer(s, TCP_RESET_OPEN_PORT);
            break;
        }
        c.locks.release_list();
        if (c.ep->tp == tp) {
            tp->flags |= TF_ACKNOW;
            tcp_output(tp);
        }
        break;
    case ending::drop_with_reset:
        s.length = c.length;
        tcp_reset_answer(s, c.reset_reason);
        break;
    case ending::drop:
        break;
    }
}

}  // namespace

void tcp_segment_arrives(tcpcb* tp, tcp_segment& s) {
    tcp_endpoint* ep = tp->endpoint;
    segment_locks locks(ep);
    segment_context c{.tp = tp,
                      .ep = ep,
                      .ops = ep->ops,
                      .so = ep->socket,
                      .segment = s,
                      .locks = locks,
                      .now = stack_ticks(),
                      .flags = s.flags,
                      .length = s.length,
                      .data = mbuf_chain(std::exchange(s.data, nullptr)),
                      .window = scaled_window(tp, s)};
    run_phases(c);
    finish(c);
}

}  // namespace Kstn::System::Net
