// TCP's IPv6 half: the input entry of the "internet6" protocol switch, the
// segment parser and builder for IPv6 packets, and the control input for
// ICMPv6 errors. The state machine, the SYN cache and output are shared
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

// As tcp_parse_ipv4_segment for a packet that starts with an IPv6 header;
// the transport's offset and length come from the delivery record.
bool tcp_parse_ipv6_segment(mbuf* packet, const ip_delivery& delivery, tcp_segment* segment);

// An IPv6 packet (hop limit, flow word: traffic class and flow label) with
// the TCP header fields, options and data (the chain passes); the checksum
// is complete. Null when buffers run out.
mbuf* tcp_build_ipv6_segment(const tcp_connection_key& key, uint8_t hop_limit, uint32_t flow, tcp_seq seq,
                             tcp_seq ack, uint8_t flags, uint16_t window, uint16_t urgent,
                             const tcp_option_request* options, mbuf* data);

// The TCP checksum of a segment in a flat buffer, over the pseudo header of
// the key's family (local is the source).
uint16_t tcp_segment_checksum(const tcp_connection_key& key, const uint8_t* segment, int length);


}  // namespace Kstn::System::Net
