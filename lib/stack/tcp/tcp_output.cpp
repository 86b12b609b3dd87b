// TCP output.
#include "lib/stack/tcp/tcp_output.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_ipv6.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

// Indexed by the connection state (tp->state in tcp_output), so its order must follow the state
// numbering. tcp_output starts each segment's flags from this entry and then drops SYN, FIN or RST
// as the send position requires. Listen contributes no flags.
const uint8_t tcp_state_flags[11] = {
    tcp_flag::rst | tcp_flag::ack,  // closed
    0,                              // listen
    tcp_flag::syn,                  // SYN-sent
    tcp_flag::syn | tcp_flag::ack,  // SYN-received
    tcp_flag::ack,                  // established
    tcp_flag::ack,                  // close-wait
    tcp_flag::fin | tcp_flag::ack,  // FIN-wait-1
    tcp_flag::fin | tcp_flag::ack,  // closing
    tcp_flag::fin | tcp_flag::ack,  // last-ACK
    tcp_flag::ack,                  // FIN-wait-2
    tcp_flag::ack,                  // time-wait
};

namespace {

// Null: each packet goes to the output of its family.
std::atomic<tcp_output_routine> output_routine{nullptr};

}  // namespace

// A null routine puts packets back on the output of their own family. The atomic store lets the
// next tcp_ip_output load see the change.
void tcp_set_output_routine(tcp_output_routine routine) { output_routine.store(routine); }

namespace {

// The control block behind an endpoint (none for endpoints of tests).
const inpcb* block_of(const tcp_endpoint* ep) { return ep ? static_cast<const inpcb*>(ep->owner) : nullptr; }

// The socket's options, also once time-wait has taken the socket away.
int socket_options_of(const inpcb* b) { return b->so ? inpcb_socket_options(b->so) : b->timewait_socket_options; }

}  // namespace

// When a routine is set, it receives every packet as built, with no IP options and no do-not-route
// flag; its result is the returned error.
int tcp_ip_output(mbuf* packet, const tcp_endpoint* ep, bool bare) {
    if (tcp_output_routine routine = output_routine.load()) return routine(packet);
    const inpcb* block = block_of(ep);
    const bool dont_route = block && (socket_options_of(block) & SO_DONTROUTE_STACK);
    // tcp_build_segment puts the IP header at packet->data, so the high nibble of the first byte
    // is the version, and 6 selects IPv6.
    if ((packet->data[0] >> 4) == 6) {
        auto* options = ep && ep->ipv6_options ? static_cast<ipv6_packet_options*>(*ep->ipv6_options) : nullptr;
        return ipv6_output(packet, options, nullptr, dont_route ? IPV6_OUTPUT_DONT_ROUTE : 0, nullptr, nullptr,
                           nullptr);
    }
    // Bare segments from tcp_respond leave without the block's IPv4 options.
    mbuf* ip_options = block && !bare ? block->ipv4_options : nullptr;
    return ipv4_output(packet, ip_options, nullptr, dont_route ? IP_ROUTETOIF : 0, nullptr, nullptr);
}

// Returns 0 for IPv6 keys, for endpoints without a block, and when no IPv4 options are stored.
int tcp_ip_option_length(const tcp_endpoint* ep) {
    // IPv6 sticky options carry no extension headers here: nothing to count.
    const inpcb* block = block_of(ep);
    if (!block || ep->key.ipv6 || !block->ipv4_options) return 0;
    // The stored options begin with the first-hop address, which never
    // goes on the wire.
    int length = mbuf_chain_length(block->ipv4_options) - 4;
    // A stored chain of 12 bytes puts 8 on the wire; a chain of 4 bytes or fewer adds nothing.
    return length > 0 ? length : 0;
}

// Endpoints without a control block keep their current values.
void tcp_refresh_ip_values(tcp_endpoint* ep) {
    auto* block = static_cast<inpcb*>(ep->owner);
    if (!block) return;
    // IP-level options may have changed them. An IPv6 socket's hop limit
    // also serves its IPv4-mapped connections.
    uint8_t hops = static_cast<uint8_t>(block->ipv6_hop_limit < 0 ? ipv6_default_hop_limit : block->ipv6_hop_limit);
    if (ep->key.ipv6) {
        ep->ttl = hops;
        // flow_info is kept in network order. The version bits are masked out because
        // tcp_build_segment sets the version itself.
        ep->flow = be32_to_host(block->flow_info) & ~IPV6_VERSION_MASK;
    } else {
        // An IPv4 connection on a block flagged INP_IPV6PROTO takes the IPv6 hop limit instead of
        // the IPv4 TTL.
        ep->ttl = (block->version_flags & INP_IPV6PROTO) ? hops : block->ttl;
        ep->tos = block->tos;
    }
}

mbuf* tcp_build_segment(const tcp_connection_key& key, uint8_t ttl, uint8_t tos, uint32_t flow, tcp_seq seq,
                        tcp_seq ack, uint8_t flags, uint16_t window, uint16_t urgent,
                        const tcp_option_request* options, mbuf* data) {
    // The data chain passes to this function and is freed here if no header buffer can be had, so
    // a null return leaves the caller nothing to free.
    mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    if (!m) {
        mbuf_free_chain(data);
        return nullptr;
    }
    const int ip_length = key.ipv6 ? IPV6_HEADER_LENGTH : 20;
    int option_length = options ? tcp_options_length(*options) : 0;
    int header_length = ip_length + tcp_header_size + option_length;
    // The headers start max_link_header bytes into the buffer, leaving room for a link header to
    // be put in front later.
    m->data = mbuf_area_start(m) + max_link_header;
    // Zeroing covers the checksum field and every unset header field, so they add nothing to the
    // sums computed below.
    std::memset(m->data, 0, static_cast<size_t>(header_length));
    auto* th = reinterpret_cast<tcp_header*>(m->data + ip_length);
    int data_length = data ? mbuf_chain_length(data) : 0;
    int tcp_length = tcp_header_size + option_length + data_length;
    th->source_port = key.local_port;
    th->destination_port = key.foreign_port;
    store_be32(&th->sequence, seq);
    store_be32(&th->acknowledgement, ack);
    // The data offset counts 32-bit words in the high nibble. For example, 20 header bytes plus 12
    // option bytes make 8 words, stored as 0x80.
    th->data_offset = static_cast<uint8_t>(((tcp_header_size + option_length) / 4) << 4);
    th->flags = flags;
    store_be16(&th->window, window);
    store_be16(&th->urgent, urgent);
    if (options) tcp_build_options(*options, m->data + ip_length + tcp_header_size, option_length);
    m->length = header_length;
    m->next = data;
    mbuf_packet_header(m).total_length = header_length + data_length;
    if (key.ipv6) {
        auto* ip = reinterpret_cast<ipv6_header*>(m->data);
        ip->set_flow(IPV6_VERSION_WORD | (flow & ~IPV6_VERSION_MASK));
        ip->next_header = ipv6_nh::tcp;
        ip->hop_limit = ttl;
        std::memcpy(ip->source.bytes, key.local_address, 16);
        std::memcpy(ip->destination.bytes, key.foreign_address, 16);
        ip->set_payload(tcp_length);
        // The pseudo-header sum covers the TCP header, options and data, which start ip_length
        // bytes into the chain.
        uint16_t sum = ipv6_pseudo_checksum(ip->source, ip->destination, m, ipv6_nh::tcp, ip_length, tcp_length);
        std::memcpy(&th->checksum, &sum, 2);
        return m;
    }
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->version_length = 0x45;
    ip->tos = tos;
    ip->ttl = ttl;
    ip->protocol = 6;
    ip->source = tcp_key_local_ipv4(key);
    ip->destination = tcp_key_foreign_ipv4(key);
    ip->total_length = static_cast<uint16_t>(header_length + data_length);  // host order for IPv4 output
    // The TCP part is summed without the IP header, and the complement turns that back into a raw
    // sum. The pseudo-header then adds the addresses plus the TCP length and protocol 6 as one
    // value, which one's-complement addition allows. A 40-byte segment gives 46. The folded total
    // is complemented into the field.
    uint32_t sum = static_cast<uint16_t>(~internet_checksum_mbuf(m, header_length + data_length, ip_length));
    sum += internet_checksum_pseudo_header(ip->source, ip->destination,
                                           host_to_be32(static_cast<uint32_t>(tcp_length + 6)));
    th->checksum = static_cast<uint16_t>(~checksum_fold16(sum));
    return m;
}

// Passes a zero flow word. The key's family still decides which header is built.
mbuf* tcp_build_ipv4_segment(const tcp_connection_key& key, uint8_t ttl, uint8_t tos, tcp_seq seq, tcp_seq ack,
                             uint8_t flags, uint16_t window, uint16_t urgent, const tcp_option_request* options,
                             mbuf* data) {
    return tcp_build_segment(key, ttl, tos, 0, seq, ack, flags, window, urgent, options, data);
}

void tcp_respond(tcpcb* tp, const tcp_connection_key& key, tcp_seq ack, tcp_seq seq, uint8_t flags) {
    // Without tp, the segment goes with window 0, TTL 64, type of service 0 and flow 0.
    uint32_t window = 0;
    uint8_t ttl = 64, tos = 0;
    uint32_t flow = 0;
    if (tp && tp->endpoint) {
        tcp_endpoint* ep = tp->endpoint;
        if (!(flags & tcp_flag::rst)) {
            long space = ep->ops->receive_space(ep->socket);
            uint32_t limit = 65535u << tp->receive_scale;
            // A negative receive space gives 0, and the space is capped at what the scaled 16-bit
            // field can hold. For example, with scale 2 and 300000 bytes of space, the cap is
            // 262140, and the field carries 65535.
            window = space < 0 ? 0 : (static_cast<uint32_t>(space) > limit ? limit : static_cast<uint32_t>(space));
            window >>= tp->receive_scale;
        }
        // A segment of a connection (the keep-alive probe) leaves with the
        // socket's TTL, as all its others do: a peer that checks the TTL
        // would drop probes sent with 64, and unanswered probes end the
        // connection.
        tcp_refresh_ip_values(ep);
        ttl = ep->ttl;
        tos = ep->tos;
        flow = ep->flow;
    }
    mbuf* m = tcp_build_segment(key, ttl, tos, flow, seq, ack, flags, static_cast<uint16_t>(window), 0, nullptr,
                                nullptr);
    // Any output error is dropped. bare keeps the IPv4 options off.
    if (m) tcp_ip_output(m, tp ? tp->endpoint : nullptr, true);
}

void tcp_set_persist(tcpcb* tp) {
    tcp_timer_arm(tp, TCPT_PERSIST, tcp_persist_interval(tp));
    // The shift grows only after arming with the current interval, and it stops at
    // tcp_max_backoff_shift. Callers that want a fresh interval zero backoff_shift first, as
    // tcp_output does.
    if (tp->backoff_shift < tcp_max_backoff_shift) tp->backoff_shift += 1;
}

// Each pass of the loop works out the send offset and length within the windows and decides
// whether anything should go. It then adds options, copies data from the send buffer, builds and
// sends one segment, and moves the sequence state forward. A pass that cut a segment short sets
// more and repeats. Returns 0, or an output error that is not absorbed as a soft error.
int tcp_output(tcpcb* tp) {
    tcp_endpoint* ep = tp->endpoint;
    const tcp_socket_ops* ops = ep->ops;
    void* so = ep->socket;
    uint32_t now = stack_ticks();
    tcp_refresh_ip_values(ep);

    // The connection counts as idle when nothing is outstanding, or when the previous call held
    // back under TF_MORETOCOME.
    bool idle = (tp->flags & TF_LASTIDLE) || tp->send_max == tp->send_unacked;
    if (idle && static_cast<int32_t>(now - tp->last_receive_time) >= tp->retransmit_timeout) {
        // After an idle spell of at least one retransmit timeout, the congestion window restarts
        // at one segment, or four toward a local peer.
        tp->congestion_window = tp->max_segment * (tcp_peer_is_local(ep->key) ? 4 : 1);
    }
    tp->flags &= ~TF_LASTIDLE;
    // When more is announced, the idleness is kept for the next call, and this call is treated as
    // not idle so a short tail waits.
    if (idle && (tp->flags & TF_MORETOCOME)) {
        tp->flags |= TF_LASTIDLE;
        idle = false;
    }

    for (;;) {
        bool more = false;
        // off is the number of buffered bytes already sent but not yet acknowledged, which is the
        // offset of send_next in the send buffer.
        int32_t off = seq_diff(tp->send_next, tp->send_unacked);
        uint32_t win = std::min({tp->send_window, tp->congestion_window, tp->bandwidth_window});
        uint8_t flags = tcp_state_flags[tp->state];
        // A FIN waits until the connection is synchronised.
        if ((tp->flags & TF_NEEDFIN) && tcp_have_established(tp->state)) flags |= tcp_flag::fin;
        uint32_t sb_bytes = ops->send_bytes(so);
        // A forced send (window probe) into a zero window pretends one byte of room. FIN is then
        // kept only if no data remains beyond off. With real room, the persist timer and its
        // backoff are reset.
        if (tp->flags & TF_FORCEDATA) {
            if (win == 0) {
                if (off < static_cast<int32_t>(sb_bytes)) flags &= ~tcp_flag::fin;
                win = 1;
            } else {
                tcp_timer_stop(tp, TCPT_PERSIST);
                tp->backoff_shift = 0;
            }
        }
        // For example, with 5000 bytes buffered, a window of 3000 and off 1000, there are 2000
        // bytes to send.
        int32_t len = static_cast<int32_t>(std::min(sb_bytes, win)) - off;
        // A SYN already sent occupies one sequence number that is not in the buffer. Correcting
        // off and len by one keeps them in bytes.
        if ((flags & tcp_flag::syn) && seq_gt(tp->send_next, tp->send_unacked)) {
            flags &= ~tcp_flag::syn;
            off -= 1;
            len += 1;
        }
        // No data on a SYN (a peer without Fast Open drops it, to be resent late) or a reset; no FIN either.
        if (flags & (tcp_flag::syn | tcp_flag::rst)) {
            // Inside this branch, any SYN or RST segment goes without data and without FIN.
            len = 0;
            flags &= ~tcp_flag::fin;
        }
        // A window that shrank below the bytes in flight gives a negative length. With a zero
        // window, send_next returns to send_unacked, the retransmit timer stops, and the persist
        // timer takes over.
        if (len < 0) {
            len = 0;
            if (win == 0) {
                tcp_timer_stop(tp, TCPT_REXMT);
                tp->backoff_shift = 0;
                tp->send_next = tp->send_unacked;
                if (!tcp_timer_active(tp, TCPT_PERSIST)) tcp_set_persist(tp);
            }
        }
        // A full segment is cut, and more makes the loop send the rest.
        if (len > static_cast<int32_t>(tp->max_segment)) {
            len = static_cast<int32_t>(tp->max_segment);
            more = true;
        }
        // FIN goes only on the segment that carries the last buffered byte.
        if ((flags & tcp_flag::fin) && seq_lt(tp->send_next + static_cast<uint32_t>(len), tp->send_unacked + sb_bytes))
            flags &= ~tcp_flag::fin;
        long space = ops->receive_space(so);
        uint32_t recwin = space < 0 ? 0 : static_cast<uint32_t>(space);
        uint32_t receive_hiwat = ops->receive_high_water(so);

        bool send = false;
        if (len > 0) {
            // Data goes when any of these hold: the segment is full; it ends the buffer while idle
            // or under TF_NODELAY, with neither TF_MORETOCOME nor TF_NOPUSH set; the send is
            // forced; it fills half the largest window the peer has offered; or it is a
            // retransmission.
            if (len == static_cast<int32_t>(tp->max_segment)) send = true;
            if (!(tp->flags & TF_MORETOCOME) && (idle || (tp->flags & TF_NODELAY)) &&
                static_cast<uint32_t>(off + len) >= sb_bytes && !(tp->flags & TF_NOPUSH))
                send = true;
            if (tp->flags & TF_FORCEDATA) send = true;
            if (tp->max_send_window > 0 && static_cast<uint32_t>(len) >= tp->max_send_window / 2) send = true;
            if (seq_lt(tp->send_next, tp->send_max)) send = true;
        }
        // A window update goes when the window can open by two segments or by half the receive
        // buffer. For example, with MSS 1460, 1000 bytes still advertised and 8000 of space, adv
        // is 7000, which is at least 2920, so it goes.
        if (!send && recwin > 0) {
            int64_t adv = static_cast<int64_t>(std::min<uint64_t>(recwin, 65535ull << tp->receive_scale)) -
                          static_cast<int64_t>(tp->receive_advertised - tp->receive_next);
            if (adv >= 2 * static_cast<int64_t>(tp->max_segment) || 2 * adv >= static_cast<int64_t>(receive_hiwat))
                send = true;
        }
        if ((tp->flags & TF_ACKNOW) || (flags & (tcp_flag::syn | tcp_flag::rst)) ||
            seq_gt(tp->send_urgent, tp->send_unacked))
            send = true;
        // A FIN goes the first time, or again when the FIN is all that remains unacknowledged.
        if ((flags & tcp_flag::fin) && (!(tp->flags & TF_SENTFIN) || tp->send_next == tp->send_unacked)) send = true;
        if (!send) {
            // Nothing goes this pass. Buffered data with no timer running gets the persist timer,
            // so it is not left stranded.
            if (sb_bytes && !tcp_timer_active(tp, TCPT_REXMT) && !tcp_timer_active(tp, TCPT_PERSIST)) {
                tp->backoff_shift = 0;
                tcp_set_persist(tp);
            }
            return 0;
        }

        // Options.
        tcp_option_request opt;
        if (flags & tcp_flag::syn) {
            // Every SYN, including a resent one, starts at the initial sequence number.
            tp->send_next = tp->initial_send_seq;
            if (!(tp->flags & TF_NOOPT)) {
                opt.mss = true;
                opt.mss_value = static_cast<uint16_t>(tcp_mss_option(ep->key));
                // On a SYN-ACK, window scaling is offered only if the peer's SYN carried it.
                if ((tp->flags & TF_REQ_SCALE) && (!(flags & tcp_flag::ack) || (tp->flags & TF_RCVD_SCALE))) {
                    opt.scale = true;
                    opt.scale_value = tp->requested_receive_scale;
                }
            }
        }
        // Timestamps go when they were requested and options are allowed, never on RST. On
        // segments with ACK they go only if the peer also sent them.
        if ((tp->flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && !(flags & tcp_flag::rst) &&
            (!(flags & tcp_flag::ack) || (tp->flags & TF_RCVD_TSTMP))) {
            opt.timestamp = true;
            opt.timestamp_value = now;
            opt.timestamp_echo = tp->recent_timestamp;
        }
        int32_t option_length = tcp_options_length(opt);
        // The segment size counts TCP's options and the IP options alike.
        const int32_t room = static_cast<int32_t>(tp->max_segment_with_options) - option_length -
                             tcp_ip_option_length(ep);
        // For example, a room of 1460 minus 12 option bytes leaves 1448, so a 1460-byte segment
        // shrinks to 1448. FIN is dropped, and more sends the rest.
        if (len > room) {
            len = room > 0 ? room : 0;
            flags &= ~tcp_flag::fin;
            more = true;
        }

        mbuf* data = nullptr;
        if (len > 0) {
            if (tp->flags & TF_FORCEDATA && len == 1) {
                tcp_count(tcpstat.sent_probes);
            } else if (seq_lt(tp->send_next, tp->send_max)) {
                tcp_count(tcpstat.retransmitted_packets);
                tcp_count(tcpstat.retransmitted_bytes, static_cast<uint32_t>(len));
            } else {
                tcp_count(tcpstat.sent_packets);
                tcp_count(tcpstat.sent_bytes, static_cast<uint32_t>(len));
            }
            // The data is copied from the send buffer, starting off bytes in.
            data = ops->send_copy(so, static_cast<uint32_t>(off), static_cast<uint32_t>(len));
            // A failed copy sends nothing. A timer is left running so the send is retried, and the
            // congestion window drops to one segment.
            if (!data) {
                tcp_count(tcpstat.drops);
                if (!tcp_timer_active(tp, TCPT_REXMT) && !tcp_timer_active(tp, TCPT_PERSIST))
                    tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
                tp->congestion_window = tp->max_segment;
                return 0;
            }
            if (static_cast<uint32_t>(off + len) == sb_bytes) flags |= tcp_flag::push;
        } else if (tp->flags & TF_ACKNOW) {
            tcp_count(tcpstat.sent_acks);
        } else if (flags & (tcp_flag::syn | tcp_flag::fin | tcp_flag::rst)) {
            tcp_count(tcpstat.sent_control);
        } else {
            tcp_count(tcpstat.sent_window_updates);
        }

        // A resent FIN steps send_next back so the FIN reuses its own sequence number.
        if ((flags & tcp_flag::fin) && (tp->flags & TF_SENTFIN) && tp->send_next == tp->send_max) tp->send_next -= 1;
        // Pure ACKs and window updates carry send_max. Data, SYN, FIN and persist-time segments
        // carry send_next.
        tcp_seq seq = (len || (flags & (tcp_flag::syn | tcp_flag::fin)) || tcp_timer_active(tp, TCPT_PERSIST))
                          ? tp->send_next
                          : tp->send_max;
        // Window.
        if (recwin < receive_hiwat / 4 && recwin < tp->max_segment) recwin = 0;
        // A window already promised is never taken back, so recwin does not fall below what
        // remains of it.
        uint32_t advertised = tp->receive_advertised - tp->receive_next;
        if (static_cast<int32_t>(advertised) > 0 && recwin < advertised) recwin = advertised;
        uint32_t max_window = 65535u << tp->receive_scale;
        if (recwin > max_window) recwin = max_window;
        // For example, with scale 3 and recwin 80000, the field carries 10000.
        uint16_t window = static_cast<uint16_t>(recwin >> tp->receive_scale);
        if (recwin == 0) {
            tp->flags |= TF_RXWIN0SENT;
        } else {
            tp->flags &= ~TF_RXWIN0SENT;
        }
        uint16_t urgent = 0;
        // The urgent pointer is the distance from send_next, capped at 65535. With nothing urgent
        // ahead, send_urgent is pulled to send_unacked, so the urgent check above stays false.
        if (seq_gt(tp->send_urgent, tp->send_next)) {
            uint32_t u = tp->send_urgent - tp->send_next;
            urgent = static_cast<uint16_t>(u > 65535 ? 65535 : u);
            flags |= tcp_flag::urg;
        } else {
            tp->send_urgent = tp->send_unacked;
        }

        mbuf* packet = tcp_build_segment(ep->key, ep->ttl, ep->tos, ep->flow, seq, tp->receive_next, flags, window,
                                         urgent, option_length ? &opt : nullptr, data);
        // Probes sent while the persist timer runs leave send_next in place and only widen
        // send_max.
        bool probe = (tp->flags & TF_FORCEDATA) && tcp_timer_active(tp, TCPT_PERSIST);
        if (!probe) {
            // start marks the first sequence number of the segment, in case it is the one timed
            // for the RTT.
            tcp_seq start = tp->send_next;
            if (flags & tcp_flag::syn) tp->send_next += 1;
            if (flags & tcp_flag::fin) {
                tp->send_next += 1;
                tp->flags |= TF_SENTFIN;
            }
            tp->send_next += static_cast<uint32_t>(len);
            if (seq_gt(tp->send_next, tp->send_max)) {
                tp->send_max = tp->send_next;
                // rtt_start 0 means no timing is in progress, so a tick count of 0 is stored as 1.
                if (tp->rtt_start == 0) {
                    tp->rtt_start = now != 0 ? now : 1;
                    tp->rtt_sequence = start;
                    tcp_count(tcpstat.segments_timed);
                }
            }
            // Outstanding sequence numbers need the retransmit timer, which replaces the persist
            // timer.
            if (!tcp_timer_active(tp, TCPT_REXMT) && tp->send_next != tp->send_unacked) {
                if (tcp_timer_active(tp, TCPT_PERSIST)) {
                    tcp_timer_stop(tp, TCPT_PERSIST);
                    tp->backoff_shift = 0;
                }
                tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
            }
        } else {
            uint32_t extent = static_cast<uint32_t>(len) + ((flags & tcp_flag::syn) ? 1 : 0);
            if (flags & tcp_flag::fin) {
                extent += 1;
                tp->flags |= TF_SENTFIN;
            }
            if (seq_gt(tp->send_next + extent, tp->send_max)) tp->send_max = tp->send_next + extent;
        }

        // A failed build counts as out of buffers.
        int error = packet ? tcp_ip_output(packet, ep) : STACK_ENOBUFS;
        tcp_count(tcpstat.sent_total);
        if (error) {
            // Only the data length is taken back, and segments with SYN keep send_next as it
            // stands.
            if (!probe && !(flags & tcp_flag::syn)) tp->send_next -= static_cast<uint32_t>(len);
            if (error == STACK_ENOBUFS) {
                if (!tcp_timer_active(tp, TCPT_REXMT) && !tcp_timer_active(tp, TCPT_PERSIST))
                    tcp_timer_arm(tp, TCPT_REXMT, tp->retransmit_timeout);
                tp->congestion_window = tp->max_segment;
                return 0;
            }
            if (error == STACK_EMSGSIZE) {
                // Too large for the path: choose the segment size again and
                // resend what is unacknowledged in it.
                tcp_mtu_discovery(tp, error);
                return 0;
            }
            // After a SYN has been received, unreachable or down errors are kept as the soft error
            // and 0 is returned. Before that, the error goes back to the caller.
            if ((error == STACK_EHOSTUNREACH || error == STACK_ENETDOWN) && tcp_have_received_syn(tp->state)) {
                tp->soft_error = error;
                return 0;
            }
            return error;
        }
        // receive_advertised moves out to the right edge just offered, and never moves back.
        if (recwin > 0 && seq_gt(tp->receive_next + recwin, tp->receive_advertised))
            tp->receive_advertised = tp->receive_next + recwin;
        tp->last_ack_sent = tp->receive_next;
        // This segment carried the ACK, so any pending immediate or delayed ACK is cleared.
        tp->flags &= ~(TF_ACKNOW | TF_DELACK);
        tcp_timer_stop(tp, TCPT_DELACK);
        if (!more) return 0;
    }
}

}  // namespace Kstn::System::Net
