// Limits and tunables of the IPv6 layer, each with its unit and origin.
#pragma once

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

// IPv6 input queue (packets).
inline constexpr int ipv6_input_queue_limit = 1024;
// Packets of several buffers shorter than this are made contiguous once.
inline constexpr int ipv6_contiguous_below = 2048;
// Extension headers walked per packet before it is dropped.
inline constexpr int ipv6_max_headers = 50;
// Default hop limit of unicast packets and of ICMPv6 replies.
inline constexpr int ipv6_default_hop_limit = 64;
// Hop limit of multicast packets without a setting.
inline constexpr int ipv6_default_multicast_hops = 1;
// Largest extension header copied for output or control data (bytes).
inline constexpr int ipv6_max_extension_copy = 2048;
// Fragments of one packet at most (output refuses larger packets).
inline constexpr int ipv6_max_fragments_per_packet = 64;

// Reassembly: queues and queued fragments (a quarter of the clusters each),
// lifetime in slow-timer ticks of 500 ms (60 s), and the clusters incomplete
// datagrams may hold together: an eighth of the pool, a share of their own
// beside IPv4's. Without it 512 fragments of a full frame (one cluster
// each) could hold a quarter of the pool for a minute, and TCP's buffers
// with it; with it they hold half that at most.
inline constexpr int ipv6_reassembly_max_queues = nmbclusters / 4;
inline constexpr int ipv6_reassembly_max_fragments = nmbclusters / 4;
inline constexpr int ipv6_reassembly_ttl = 120;
inline constexpr int ipv6_reassembly_max_clusters = nmbclusters / 8;

// ICMPv6: errors per second (RFC 4443 rate limit), the part of an
// offending packet an error quotes (so that it fits the minimum MTU), and
// the smallest MTU a Packet Too Big may report before it is ignored.
inline constexpr int icmpv6_error_rate_limit = 100;
inline constexpr int icmpv6_max_quote = 1232;
inline constexpr int icmpv6_min_reported_mtu = 56;

}  // namespace Kstn::System::Net
