// TCP's entries in the protocol tables of both families: start-up, input,
// ICMP and ICMPv6 reports, the drain, socket options and the user
// requests; and the list of TCP's control blocks. Where they live:
//
//   tcp_input.cpp           tcp_input, tcp_control_input, tcp6_control_input
//                           (and the SYN cache side of listening sockets)
//   tcp_ipv6.cpp            tcp6_input
//   tcp_segment_arrives.cpp the state machine of a connection
//   tcp_user_requests.cpp   tcp_user_requests, tcp6_user_requests,
//                           tcp_socket_options
//   tcp_socket_adapter.cpp  tcp_init, tcp_control_blocks, the socket side
//
// Call order: socket layer -> tcp_user_requests / tcp6_user_requests ->
// connection steps -> tcp_output; IPv4 input and tcp6_input -> tcp_input
// -> lookup -> SYN cache, time-wait or tcp_segment_arrives.
#pragma once

#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

struct inpcb_list;

extern inpcb_list tcp_control_blocks;
extern user_request_table tcp_user_requests;
extern user_request_table tcp6_user_requests;

void tcp_init();
void tcp_input(mbuf* packet, const ip_delivery& delivery);
// The drain entry: only asks for a drain (see tcp_request_drain).
void tcp_drain_request_entry();
int tcp_socket_options(socket* so, socket_option_request* request);
// ICMP errors about TCP segments (command numbering of the control events;
// extra is the quoted IPv4 header as quoted, followed by at least 8 TCP
// bytes, or null).
void tcp_control_input(int command, socket_address* address, void* extra);
// ICMPv6 errors (extra: ipv6_control_parameters, or null).
void tcp6_control_input(int command, socket_address* address, void* extra);

}  // namespace Kstn::System::Net
