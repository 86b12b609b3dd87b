// TCP's IPv6 half: the input entry of the "internet6" protocol switch and
// the checksum of flat segments in either family (the parser and builder
// take both families: tcp_parse_segment, tcp_build_segment; the control
// input for ICMPv6 errors is tcp6_control_input). The state machine, the
// SYN cache and output are shared
// with IPv4; a connection's family is its key's (tcp_connection_key.ipv6),
// so an IPv6 socket talking to an IPv4 peer through a mapped address sends
// and answers in IPv4.
//
//   ipv6 dispatch -> tcp6_input -> tcp_input (parse by the header's version)
//   icmpv6_notify_error -> tcp6_control_input (tcp_protocol.h)
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_seq.h"

namespace Kstn::System::Net {

struct mbuf;
struct ip_delivery;
struct tcp_segment;
struct tcp_option_request;
struct socket_address;

// Input entry for next header 6: hands the packet to tcp_input.
int tcp6_input(mbuf** chain, int* offset, int next_header);

// The path-MTU entries IPv6 output and ICMPv6 reach the host cache
// through (registered at TCP's start).
struct ipv6_path_mtu_hooks;
extern const ipv6_path_mtu_hooks tcp6_path_mtu_hooks;

// The TCP checksum of a segment in a flat buffer, over the pseudo header of
// the key's family (local is the source).
uint16_t tcp_segment_checksum(const tcp_connection_key& key, const uint8_t* segment, int length);


}  // namespace Kstn::System::Net
