// Connection set-up and close.
#include "lib/stack/tcp/tcp_usrreq.h"

#include "lib/stack/kern/clock.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_isn.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_subr.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// Returns the smallest shift, capped at tcp_max_window_shift, at which 65535 shifted left reaches
// the receive buffer's high-water mark. Example: a high water of 200000 fails at shift 1 (131070)
// and stops at 2 (262140), so 2 is returned; any high water up to 65535 gives 0.
uint8_t scale_for(uint32_t high_water) {
    uint8_t shift = 0;
    while (shift < tcp_max_window_shift && (65535u << shift) < high_water) ++shift;
    return shift;
}

}  // namespace

// Every send sequence variable starts at the new initial sequence number, so nothing counts as
// sent or unacknowledged until tcp_output sends the SYN and advances send_next past it. The keep
// timer is armed with tcp_keepalive_init as the connection timer.
void tcp_connect_start(tcpcb* tp) {
    tcp_endpoint* ep = tp->endpoint;
    tp->requested_receive_scale = scale_for(ep->ops->receive_high_water(ep->socket));
    tcp_count(tcpstat.connection_attempts);
    tp->state = TCPS_SYN_SENT;
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_init);
    tp->initial_send_seq = tcp_initial_sequence(ep->key);
    tp->bandwidth_sequence = tp->send_unacked = tp->send_next = tp->send_max = tp->send_urgent = tp->recover =
        tp->initial_send_seq;
}

// Listen and closed end in tcp_close, whose result is returned; SYN-sent and SYN-received only set
// TF_NEEDFIN and keep their state; established becomes FIN-wait-1 and close-wait becomes last-ack.
// Nothing is sent here; tcp_disconnect runs tcp_output afterwards.
tcpcb* tcp_user_closed(tcpcb* tp) {
    switch (tp->state) {
    case TCPS_LISTEN:
        // Its pending SYN-cache entries go with it.
        syncache_purge_listener(tp);
        [[fallthrough]];
    case TCPS_CLOSED:
        tp->state = TCPS_CLOSED;
        return tcp_close(tp);
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
        tp->flags |= TF_NEEDFIN;
        break;
    case TCPS_ESTABLISHED:
        tp->state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->state = TCPS_LAST_ACK;
        break;
    default:
        break;
    }
    // This test depends on the order of the state values. From FIN-wait-2 onward the socket layer
    // hears that the connection is disconnected, and FIN-wait-2 itself gets the 2MSL timer set to
    // tcp_max_idle.
    if (tp->state >= TCPS_FIN_WAIT_2) {
        tcp_endpoint* ep = tp->endpoint;
        ep->ops->disconnected(ep->socket);
        if (tp->state == TCPS_FIN_WAIT_2) tcp_timer_arm(tp, TCPT_2MSL, tcp_max_idle);
    }
    return tp;
}

// A connection not yet established is closed outright, and linger zero drops it with error 0.
// Otherwise receive data is flushed, the sending side is closed, and tcp_output runs only if
// tcp_user_closed did not free the block.
tcpcb* tcp_disconnect(tcpcb* tp, bool linger_zero) {
    if (tp->state < TCPS_ESTABLISHED) return tcp_close(tp);
    if (linger_zero) return tcp_drop(tp, 0);
    // Unread data goes now, so that its buffers return to the pools and the
    // window it held shut opens (the peer's next data then meets a socket
    // without a reader and is reset) instead of staying pinned while the
    // connection winds down.
    tcp_endpoint* ep = tp->endpoint;
    // receive_flush is an optional hook; when it is null the flush is skipped.
    if (ep->ops->receive_flush) ep->ops->receive_flush(ep->socket);
    tp = tcp_user_closed(tp);
    if (tp) tcp_output(tp);
    return tp;
}

// receive_next is the peer's initial sequence plus one, for its SYN, and receive_advertised adds
// the entry's window to that. Example: initial receive sequence 1000 with window 8192 gives
// receive_next 1001 and receive_advertised 9193.
void tcp_connection_from_syncache(tcpcb* tp, const syncache* e, uint32_t listener_flags) {
    uint32_t now = stack_ticks();
    tp->state = TCPS_SYN_RECEIVED;
    tp->initial_send_seq = e->initial_send_seq;
    tp->initial_receive_seq = e->initial_receive_seq;
    tp->receive_next = tp->receive_advertised = e->initial_receive_seq + 1;
    tp->send_unacked = tp->send_next = tp->send_max = tp->send_urgent = tp->recover = e->initial_send_seq;
    tp->window_update_seq = e->initial_receive_seq;
    tp->receive_urgent = e->initial_receive_seq + 1;
    tp->receive_window = e->window;
    tp->receive_advertised += e->window;
    // Assignment, not OR: any flags already in tp are replaced, and only no-push and no-delay come
    // from the listener.
    tp->flags = listener_flags & (TF_NOPUSH | TF_NODELAY);
    if (e->flags & SCF_NOOPT) tp->flags |= TF_NOOPT;
    if (e->flags & SCF_WINSCALE) {
        tp->flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
        // scales packs two shifts, send in the low four bits and receive in the high four; 0x72
        // gives a send shift of 2 and a receive shift of 7.
        tp->requested_send_scale = e->scales & 0xf;
        tp->requested_receive_scale = static_cast<uint8_t>(e->scales >> 4);
    }
    if (e->flags & SCF_TIMESTAMP) {
        tp->flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
        tp->recent_timestamp = e->recent_timestamp;
        tp->recent_timestamp_age = now;
    }
    // Bandwidth is measured from the start of the connection.
    tp->bandwidth_sequence = e->initial_send_seq + 1;
    tp->bandwidth_time = now;
    tcp_endpoint* ep = tp->endpoint;
    tcp_mss_context c{ep->key, {}, {}};
    // mss_buffers is optional; when it is null the send and receive sizes stay value-initialized
    // for tcp_set_mss.
    if (ep->ops->mss_buffers) ep->ops->mss_buffers(ep->socket, &c.send, &c.receive);
    tcp_set_mss(tp, e->peer_mss, c);
    // Runs after tcp_set_mss so that max_segment is set; a nonzero timer_queue starts the
    // congestion window at one segment.
    if (e->timer_queue != 0) tp->congestion_window = tp->max_segment;
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_init);
    tcp_count(tcpstat.accepts);
}

}  // namespace Kstn::System::Net
