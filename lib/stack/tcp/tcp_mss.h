// Segment size: the largest MTU towards a peer, the MSS to advertise in a
// SYN, and tcp_set_mss, which picks the segment size from the route, the
// host cache and the peer's offer, sizes the socket buffers and sets the
// initial congestion window and RTT estimate.
//
// Without a route (PPP mode makes none) the MTU is tun0's: it is the only
// interface and output uses it without routing.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

struct stack_mutex;

// Largest MTU towards the foreign address of the key: for IPv4 the route's
// (limited by its interface's), else tun0's; for IPv6 (no routes) tun0's,
// 0 for the unspecified address; 0 when there is no interface.
uint32_t tcp_max_mtu(const tcp_connection_key& key);
// Whether the peer is on one of the stack's own networks (a larger initial
// window, no cap of the segment size at the default).
bool tcp_peer_is_local(const tcp_connection_key& key);

// The MSS to advertise in a SYN towards the key's peer.
uint32_t tcp_mss_option(const tcp_connection_key& key);

// Offers: the peer's MSS option, tcp_mss_no_option when the SYN had none,
// tcp_mss_no_syn before any SYN was received (active open).
inline constexpr uint32_t tcp_mss_no_option = 0;
inline constexpr uint32_t tcp_mss_no_syn = 0xffffffffu;

// A socket buffer's sizes as tcp_set_mss reads and grows them (bytes),
// under lock when given. Null buffers keep the defaults untouched.
struct tcp_mss_buffer {
    stack_mutex* lock;
    uint32_t* high_water;
    uint32_t* byte_limit;
    uint32_t* low_water;
};

struct tcp_mss_context {
    tcp_connection_key key;
    tcp_mss_buffer send;     // may be all null
    tcp_mss_buffer receive;  // may be all null
};

void tcp_set_mss(tcpcb* tp, uint32_t offer, const tcp_mss_context& context);

// The RFC 3390 initial window for a segment size.
inline uint32_t tcp_initial_window(uint32_t mss) {
    uint32_t w = 2 * mss > 4380 ? 2 * mss : 4380;
    return 4 * mss < w ? 4 * mss : w;
}

}  // namespace Kstn::System::Net
