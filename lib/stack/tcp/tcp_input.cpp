// TCP input: segment checks and the state machine of a connection.
#include "lib/stack/tcp/tcp_input.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_subr.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_trace.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// PAWS: a recent timestamp older than 24 days is forgotten.
constexpr uint32_t paws_idle = 24u * 24 * 3600 * hz;

enum class ending { done, drop, drop_after_ack, drop_with_reset };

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

response_rate_limit closed_port_limit{"closed port RST response", {0}, {0}};
response_rate_limit open_port_limit{"open port RST response", {0}, {0}};

}  // namespace

void tcp_reset_answer(const tcp_segment& s, int reason) {
    if (s.flags & tcp_flag::rst) return;
    // response_rate_check lets limit - 1 through in a second.
    if (reason == TCP_RESET_CLOSED_PORT && !response_rate_check(&closed_port_limit, 201)) return;
    if (reason == TCP_RESET_OPEN_PORT && !response_rate_check(&open_port_limit, 201)) return;
    if (s.flags & tcp_flag::ack) {
        tcp_respond(nullptr, s.key, 0, s.ack, tcp_flag::rst);
    } else {
        uint32_t extent = static_cast<uint32_t>(s.length) + ((s.flags & tcp_flag::syn) ? 1 : 0);
        tcp_respond(nullptr, s.key, s.seq + extent, 0, tcp_flag::rst | tcp_flag::ack);
    }
}

bool tcp_parse_ipv4_segment(mbuf* m, const ip_delivery& delivery, tcp_segment* s) {
    *s = tcp_segment{};
    tcp_count(tcpstat.received_total);
    const int header_length = delivery.header_length;
    int total = mbuf_chain_length(m);
    if (total < header_length + tcp_header_size) {
        tcp_count(tcpstat.too_short);
        mbuf_free_chain(m);
        return false;
    }
    const uint32_t source = delivery.source.ipv4(), destination = delivery.destination.ipv4();
    int tcp_length = total - header_length;
    // Verified with the pseudo-header sum; nothing of the received header
    // is written.
    uint32_t sum = static_cast<uint16_t>(~internet_checksum_mbuf(m, total, header_length));
    sum += internet_checksum_pseudo_header(source, destination, host_to_be32(static_cast<uint32_t>(tcp_length + 6)));
    if (checksum_fold16(sum) != 0xffff) {
        tcp_count(tcpstat.bad_checksum);
        mbuf_free_chain(m);
        return false;
    }
    tcp_header th;
    mbuf_copy_data(m, header_length, tcp_header_size, &th);
    int offset = tcp_header_length(th);
    if (offset < tcp_header_size || offset > tcp_length) {
        tcp_count(tcpstat.bad_offset);
        mbuf_free_chain(m);
        return false;
    }
    s->key = tcp_key_ipv4(source, th.source_port, destination, th.destination_port);
    s->seq = load_be32(&th.sequence);
    s->ack = load_be32(&th.acknowledgement);
    s->flags = th.flags & 0x3f;
    s->window = load_be16(&th.window);
    s->urgent = load_be16(&th.urgent);
    s->ttl = delivery.ttl;
    if (offset > tcp_header_size) {
        uint8_t options[tcp_max_options];
        mbuf_copy_data(m, header_length + tcp_header_size, offset - tcp_header_size, options);
        tcp_parse_options(options, offset - tcp_header_size, (s->flags & tcp_flag::syn) != 0, &s->options);
        s->has_options = true;
    }
    s->length = tcp_length - offset;
    if (s->length > 0) {
        mbuf_trim(m, header_length + offset);
        s->data = m;
    } else {
        mbuf_free_chain(m);
    }
    return true;
}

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

void tcp_segment_arrives(tcpcb* tp, tcp_segment& s) {
    tcp_endpoint* ep = tp->endpoint;
    const tcp_socket_ops* ops = ep->ops;
    void* so = ep->socket;
    bool list_held = true;
    auto release_list = [&] {
        if (list_held) {
            stack_unlock(&tcp_list_lock);
            list_held = false;
        }
    };
    uint32_t now = stack_ticks();
    uint8_t thflags = s.flags;
    int32_t tlen = s.length;
    mbuf* data = s.data;
    s.data = nullptr;
    bool need_output = false;
    bool our_fin_acked = false;
    tcp_options& to = s.options;
    // The ACK that completes a handshake already counts in the shift the
    // connection agreed to (the scales take effect with that very ACK).
    uint8_t shift = tp->send_scale;
    if (tp->state == TCPS_SYN_RECEIVED && (tp->flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE))
        shift = tp->requested_send_scale;
    uint32_t tiwin = (thflags & tcp_flag::syn) ? s.window : static_cast<uint32_t>(s.window) << shift;
    if ((to.present & TOF_TIMESTAMP) && to.timestamp_echo != 0 && seq_gt(to.timestamp_echo, now))
        to.timestamp_echo = 0;

    ending end = ending::done;
    int reset_reason = TCP_RESET_UNLIMITED;
    tcp_count(tcpstat.received_packets);
    tp->last_receive_time = now;
    if (tcp_have_established(tp->state)) tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);

    if (tp->state == TCPS_SYN_SENT && (thflags & tcp_flag::syn)) {
        if (to.present & TOF_SCALE) {
            tp->flags |= TF_RCVD_SCALE;
            tp->requested_send_scale = to.scale;
        }
        if (to.present & TOF_TIMESTAMP) {
            tp->flags |= TF_RCVD_TSTMP;
            tp->recent_timestamp = to.timestamp_value;
            tp->recent_timestamp_age = now;
        }
        // Without an MSS option too, so that the segment size and the
        // initial window are set.
        tcp_set_mss(tp, (to.present & TOF_MSS) ? to.mss : tcp_mss_no_option, mss_context(ep));
    }

    // Header prediction.
    if (tp->state == TCPS_ESTABLISHED &&
        (thflags & (tcp_flag::syn | tcp_flag::fin | tcp_flag::rst | tcp_flag::urg | tcp_flag::ack)) == tcp_flag::ack &&
        !(tp->flags & TF_NEEDFIN) &&
        (!(to.present & TOF_TIMESTAMP) || seq_geq(to.timestamp_value, tp->recent_timestamp)) &&
        s.seq == tp->receive_next && tiwin != 0 && tiwin == tp->send_window && tp->send_next == tp->send_max) {
        if ((to.present & TOF_TIMESTAMP) && seq_leq(s.seq, tp->last_ack_sent)) {
            tp->recent_timestamp_age = now;
            tp->recent_timestamp = to.timestamp_value;
        }
        if (tlen == 0) {
            if (seq_gt(s.ack, tp->send_unacked) && seq_leq(s.ack, tp->send_max) &&
                tp->congestion_window >= tp->send_window && !(tp->flags & TF_FASTRECOVERY) && to.sack_count == 0) {
                release_list();
                tcp_count(tcpstat.predicted_acks);
                undo_bad_retransmit(tp, now);
                rtt_sample(tp, s, now);
                inflight_limiter(tp, s.ack, now);
                uint32_t acked = s.ack - tp->send_unacked;
                tcp_count(tcpstat.received_ack_packets);
                tcp_count(tcpstat.received_ack_bytes, acked);
                ops->send_drop(so, acked);
                if (seq_gt(tp->send_unacked, tp->recover) && seq_leq(s.ack, tp->recover)) tp->recover = s.ack - 1;
                tp->send_unacked = s.ack;
                tp->window_update_ack = s.ack;
                tp->duplicate_acks = 0;
                mbuf_free_chain(data);
                if (tp->send_unacked == tp->send_max) {
                    tcp_timer_stop(tp, TCPT_REXMT);
                } else if (!tcp_timer_active(tp, TCPT_PERSIST)) {
                    tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
                }
                if (ops->send_bytes(so)) tcp_output(tp);
                goto delayed_ack;
            }
        } else if (s.ack == tp->send_unacked && !tp->reassembly_queue &&
                   static_cast<uint32_t>(tlen) <= receive_space(ep)) {
            release_list();
            tcp_count(tcpstat.predicted_data);
            tcp_count(tcpstat.received_bytes, static_cast<uint32_t>(tlen));
            tp->receive_next += static_cast<uint32_t>(tlen);
            tp->window_update_seq = s.seq;
            tp->receive_urgent = tp->receive_next;
            if (ops->can_receive(so)) {
                ops->receive_append(so, data);
            } else {
                mbuf_free_chain(data);
            }
            if (delay_ack(tp)) {
                tp->flags |= TF_DELACK;
            } else {
                tp->flags |= TF_ACKNOW;
                tcp_output(tp);
            }
            goto delayed_ack;
        }
    }

    // Slow path.
    tp->receive_window = std::max(receive_space(ep), static_cast<uint32_t>(
                                                         std::max<int32_t>(0, seq_diff(tp->receive_advertised,
                                                                                       tp->receive_next))));
    switch (tp->state) {
    case TCPS_SYN_RECEIVED:
        if ((thflags & tcp_flag::ack) && (seq_leq(s.ack, tp->send_unacked) || seq_gt(s.ack, tp->send_max))) {
            end = ending::drop_with_reset;
            reset_reason = TCP_RESET_OPEN_PORT;
            goto finish;
        }
        break;
    case TCPS_SYN_SENT:
        if ((thflags & tcp_flag::ack) && (seq_leq(s.ack, tp->initial_send_seq) || seq_gt(s.ack, tp->send_max))) {
            end = ending::drop_with_reset;
            goto finish;
        }
        if (thflags & tcp_flag::rst) {
            if (thflags & tcp_flag::ack) tcp_drop(tp, STACK_ECONNREFUSED);
            end = ending::drop;
            goto finish;
        }
        if (!(thflags & tcp_flag::syn)) {
            end = ending::drop;
            goto finish;
        }
        tp->initial_receive_seq = s.seq;
        tp->receive_next = tp->receive_advertised = s.seq + 1;
        if (thflags & tcp_flag::ack) {
            tcp_count(tcpstat.connects);
            ops->connected(so);
            set_scales(tp);
            tp->receive_advertised += tp->receive_window;
            tp->send_unacked += 1;
            if (delay_ack(tp) && tlen != 0) {
                tcp_timer_arm(tp, TCPT_DELACK, tcp_delayed_ack_time);
            } else {
                tp->flags |= TF_ACKNOW;
            }
            tp->start_time = now;
            if (tp->flags & TF_NEEDFIN) {
                tp->state = TCPS_FIN_WAIT_1;
                tp->flags &= ~TF_NEEDFIN;
                thflags &= ~tcp_flag::syn;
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
        if (tlen > static_cast<int32_t>(tp->receive_window)) {
            mbuf_trim(data, -(tlen - static_cast<int32_t>(tp->receive_window)));
            tlen = static_cast<int32_t>(tp->receive_window);
            thflags &= ~tcp_flag::fin;
        }
        tp->window_update_seq = s.seq - 1;
        tp->receive_urgent = s.seq;
        if (thflags & tcp_flag::ack) goto process_ack;
        goto step6;
    default:
        break;
    }

    if (thflags & tcp_flag::rst) {
        bool acceptable = seq_geq(s.seq, tp->last_ack_sent) &&
                          seq_lt(s.seq, tp->last_ack_sent + tp->receive_window);
        if (tp->receive_window == 0 && s.seq == tp->last_ack_sent) acceptable = true;
        if (acceptable) {
            switch (tp->state) {
            case TCPS_SYN_RECEIVED:
                ops->set_error(so, STACK_ECONNREFUSED);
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
                ops->set_error(so, STACK_ECONNRESET);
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
        end = ending::drop;
        goto finish;
    }

    // PAWS.
    if ((to.present & TOF_TIMESTAMP) && tp->recent_timestamp != 0 &&
        seq_lt(to.timestamp_value, tp->recent_timestamp)) {
        if (now - tp->recent_timestamp_age > paws_idle) {
            tp->recent_timestamp = 0;
        } else {
            tcp_count(tcpstat.pawsdrop);
            end = tlen ? ending::drop_after_ack : ending::drop;
            goto finish;
        }
    }

    if (tp->state == TCPS_SYN_RECEIVED && seq_lt(s.seq, tp->initial_receive_seq)) {
        end = ending::drop_with_reset;
        reset_reason = TCP_RESET_OPEN_PORT;
        goto finish;
    }

    {
        // Leading trim.
        int32_t todrop = seq_diff(tp->receive_next, s.seq);
        if (todrop > 0) {
            if (thflags & tcp_flag::syn) {
                thflags &= ~tcp_flag::syn;
                s.seq += 1;
                if (s.urgent > 1) {
                    s.urgent -= 1;
                } else {
                    thflags &= ~tcp_flag::urg;
                }
                todrop -= 1;
            }
            if (todrop > tlen || (todrop == tlen && !(thflags & tcp_flag::fin))) {
                thflags &= ~tcp_flag::fin;
                tp->flags |= TF_ACKNOW;
                todrop = tlen;
                tcp_count(tcpstat.duplicate_packets);
            } else if (todrop > 0) {
                tcp_count(tcpstat.partial_duplicate_packets);
            }
            mbuf_trim(data, todrop);
            s.seq += static_cast<uint32_t>(todrop);
            tlen -= todrop;
            if (s.urgent > todrop) {
                s.urgent = static_cast<uint16_t>(s.urgent - todrop);
            } else {
                thflags &= ~tcp_flag::urg;
                s.urgent = 0;
            }
        }
    }

    if (ops->has_descriptor && !ops->has_descriptor(so) && tp->state > TCPS_CLOSE_WAIT && tlen) {
        tcp_close(tp);
        tcp_count(tcpstat.received_after_close);
        end = ending::drop_with_reset;
        goto finish;
    }

    {
        // Trailing trim.
        int32_t todrop = seq_diff(s.seq + static_cast<uint32_t>(tlen), tp->receive_next + tp->receive_window);
        if (todrop > 0) {
            tcp_count(tcpstat.received_after_window);
            if (todrop >= tlen) {
                if (tp->receive_window == 0 && s.seq == tp->receive_next) {
                    tp->flags |= TF_ACKNOW;
                    tcp_count(tcpstat.window_probes);
                } else {
                    end = ending::drop_after_ack;
                    goto finish;
                }
            }
            if (todrop > tlen) todrop = tlen;
            mbuf_trim(data, -todrop);
            tlen -= todrop;
            thflags &= ~(tcp_flag::push | tcp_flag::fin);
        }
    }

    if ((to.present & TOF_TIMESTAMP) && seq_leq(s.seq, tp->last_ack_sent) &&
        seq_leq(tp->last_ack_sent,
                s.seq + static_cast<uint32_t>(tlen) + ((thflags & (tcp_flag::syn | tcp_flag::fin)) ? 1 : 0))) {
        tp->recent_timestamp_age = now;
        tp->recent_timestamp = to.timestamp_value;
    }

    if (thflags & tcp_flag::syn) {
        // An in-window SYN on a synchronised connection: a challenge ACK
        // (RFC 5961) rather than a reset that a blind attacker could cause.
        challenge_ack(tp);
        end = ending::drop;
        goto finish;
    }

    if (!(thflags & tcp_flag::ack)) {
        if (tp->state == TCPS_SYN_RECEIVED) goto step6;
        end = (tp->flags & TF_ACKNOW) ? ending::drop_after_ack : ending::drop;
        goto finish;
    }

    if (tp->state == TCPS_SYN_RECEIVED) {
        tcp_count(tcpstat.connects);
        ops->connected(so);
        set_scales(tp);
        tp->start_time = now;
        if (tp->flags & TF_NEEDFIN) {
            tp->state = TCPS_FIN_WAIT_1;
            tp->flags &= ~TF_NEEDFIN;
        } else {
            tp->state = TCPS_ESTABLISHED;
            tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_idle);
        }
        if (tlen == 0 && !(thflags & tcp_flag::fin)) {
            int none = 0;
            tcp_reassemble(tp, nullptr, &none, nullptr, sink_of(ep));
        }
        tp->window_update_seq = s.seq - 1;
    }

    // Acknowledgements.
    if (seq_gt(s.ack, tp->send_max)) {
        end = ending::drop_after_ack;
        goto finish;
    }
    if (seq_leq(s.ack, tp->send_unacked)) {
        if (tlen != 0 || tiwin != tp->send_window) {
            tp->duplicate_acks = 0;
            goto step6;
        }
        tcp_count(tcpstat.duplicate_acks);
        if (!tcp_timer_active(tp, TCPT_REXMT) || s.ack != tp->send_unacked) {
            tp->duplicate_acks = 0;
            goto step6;
        }
        tp->duplicate_acks += 1;
        if (tp->duplicate_acks > 3 || (tp->flags & TF_FASTRECOVERY)) {
            tp->congestion_window += tp->max_segment;
            tcp_output(tp);
            end = ending::drop;
            goto finish;
        }
        if (tp->duplicate_acks == 3) {
            if (seq_leq(s.ack, tp->recover)) {
                tp->duplicate_acks = 0;
                goto step6;
            }
            // Half the flight size, in whole segments.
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
            tcp_trace_recovery(tp, tcp_recovery_event::fast_retransmit, tcp_timeout_cause::none,
                               tp->duplicate_acks);
            tcp_output(tp);
            tp->congestion_window =
                tp->slow_start_threshold +
                tp->max_segment * static_cast<uint32_t>(tp->duplicate_acks - tp->limited_transmit);
            if (seq_gt(onxt, tp->send_next)) tp->send_next = onxt;
            end = ending::drop;
            goto finish;
        }
        // Limited transmit: the first and second duplicate each let one
        // new segment out.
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
        end = ending::drop;
        goto finish;
    }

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
            tp->congestion_window = (tp->congestion_window > acked ? tp->congestion_window - acked : 0) +
                                    tp->max_segment;
        } else {
            if (seq_gt(tp->slow_start_threshold + s.ack, tp->send_max)) {
                tp->congestion_window = tp->send_max - s.ack + tp->max_segment;
            } else {
                tp->congestion_window = tp->slow_start_threshold;
            }
        }
    }
    tp->duplicate_acks = 0;

process_ack : {
    uint32_t acked = s.ack - tp->send_unacked;
    tcp_count(tcpstat.received_ack_packets);
    tcp_count(tcpstat.received_ack_bytes, acked);
    undo_bad_retransmit(tp, now);
    rtt_sample(tp, s, now);
    inflight_limiter(tp, s.ack, now);
    if (s.ack == tp->send_max) {
        tcp_timer_stop(tp, TCPT_REXMT);
        need_output = true;
    } else if (!tcp_timer_active(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
    }
    if (acked == 0) goto step6;
    if (!(tp->flags & TF_FASTRECOVERY)) {
        uint32_t cw = tp->congestion_window;
        uint32_t incr = tp->max_segment;
        if (cw > tp->slow_start_threshold) incr = static_cast<uint32_t>(static_cast<uint64_t>(incr) * incr / cw);
        uint64_t limit = 65535ull << tp->send_scale;
        tp->congestion_window = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(cw) + incr, limit));
    }
    uint32_t sb_bytes = ops->send_bytes(so);
    if (acked > sb_bytes) {
        tp->send_window -= sb_bytes;
        ops->send_drop(so, sb_bytes);
        our_fin_acked = true;
    } else {
        ops->send_drop(so, acked);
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
            if (!ops->can_receive(so)) {
                ops->disconnected(so);
                tcp_timer_arm(tp, TCPT_2MSL, tcp_max_idle);
            }
            break;
        case TCPS_CLOSING:
            tcp_enter_time_wait(tp);
            end = ending::drop;
            goto finish;
        case TCPS_LAST_ACK:
            tcp_close(tp);
            end = ending::drop;
            goto finish;
        default:
            break;
        }
    }
}

step6:
    if ((thflags & tcp_flag::ack) &&
        (seq_lt(tp->window_update_seq, s.seq) ||
         (tp->window_update_seq == s.seq &&
          (seq_lt(tp->window_update_ack, s.ack) || (tp->window_update_ack == s.ack && tiwin > tp->send_window))))) {
        if (tlen == 0 && tp->window_update_ack == s.ack && tiwin > tp->send_window)
            tcp_count(tcpstat.received_window_updates);
        tp->send_window = tiwin;
        tp->window_update_seq = s.seq;
        tp->window_update_ack = s.ack;
        if (tp->send_window > tp->max_send_window) tp->max_send_window = tp->send_window;
        need_output = true;
    }

    // Urgent data. The pointer points just past the urgent byte. A pointer
    // that would put the mark beyond what a receive buffer can ever hold
    // is ignored.
    if ((thflags & tcp_flag::urg) && s.urgent && tp->state < TCPS_TIME_WAIT &&
        static_cast<uint32_t>(s.urgent) + ops->receive_bytes(so) <= tcp_buffer_auto_max) {
        if (seq_gt(s.seq + s.urgent, tp->receive_urgent)) {
            tp->receive_urgent = s.seq + s.urgent;
            if (ops->set_oob_mark) ops->set_oob_mark(so, tp->receive_urgent - tp->receive_next);
            tp->oob_flags = 0;
        }
        // The urgent byte is in this segment: unless the socket reads it in
        // line, it leaves the stream for the out-of-band read. Its sequence
        // number still counts (receive_next covers it).
        if (s.urgent <= tlen && ops->oob_inline && !ops->oob_inline(so)) {
            tp->oob_byte = pull_out_byte(data, s.urgent - 1);
            tp->oob_flags = TCPOOB_HAVEDATA;
        }
    } else if (seq_gt(tp->receive_next, tp->receive_urgent)) {
        tp->receive_urgent = tp->receive_next;
    }

    if ((tlen || (thflags & tcp_flag::fin)) && tp->state < TCPS_TIME_WAIT) {
        if (s.seq == tp->receive_next && !tp->reassembly_queue && tcp_have_established(tp->state)) {
            if (delay_ack(tp)) {
                tp->flags |= TF_DELACK;
            } else {
                tp->flags |= TF_ACKNOW;
            }
            tp->receive_next += static_cast<uint32_t>(tlen);
            tcp_count(tcpstat.received_bytes, static_cast<uint32_t>(tlen));
            if (tlen && ops->can_receive(so)) {
                ops->receive_append(so, data);
            } else {
                mbuf_free_chain(data);
            }
            data = nullptr;
        } else {
            tcp_count(tcpstat.out_of_order_packets);
            tcp_reass_segment seg{s.seq, thflags};
            int length = tlen;
            int fin = tcp_reassemble(tp, &seg, &length, data, sink_of(ep));
            thflags = static_cast<uint8_t>((thflags & ~tcp_flag::fin) | fin);
            data = nullptr;
            tp->flags |= TF_ACKNOW;
        }
    } else {
        mbuf_free_chain(data);
        data = nullptr;
        thflags &= ~tcp_flag::fin;
    }

    if ((thflags & tcp_flag::fin) && tp->state < TCPS_TIME_WAIT) {
        ops->cant_receive_more(so);
        tp->flags |= TF_ACKNOW;
        tp->receive_next += 1;
        switch (tp->state) {
        case TCPS_SYN_RECEIVED:
            tp->start_time = now;
            [[fallthrough]];
        case TCPS_ESTABLISHED:
            tp->state = TCPS_CLOSE_WAIT;
            break;
        case TCPS_FIN_WAIT_1:
            tp->state = TCPS_CLOSING;
            break;
        case TCPS_FIN_WAIT_2:
            tcp_enter_time_wait(tp);
            end = ending::drop;
            goto finish;
        default:
            break;
        }
    }

    release_list();
    if (need_output || (tp->flags & TF_ACKNOW)) tcp_output(tp);

delayed_ack:
    if (tp->flags & TF_DELACK) {
        tp->flags &= ~TF_DELACK;
        tcp_timer_arm(tp, TCPT_DELACK, tcp_delayed_ack_time);
    }
    release_list();
    tcp_endpoint_unlock(ep);
    return;

finish:
    switch (end) {
    case ending::drop_after_ack:
        if (tp && ep->tp == tp && tp->state == TCPS_SYN_RECEIVED && (thflags & tcp_flag::ack) &&
            (seq_gt(tp->send_unacked, s.ack) || seq_gt(s.ack, tp->send_max))) {
            s.flags = thflags;
            s.length = tlen;
            tcp_reset_answer(s, TCP_RESET_OPEN_PORT);
            break;
        }
        release_list();
        if (ep->tp == tp) {
            tp->flags |= TF_ACKNOW;
            tcp_output(tp);
        }
        break;
    case ending::drop_with_reset:
        s.length = tlen;
        tcp_reset_answer(s, reset_reason);
        break;
    default:
        break;
    }
    mbuf_free_chain(data);
    release_list();
    tcp_endpoint_unlock(ep);
}

}  // namespace Kstn::System::Net
