// ICMPv6: echo replies, received errors turned into control events for the
// transport that sent the quoted packet, and the errors the IPv6 layer and
// the transports ask for (at most 100 a second, each quoting at most 1232
// bytes so that it fits the minimum MTU). No neighbour or router discovery
// and no multicast listener handling: those messages are counted and
// dropped.
//
//   ipv6 dispatch -> icmpv6_input -> [icmpv6_reflect -> ipv6_output]
//                                 or [icmpv6_notify_error -> control input
//                                     of the quoted upper layer]
//   ipv6_input, reassembly, transports -> icmpv6_error -> icmpv6_reflect
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/inet6/ipv6.h"

namespace Kstn::System::Net {

struct mbuf;
struct net_interface;
struct tcp_connection_key;

struct icmpv6_statistics {
    ipv6_counter errors, errors_for_packet, rate_limited;
    ipv6_counter sent[256], received[256];
    ipv6_counter bad_code, too_short, bad_checksum, reflected, path_mtu_changes;
    // Generated errors by kind.
    ipv6_counter unreachable[5], packet_too_big, time_exceeded[2], parameter_problem[3], redirect, other;
};
extern icmpv6_statistics icmp6stat;

int icmpv6_input(mbuf** chain, int* offset, int next_header);
// Sends an error about a received packet (whose IPv6 header starts the
// chain); always consumes the packet.
void icmpv6_error(mbuf* chain, int type, int code, uint32_t parameter);
int icmpv6_notify_error(mbuf** chain, int offset, int length, int command);
// Turns the packet into a reply to its source (the ICMPv6 header at
// offset) and sends it; consumes the packet.
void icmpv6_reflect(mbuf* chain, int offset);
void icmpv6_count_error(int type, int code);
// Counts a message sent through the interface in its ICMPv6 counters.
void icmpv6_count_sent(net_interface* interface, int type, int code);
// A Packet Too Big's MTU for a TCP connection whose quoted segment was
// checked: below 1280 it counts as 1280 (RFC 8201); stored in the host
// cache when smaller than what the path allows now. Returns the MTU taken.
uint32_t icmpv6_path_mtu_update(const tcp_connection_key& key, uint32_t mtu);

}  // namespace Kstn::System::Net
