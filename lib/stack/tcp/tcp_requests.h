// TCP in the stack: the IPv4 protocol entry (start-up, input, slow timer,
// drain), the user requests the socket layer calls, and the adapter that
// gives the state machine its socket side and control block.
//
// Call order: socket layer -> tcp_user_requests -> tcp_usrreq steps ->
// tcp_output; IPv4 input -> tcp_input -> lookup -> SYN cache, time-wait
// or tcp_segment_arrives.
#pragma once

#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

struct inpcb_list;

extern inpcb_list tcp_control_blocks;
extern user_request_table tcp_user_requests;

void tcp_init();
void tcp_input(mbuf* packet, const ip_delivery& delivery);
// The drain entry: only asks for a drain (see tcp_request_drain).
void tcp_drain_request_entry();
int tcp_socket_options(socket* so, socket_option_request* request);
// ICMP errors about TCP segments (command numbering of the control events;
// extra is the quoted IPv4 header as quoted, followed by at least 8 TCP
// bytes, or null).
void tcp_control_input(int command, socket_address* address, void* extra);

}  // namespace Kstn::System::Net
