// Segment size and the start of the congestion window.
#include "lib/stack/tcp/tcp_mss.h"

#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/route/route.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

// For IPv4 the route towards the foreign address is used: its interface's MTU, lowered by the
// route's own MTU metric when that is set and smaller (interface 1500, metric 1400 gives 1400).
// The route is released before returning. A zero address, no route, or a route yielding 0 falls
// back to tun0.
uint32_t tcp_max_mtu(const tcp_connection_key& key) {
    if (key.ipv6) {
        // No IPv6 routes: tun0 carries everything (nothing for the
        // unspecified address).
        static const uint8_t none[16] = {};
        if (std::memcmp(key.foreign_address, none, 16) == 0) return 0;
        net_interface* ifp = tun0;
        return ifp ? ifp->mtu : 0;
    }
    uint32_t foreign = tcp_key_foreign_ipv4(key);
    if (foreign != 0) {
        socket_address_ipv4 destination = make_socket_address_ipv4(foreign);
        if (rtentry* route = route_lookup(as_socket_address(&destination), 0, 0)) {
            uint32_t mtu = 0;
            if (route->interface) {
                mtu = route->interface->mtu;
                if (route->metrics.mtu != 0 && route->metrics.mtu < mtu) mtu = route->metrics.mtu;
            }
            route_release(route);
            if (mtu != 0) return mtu;
        }
    }
    net_interface* ifp = tun0;
    return ifp ? ifp->mtu : 0;
}

// Takes the smaller of the route and cached MTUs, or whichever one is nonzero, and subtracts the
// family's header room. With neither known it returns the default MSS, and with an MTU not above
// the header room it returns the minimum MSS.
uint32_t tcp_mss_option(const tcp_connection_key& key) {
    uint32_t header = key.ipv6 ? tcp_ipv6_header_room : tcp_ipv4_header_room;
    uint32_t route_mtu = tcp_max_mtu(key);
    uint32_t cache_mtu = hostcache_get_mtu(key);
    if (route_mtu == 0 && cache_mtu == 0) return tcp_default_mss;
    uint32_t mtu = route_mtu == 0 ? cache_mtu : (cache_mtu == 0 ? route_mtu : std::min(route_mtu, cache_mtu));
    return mtu > header ? mtu - header : tcp_min_mss;
}

bool tcp_peer_is_local(const tcp_connection_key& key) {
    if (key.ipv6) {
        ipv6_address foreign;
        std::memcpy(foreign.bytes, key.foreign_address, 16);
        // The scope is removed before the network test.
        return ipv6_is_local_network(ipv6_without_scope(foreign));
    }
    return ipv4_is_local_network(tcp_key_foreign_ipv4(key)) != 0;
}

namespace {

// Sizes a socket buffer to a multiple of the MSS (steps shared by both
// buffers). Returns the size it settled on.
uint32_t size_buffer(const tcp_mss_buffer& b, uint32_t default_size, uint32_t pipe, uint32_t mss) {
    // Without a high-water field the default is returned and nothing is touched. A buffer still at
    // its default starts from the cached pipe size when one is known. Sizes of at least one MSS
    // are rounded up to a whole number of segments, for example 65536 with an MSS of 1460 becomes
    // 45 × 1460 = 65700. The rounded size is returned even when it is not applied because it does
    // not grow the buffer or exceeds the reserve maximum.
    if (!b.high_water) return default_size;
    if (b.lock) stack_lock(b.lock);
    uint32_t size = (*b.high_water == default_size && pipe != 0) ? pipe : *b.high_water;
    if (size >= mss) {
        uint32_t rounded = (size + mss - 1) / mss * mss;
        if (rounded > tcp_buffer_auto_max) rounded = tcp_buffer_auto_max;
        if (rounded > *b.high_water && rounded <= tcp_buffer_reserve_max) {
            *b.high_water = rounded;
            if (b.byte_limit) *b.byte_limit = std::min<uint32_t>(8 * rounded, tcp_buffer_auto_max);
            if (b.low_water && *b.low_water > rounded) *b.low_water = rounded;
        }
        size = rounded;
    }
    if (b.lock) stack_unlock(b.lock);
    return size;
}

}  // namespace

void tcp_set_mss(tcpcb* tp, uint32_t offer, const tcp_mss_context& context) {
    const tcp_connection_key& key = context.key;
    uint32_t header = key.ipv6 ? tcp_ipv6_header_room : tcp_ipv4_header_room;
    uint32_t route_mtu = tcp_max_mtu(key);
    // Both sizes are set to the default first, so the early return when no MTU is known leaves a
    // usable segment size.
    tp->max_segment = tp->max_segment_with_options = tcp_default_mss;
    if (route_mtu == 0) return;

    hostcache_metrics cache;
    hostcache_read_metrics(key, &cache);

    uint32_t mss;
    // A cached MTU is used only up to the route's. Without one, a peer off the local networks is
    // kept at the default MSS.
    if (cache.mtu != 0) {
        mss = std::min(cache.mtu, route_mtu) - header;
    } else {
        mss = route_mtu - header;
        if (!tcp_peer_is_local(key) && mss > tcp_default_mss) mss = tcp_default_mss;
    }
    if (offer == tcp_mss_no_option) {
        // An absent option means the protocol's minimum, not "no limit".
        mss = std::min(mss, key.ipv6 ? tcp_absent_mss_ipv6 : tcp_absent_mss_ipv4);
    } else if (offer != tcp_mss_no_syn) {
        // The peer's offer can only lower the size, and an offer below the minimum counts as the
        // minimum.
        mss = std::min(mss, std::max(offer, tcp_min_mss));
    }
    // This value keeps the size before room for timestamps is taken off.
    tp->max_segment_with_options = mss;
    // Timestamp room is reserved when timestamps are requested and options are allowed, and either
    // no SYN has been seen yet or the peer's SYN carried timestamps.
    if ((tp->flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP &&
        (offer == tcp_mss_no_syn || (tp->flags & TF_RCVD_TSTMP))) {
        mss -= tcp_timestamp_option_room;
    }
    // Large sizes are rounded down to a multiple of 2048, for example 8948 becomes 8192.
    if (mss > 2048) mss = mss / 2048 * 2048;

    uint32_t send_size = size_buffer(context.send, tcp_send_space, cache.send_pipe, mss);
    // A send buffer smaller than one segment lowers the MSS to fit it.
    if (send_size < mss) mss = send_size;
    tp->max_segment = mss;
    size_buffer(context.receive, tcp_receive_space, cache.receive_pipe, mss);

    // Cached RTT figures seed the estimator only before any measurement exists. A missing cached
    // variance is taken as half the smoothed RTT.
    if (tp->smoothed_rtt == 0 && cache.rtt != 0) {
        tp->best_rtt = cache.rtt + 32;
        tp->smoothed_rtt = static_cast<int32_t>(cache.rtt);
        tp->rtt_variance =
            cache.rtt_variance != 0 ? static_cast<int32_t>(cache.rtt_variance) : tp->smoothed_rtt / 2;
        // The estimator's formula for these units: (srtt / 4 + variance) / 2 would start several RTTs too late.
        tp->retransmit_timeout =
            tcp_range(tcp_rexmt_base(tp) + tcp_rexmt_slop, static_cast<int>(tp->min_rto), tcp_rexmt_max);
    }
    // A cached slow-start threshold is kept at no less than two segments.
    if (cache.slow_start_threshold != 0) tp->slow_start_threshold = std::max(2 * mss, cache.slow_start_threshold);
    if (cache.bandwidth != 0) tp->send_bandwidth = cache.bandwidth;

    // A returning host starts from half its cached window, but only once
    // the peer's window is known; before that the standard initial window.
    if (cache.congestion_window != 0 && tp->send_window != 0) {
        // For example, a cached window of 40000, a peer window of 30000, a send buffer of 65700
        // and an MSS of 1460 give max(1460, min(20000, 30000)) = 20000.
        uint32_t limit = std::min(tp->send_window, send_size);
        tp->congestion_window = std::max(mss, std::min(cache.congestion_window / 2, limit));
    } else {
        // With an MSS of 1460: 2 × 1460 = 2920 is below 4380, so 4380, which is also below 4 ×
        // 1460 = 5840, giving 4380.
        tp->congestion_window = tcp_initial_window(mss);
    }
}

}  // namespace Kstn::System::Net
