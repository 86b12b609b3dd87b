// IP-level socket options (level 0) of TCP, UDP and raw sockets, and the
// control messages UDP and raw input attach to a received datagram.
#pragma once

namespace Kstn::System::Net {

struct socket;
struct socket_option_request;
struct inpcb;
struct inpcb_list;
struct ipv4_header;
struct mbuf;

enum ipv4_option_name : int {
    IP_OPTIONS_STACK = 1,
    IP_HDRINCL_STACK = 2,
    IP_TOS_STACK = 3,
    IP_TTL_STACK = 4,
    IP_RECVOPTS_STACK = 5,
    IP_RECVRETOPTS_STACK = 6,
    IP_RECVDSTADDR_STACK = 7,
    IP_RETOPTS_STACK = 8,
    IP_PORTRANGE_STACK = 19,
    IP_RECVIF_STACK = 20,
    IP_FAITH_STACK = 22,
    IP_ONESBCAST_STACK = 23,
    IP_RECVTTL_STACK = 65,
    IP_MINTTL_STACK = 66,
    IP_DONTFRAG_STACK = 67,
};

// A stack_errno. list may be null (the block's own list is used).
int ipv4_socket_options(socket* so, socket_option_request* request, inpcb_list* list);
// Appends at *slot the control messages the block's flags and its socket's
// options ask for; a message that cannot be built is left out.
void ipv4_save_control(inpcb* block, mbuf** slot, const ipv4_header* header, mbuf* chain);

}  // namespace Kstn::System::Net
