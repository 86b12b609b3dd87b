// Control blocks.
#include "lib/stack/tcp/tcp_control_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/tcp/tcp_debug.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_ipv6.h"
#include "lib/stack/tcp/tcp_isn.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_syncookie.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// The zone that tcp_control_blocks_init sets up, capped at tcp_control_block_capacity, which
// tcp_control_block_count reports on.
zone tcpcb_zone{};
tcpcb* all_blocks = nullptr;  // guarded by tcp_list_lock
// tcp_request_drain sets this flag and tcp_slow_timer clears it, so one flush runs per request
// from the timer's context.
std::atomic<bool> drain_requested{false};

// Passed to timer_callout_destroy_all as the last step of a discard. The generation moves on
// before the memory goes back to the zone.
void release_record(void* argument) {
    auto* tp = static_cast<tcpcb*>(argument);
    tp->generation += 1;
    zone_free(&tcpcb_zone, tp);
}

}  // namespace

// Every public entry in this file calls this first; call_once makes later calls cost nothing.
void tcp_control_blocks_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        tcp_locks_init();
        mbuf_init();
        if (max_protocol_header < 60) max_protocol_header = 60;
        zone_create("tcpcb", sizeof(tcpcb), nullptr, nullptr, &tcpcb_zone);
        zone_set_capacity(&tcpcb_zone, tcp_control_block_capacity);
        hostcache_init();
        ipv6_set_path_mtu_hooks(&tcp6_path_mtu_hooks);
        tcp_reass_init();
        syn_cookie_init();
        syncache_init();
        tcp_time_wait_init();
        tcp_initial_sequence_start();
    });
}

int tcp_control_block_count() {
    tcp_control_blocks_init();
    return static_cast<int>(zone_used(&tcpcb_zone));
}

tcpcb* tcp_new_control_block(tcp_endpoint* endpoint) {
    tcp_control_blocks_init();
    auto* tp = static_cast<tcpcb*>(zone_alloc(&tcpcb_zone, nullptr, ZONE_NOWAIT));
    if (!tp) return nullptr;
    // The memset would wipe the generation, so it is read first and the block gets the next value.
    // A holder that kept an old generation can then tell the record was reused.
    uint64_t generation = tp->generation;
    std::memset(static_cast<void*>(tp), 0, sizeof *tp);
    tp->generation = generation + 1;
    tp->max_segment = tp->max_segment_with_options = tcp_default_mss;
    // Each named timer points at its own slot in callouts. A discard stops and destroys them
    // through that array.
    timer_callout** timers[5] = {&tp->retransmit_timer, &tp->persist_timer, &tp->keepalive_timer, &tp->msl_timer,
                                 &tp->delayed_ack_timer};
    for (int i = 0; i < 5; ++i) {
        *timers[i] = &tp->callouts[i];
        timer_callout_init(&tp->callouts[i]);
    }
    tp->flags = TF_REQ_SCALE | TF_REQ_TSTMP;
    tp->endpoint = endpoint;
    tp->smoothed_rtt = 0;
    // With a tcp_rexmt_initial of 1000, the variance starts at 4000.
    tp->rtt_variance = (tcp_rexmt_initial * 16) / 4;
    tp->min_rto = tcp_min_rto;
    tp->retransmit_timeout = tcp_rexmt_initial;
    tp->congestion_window = tp->bandwidth_window = tp->slow_start_threshold = tcp_max_window;
    uint32_t now = stack_ticks();
    tp->last_receive_time = tp->bandwidth_time = now;
    if (endpoint) {
        endpoint->ttl = 64;
        endpoint->tp = tp;
    }
    // New blocks go at the head of the list. all_back always holds the address of the link that
    // points at the block, which is what the discard unlinks through.
    stack_lock_guard guard(&tcp_list_lock);
    tp->all_next = all_blocks;
    if (all_blocks) all_blocks->all_back = &tp->all_next;
    all_blocks = tp;
    tp->all_back = &all_blocks;
    return tp;
}

tcpcb* tcp_drop(tcpcb* tp, int error) {
    tcp_debug_line("!!!!!!!!!!tcp_drop!!!!!!!!!!!!!!\n");
    // Once a SYN was received, the state becomes CLOSED before tcp_output runs, so output sees the
    // closed connection.
    if (tcp_have_received_syn(tp->state)) {
        tp->state = TCPS_CLOSED;
        tcp_output(tp);
        tcp_count(tcpstat.drops);
    } else {
        tcp_count(tcpstat.connection_drops);
    }
    // A timeout reports the last soft error, such as an unreachable notice, when one was recorded.
    if (error == STACK_ETIMEDOUT && tp->soft_error) error = tp->soft_error;
    tcp_endpoint* ep = tp->endpoint;
    if (ep && ep->ops && ep->ops->set_error) ep->ops->set_error(ep->socket, error);
    return tcp_close(tp);
}

void tcp_discard_control_block(tcpcb* tp) {
    stack_lock_guard list(&tcp_list_lock);
    // The whole discard runs under tcp_list_lock, including the unlink further down.
    if (tp->state == TCPS_LISTEN) syncache_purge_listener(tp);
    for (timer_callout& c : tp->callouts) timer_callout_stop(&c);
    tcp_endpoint* ep = tp->endpoint;
    // Metrics reach the host cache only after at least 4 RTT updates.
    if (tp->rtt_updates >= 4 && ep) {
        hostcache_metrics m;
        uint32_t send_hiwat = ep->ops ? ep->ops->send_high_water(ep->socket) : tcp_send_space;
        if (tp->slow_start_threshold != 0 && tp->slow_start_threshold < send_hiwat / 2) {
            // The threshold is rounded to the nearest whole segment, with a minimum of 2. For
            // example, 10000 with a 1460 segment gives (10000+730)/1460 = 7 segments, stored as 7
            // times the segment plus header room.
            uint32_t segments = (tp->slow_start_threshold + tp->max_segment / 2) / tp->max_segment;
            if (segments < 2) segments = 2;
            uint32_t header = ep->key.ipv6 ? tcp_ipv6_header_room : tcp_ipv4_header_room;
            m.slow_start_threshold = segments * (tp->max_segment + header);
        }
        m.rtt = static_cast<uint32_t>(tp->smoothed_rtt);
        m.rtt_variance = static_cast<uint32_t>(tp->rtt_variance);
        m.bandwidth = tp->send_bandwidth;
        m.congestion_window = tp->congestion_window;
        hostcache_update_metrics(ep->key, m);
    }
    tcp_reass_flush(tp);
    if (tp->all_next) tp->all_next->all_back = tp->all_back;
    *tp->all_back = tp->all_next;
    tp->all_next = nullptr;
    tp->all_back = nullptr;
    if (ep) {
        ep->tp = nullptr;
        if (ep->ops && ep->ops->disconnected) ep->ops->disconnected(ep->socket);
    }
    tp->endpoint = nullptr;
    tp->generation += 1;
    timer_callout* callouts[5] = {&tp->callouts[0], &tp->callouts[1], &tp->callouts[2], &tp->callouts[3],
                                  &tp->callouts[4]};
    // The block's memory is not freed here. release_record does that once the callouts are
    // destroyed.
    timer_callout_destroy_all(callouts, 5, &tp->timer_group, release_record, tp);
}

// Always returns nullptr, so callers can overwrite their pointer with the result.
tcpcb* tcp_close(tcpcb* tp) {
    tcp_endpoint* ep = tp->endpoint;
    tcp_discard_control_block(tp);
    if (ep) {
        if (ep->ops && ep->ops->detached) ep->ops->detached(ep->socket);
        ep->socket = nullptr;
        ep->closed = true;
    }
    tcp_count(tcpstat.closed);
    return nullptr;
}

tcpcb* tcp_notify(tcpcb* tp, int error) {
    // An established connection ignores unreachable and host-down notices.
    if (tp->state == TCPS_ESTABLISHED &&
        (error == STACK_EHOSTUNREACH || error == STACK_ENETUNREACH || error == STACK_EHOSTDOWN))
        return tp;
    // Before the connection is established, a repeat error after more than three backoffs drops
    // it. Otherwise the error is only remembered.
    if (tp->state < TCPS_ESTABLISHED && tp->backoff_shift > 3 && tp->soft_error) return tcp_drop(tp, error);
    tp->soft_error = error;
    return tp;
}

tcpcb* tcp_drop_syn_sent(tcpcb* tp, int error) {
    if (tp->state == TCPS_SYN_SENT) return tcp_drop(tp, error);
    // Later it only says what to report should the connection time out.
    tp->soft_error = error;
    return tp;
}

tcpcb* tcp_mtu_discovery(tcpcb* tp, int) {
    tcp_endpoint* ep = tp->endpoint;
    if (!ep) return tp;
    uint32_t cache_mtu = hostcache_get_mtu(ep->key);
    uint32_t route_mtu = tcp_max_mtu(ep->key);
    // A zero from either source means unknown, so the other source is used. For example, cache 0
    // and route 1500 give 1500, and two zeros fall back to the default segment size.
    uint32_t mtu = cache_mtu == 0 ? route_mtu : (route_mtu == 0 ? cache_mtu : std::min(cache_mtu, route_mtu));
    if (mtu == 0) {
        tp->max_segment = tp->max_segment_with_options = tcp_default_mss;
        return tp;
    }
    uint32_t header = ep->key.ipv6 ? tcp_ipv6_header_room : tcp_ipv4_header_room;
    // Never below the minimum segment size, whatever MTU was reported: a
    // smaller one leaves no room for the options and the data (with
    // timestamps it would wrap round); IP fragments what does not fit.
    uint32_t mss = mtu >= header + tcp_min_mss ? mtu - header : tcp_min_mss;
    // The segment size only ever shrinks on this path; a larger MTU leaves the block alone.
    if (tp->max_segment_with_options <= mss) return tp;
    tp->max_segment_with_options = mss;
    // Timestamp room is subtracted only when timestamps were both requested and received and
    // options are not disabled.
    if ((tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        mss -= tcp_timestamp_option_room;
    // Sizes above 2048 are rounded down to a multiple of it, so 5000 becomes 4096.
    if (mss > 2048) mss = mss / 2048 * 2048;
    if (ep->ops && ep->ops->send_high_water) mss = std::min(mss, ep->ops->send_high_water(ep->socket));
    tp->max_segment = mss;
    tcp_count(tcpstat.mss_updates);
    // Everything unacknowledged goes again in the new size.
    tp->rtt_start = 0;
    tp->send_next = tp->send_unacked;
    tp->recover = tp->send_max;
    tcp_output(tp);
    return tp;
}

void tcp_request_drain() {
    drain_requested.store(true, std::memory_order_relaxed);
    tcp_count(tcpstat.drain_requests);
}

void tcp_drain() {
    tcp_control_blocks_init();
    stack_lock_guard guard(&tcp_list_lock);
    for (tcpcb* tp = all_blocks; tp; tp = tp->all_next) {
        if (!tp->endpoint) continue;
        // Each block's reassembly queue is flushed under its endpoint's lock, nested inside the
        // list lock.
        stack_lock_guard block(&tp->endpoint->lock);
        tcp_reass_flush(tp);
    }
}

void tcp_slow_timer() {
    if (drain_requested.exchange(false, std::memory_order_relaxed)) tcp_drain();
    tcp_time_wait_expire();
}

bool tcp_challenge_ack_allowed() {
    static std::mutex lock;
    static int64_t window_start = 0;
    static int count = 0;
    // The window start and count are shared by every caller and guarded by this mutex.
    std::lock_guard<std::mutex> guard(lock);
    return rate_limit_check(&window_start, &count, tcp_challenge_ack_limit + 1) != 0;
}

}  // namespace Kstn::System::Net
