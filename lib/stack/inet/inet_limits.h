// Limits and tunables of the IPv4 layer, each with its unit and origin.
#pragma once

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

// IPv4 input queue (packets).
inline constexpr int ipv4_input_queue_limit = 1024;
// Reassembly: queues (the "ipq" zone, nmbclusters / 8), fragments per
// datagram, and the lifetime in slow-timer ticks (500 ms each: 30 s).
inline constexpr int ipv4_reassembly_max_queues = nmbclusters / 8;
inline constexpr int ipv4_reassembly_max_fragments = 128;
inline constexpr int ipv4_reassembly_ttl = 60;
inline constexpr int ipv4_reassembly_buckets = 1024;
// Packet buffers (mbufs, each with or without a cluster) that incomplete
// datagrams may hold together: a quarter of the clusters. Above it the
// oldest queue is evicted, so fragments cannot exhaust the shared buffers.
inline constexpr int ipv4_reassembly_max_buffers = nmbclusters / 4;
// Replies per 1000 ms window of each ICMP reply kind (at most 199 leave).
inline constexpr int icmp_reply_rate_limit = 200;
// Largest packet a tunnel frame carries (bytes).
inline constexpr int tunnel_frame_max_payload = 4095;

}  // namespace Kstn::System::Net
