// TCP input. A received segment is checked (checksum with the pseudo
// header, header length), parsed into a tcp_segment, its connection found
// (tcp_input, in tcp_input.cpp), and then:
//   listening endpoint  -> listen_input (SYN cache, cookies)
//   time-wait           -> tcp_time_wait_input
//   any other state     -> tcp_segment_arrives (the state machine, in
//                          tcp_segment_arrives.cpp)
// Output goes through tcp_output and tcp_respond. Runs on the protocol
// input threads under tcp_list_lock, then the block lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_seq.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

struct mbuf;
struct ip_delivery;
struct tcpcb;
struct tcp_endpoint;
struct net_interface;

// One received segment, in host order. The key is from our side: local is
// the segment's destination.
struct tcp_segment {
    tcp_connection_key key;
    tcp_seq seq;
    tcp_seq ack;
    uint8_t flags;
    uint16_t window;  // as received (unscaled)
    uint16_t urgent;
    tcp_options options;
    bool has_options;  // whether the option block was parsed
    mbuf* data;        // payload only (ownership passes to input)
    int32_t length;    // payload bytes
    uint8_t ttl;       // the IPv4 TTL it arrived with
    uint32_t link_flags;         // the packet's broadcast and multicast marks
    net_interface* interface;    // where it arrived (null: tun0)
};

// Parses an IPv4 packet holding a TCP segment, as IPv4 input delivers it
// (headers as received, and the record of what input found). The checksum
// is verified with the pseudo-header sum; the received bytes are never
// written. On success the packet's payload moves into segment->data and
// the headers are freed; false (packet freed, counted) for a bad segment.
bool tcp_parse_ipv4_segment(mbuf* packet, const ip_delivery& delivery, tcp_segment* segment);
// The same for a packet of either family (IPv6: the checksum over its
// pseudo header; a segment from the unspecified address is dropped).
bool tcp_parse_segment(mbuf* packet, const ip_delivery& delivery, bool ipv6, tcp_segment* segment);

// Why a reset answers a segment; closed and open ports are limited to 200
// resets a second each, so the stack cannot be used to flood.
enum tcp_reset_reason : int {
    TCP_RESET_UNLIMITED = 0,
    TCP_RESET_CLOSED_PORT = 3,
    TCP_RESET_OPEN_PORT = 4,
};

// Whether the segment came from or went to an address no connection can
// have: marked broadcast or multicast by the link, a multicast source or
// destination, or (IPv4) the limited broadcast as source or a broadcast
// address of the receiving interface as destination.
bool tcp_segment_broadcast_or_multicast(const tcp_segment& segment);

// Answers a segment that no connection takes with a reset, as the
// protocol says (never to a reset; RST to an ACK, RST+ACK otherwise), and
// never when either address is a broadcast or multicast one.
void tcp_reset_answer(const tcp_segment& segment, int reason = TCP_RESET_UNLIMITED);

// Reads the source route saved with a received IPv4 packet (null when
// none): IPv4's own by default; tests give routes to listeners with it
// (null restores the default).
using tcp_source_route_reader = mbuf* (*)(mbuf* packet);
void tcp_set_source_route_reader(tcp_source_route_reader reader);

// The state machine for a connection that is neither listening nor in
// time-wait. Takes the segment's data. Called with tcp_list_lock and the
// block lock held; releases both.
void tcp_segment_arrives(tcpcb* tp, tcp_segment& segment);

// An ACK that completes a passive open on tp, a connection just made from
// a SYN-cache entry (state SYN-received): continues as if its SYN-ACK had
// just been sent. Same locking as tcp_segment_arrives.
void tcp_passive_open_completes(tcpcb* tp, tcp_segment& segment);

}  // namespace Kstn::System::Net
