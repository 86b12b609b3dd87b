// Time-wait.
#include "lib/stack/tcp/tcp_timewait.h"

#include <mutex>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

namespace {

// Capacity is set by tcp_time_wait_capacity, so allocation can fail when the zone is full.
zone tw_zone{};
// Guarded by tcp_list_lock; in order of expiry.
tcptw* tw_first = nullptr;
// Points at the last record's next field, or at tw_first when the list is empty, so append takes
// constant time.
tcptw** tw_last = &tw_first;

// When the record is the tail, the tail pointer moves back to the link that pointed at it.
void unlink(tcptw* tw) {
    if (tw->next) {
        tw->next->back = tw->back;
    } else {
        tw_last = tw->back;
    }
    *tw->back = tw->next;
}

void append(tcptw* tw) {
    tw->next = nullptr;
    tw->back = tw_last;
    *tw_last = tw;
    tw_last = &tw->next;
}

// Ends a record and releases its endpoint. List lock and the endpoint's
// lock held; the endpoint's owner releases the lock with the endpoint.
void close_record(tcptw* tw) {
    // The record leaves the list before it is freed. The endpoint's tw is cleared before the
    // endpoint is released or unlocked.
    unlink(tw);
    tcp_endpoint* ep = tw->endpoint;
    ep->tw = nullptr;
    zone_free(&tw_zone, tw);
    tcp_count(tcpstat.closed);
    if (ep->release) {
        ep->release(ep);
    } else {
        stack_unlock(&ep->lock);
    }
}

}  // namespace

void tcp_time_wait_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel_init();
        zone_create("tcptw", sizeof(tcptw), nullptr, nullptr, &tw_zone);
        zone_set_capacity(&tw_zone, tcp_time_wait_capacity);
    });
}

int tcp_time_wait_count() {
    tcp_time_wait_init();
    return static_cast<int>(zone_used(&tw_zone));
}

void tcp_enter_time_wait(tcpcb* tp) {
    stack_lock_guard list(&tcp_list_lock);
    tcp_endpoint* ep = tp->endpoint;
    auto* tw = static_cast<tcptw*>(zone_alloc(&tw_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
    // The oldest record's endpoint is locked first because close_record needs that lock and gives
    // it up.
    if (!tw && tw_first) {
        // Full: the oldest record makes room, so closing never fails.
        tcptw* oldest = tw_first;
        stack_lock(&oldest->endpoint->lock);
        close_record(oldest);
        tcp_count(tcpstat.time_wait_reused);
        tw = static_cast<tcptw*>(zone_alloc(&tw_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
    }
    // This is reached only when the zone is empty and allocation still failed; the connection then
    // closes normally.
    if (!tw) {
        tcp_close(tp);
        return;
    }
    tw->endpoint = ep;
    // Example: an advertised edge 131072 bytes past receive_next with a receive scale of 2 gives
    // 32768.
    tw->last_window = static_cast<uint16_t>((tp->receive_advertised - tp->receive_next) >> tp->receive_scale);
    // The timestamp is kept only when both sides use timestamps and options are allowed. A nonzero
    // recent_timestamp is what makes tcp_time_wait_respond add the option.
    if ((tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        tw->recent_timestamp = tp->recent_timestamp;
    tw->send_next = tp->send_next;
    tw->receive_next = tp->receive_next;
    tw->initial_send_seq = tp->initial_send_seq;
    tw->initial_receive_seq = tp->initial_receive_seq;
    tw->start_time = tp->start_time;
    // The flag is read before tcp_discard_control_block destroys the block it lives in.
    bool ack_now = (tp->flags & TF_ACKNOW) != 0;
    tcp_discard_control_block(tp);
    if (ep->ops && ep->ops->detached) ep->ops->detached(ep->socket);
    ep->socket = nullptr;
    if (ack_now) tcp_time_wait_respond(tw, tcp_flag::ack);
    ep->tw = tw;
    if (auto* block = static_cast<inpcb*>(ep->owner)) {
        // The control block stays in the hashes, standing for the record.
        block->protocol_block = tw;
        block->version_flags |= INP_TIMEWAIT;
        tw->inpcb = block;
    }
    // Each record gets now plus 2 MSL when appended, so appending keeps the list in expiry order.
    tw->expiry = stack_ticks() + 2 * tcp_msl;
    append(tw);
}

int tcp_time_wait_respond(tcptw* tw, uint8_t flags) {
    tcp_endpoint* ep = tw->endpoint;
    tcp_option_request opt;
    if (tw->recent_timestamp != 0) {
        opt.timestamp = true;
        opt.timestamp_value = stack_ticks();
        opt.timestamp_echo = tw->recent_timestamp;
    }
    // The key's family is the traffic's: an IPv4 peer of an IPv6 socket
    // gets its answer in IPv4.
    mbuf* m = tcp_build_segment(ep->key, ep->ttl, ep->tos, ep->flow, tw->send_next, tw->receive_next, flags,
                                tw->last_window, 0, opt.timestamp ? &opt : nullptr, nullptr);
    // STACK_ENOBUFS is returned when the segment cannot be built; nothing is sent then.
    if (!m) return STACK_ENOBUFS;
    tcp_count(tcpstat.sent_total);
    return tcp_ip_output(m, ep);
}

// This is entered with the endpoint's lock held. Every path gives that lock up, either directly or
// through close_record. The result is 1 only when a new SYN ended the record.
int tcp_time_wait_input(tcptw* tw, const tcp_segment& s) {
    stack_lock_guard list(&tcp_list_lock);
    uint8_t flags = s.flags;
    // The payload is freed first because no path below uses it.
    mbuf_free_chain(s.data);
    if (flags & tcp_flag::rst) {
        tcp_endpoint_unlock(tw->endpoint);
        return 0;
    }
    // A SYN beyond the last sequence received ends the record at once. A SYN at or before it falls
    // through to the ACK checks.
    if ((flags & tcp_flag::syn) && seq_gt(s.seq, tw->receive_next)) {
        close_record(tw);
        return 1;
    }
    if (!(flags & tcp_flag::ack)) {
        tcp_endpoint_unlock(tw->endpoint);
        return 0;
    }
    if (flags & tcp_flag::fin) {
        // Example: a bare FIN with seq 1000 has an extent of 1. With receive_next 1001 it is the
        // peer's FIN again, so the 2 MSL wait restarts at the list tail.
        uint32_t extent = static_cast<uint32_t>(s.length) + ((flags & tcp_flag::syn) ? 1 : 0) + 1;
        if (s.seq + extent == tw->receive_next) {
            unlink(tw);
            tw->expiry = stack_ticks() + 2 * tcp_msl;
            append(tw);
        }
    }
    // PSH means nothing without data: a bare ACK carrying it is still the final ACK again.
    bool duplicate_final_ack =
        (flags & (tcp_flag::syn | tcp_flag::rst | tcp_flag::ack | tcp_flag::fin | tcp_flag::urg)) == tcp_flag::ack &&
        s.length == 0 && s.seq == tw->receive_next && s.ack == tw->send_next;
    // Anything other than a repeat of the final ACK gets a fresh ACK carrying the saved sequence
    // numbers.
    if (!duplicate_final_ack) tcp_time_wait_respond(tw, tcp_flag::ack);
    tcp_endpoint_unlock(tw->endpoint);
    return 0;
}

void tcp_time_wait_expire() {
    tcp_time_wait_init();
    stack_lock_guard list(&tcp_list_lock);
    uint32_t now = stack_ticks();
    while (tcptw* tw = tw_first) {
        // The list is in expiry order, so the first record not yet due ends the scan.
        if (tick_before(now, tw->expiry)) break;
        // close_record needs the endpoint's lock, and it releases that lock with the record.
        stack_lock(&tw->endpoint->lock);
        close_record(tw);
    }
}

}  // namespace Kstn::System::Net
