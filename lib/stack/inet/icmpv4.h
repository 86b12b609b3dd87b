// ICMPv4: echo and timestamp replies, received errors turned into control
// events for the transports, and the errors IPv4 input and the transports
// ask for. Call order: ipv4_input -> icmpv4_input -> [icmpv4_reflect ->
// ipv4_output] or [control_input of the quoted protocol].
//
// A control input gets the quoted IPv4 header in place, as it was quoted
// (wire order): it and the 8 bytes after it are contiguous, and the 8-byte
// ICMP header (type, code, checksum, and for "message too big" the next-hop
// MTU in its last two bytes) lies right before it.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kstn::System::Net {

struct mbuf;
struct ip_delivery;

struct icmpv4_statistics {
    std::atomic<uint32_t> errors, old_short, old_icmp;
    std::atomic<uint32_t> output_histogram[41];
    std::atomic<uint32_t> bad_code, too_short, bad_checksum, bad_length, replies;
    std::atomic<uint32_t> input_histogram[41];
    std::atomic<uint32_t> broadcast_echo, broadcast_timestamp, bad_return_address, no_route;
    std::atomic<uint32_t> redirects_ignored, rate_limited;
};
extern icmpv4_statistics icmpstat;

// A reply rate record updated from several threads without locks.
struct response_rate_limit {
    const char* name;
    std::atomic<int64_t> window_start;
    std::atomic<int> count;
};
// 1 when the reply may go, 0 when suppressed: at most limit - 1 per 1000 ms.
int response_rate_check(response_rate_limit* record, int limit);

void icmpv4_input(mbuf* chain, const ip_delivery& packet);
void icmpv4_error(mbuf* chain, int type, int code, uint32_t gateway, int mtu);
void icmpv4_reflect(mbuf* chain);
// Milliseconds of the stack clock modulo one day, in network order.
uint32_t icmpv4_milliseconds_today();

extern const uint32_t mtu_plateaus[13];

}  // namespace Kstn::System::Net
