// UDP over IPv4 and IPv6: one list of control blocks for both families (an
// IPv6 socket that is not IPv6-only also carries IPv4 traffic through
// IPv4-mapped addresses), the entries of both protocol tables, and the
// counters. Where they live:
//
//   udp_input.cpp          udp_init, udp_input, udp6_input, delivery to a
//                          socket, udp_control_input, udp6_control_input
//   udp_output.cpp         udp_output, udp6_output
//   udp_user_requests.cpp  udp_user_requests, udp6_user_requests
//
// Call order:
//   ipv4_input -> udp_input -> [broadcast walk | inpcb_lookup_hash] -> append
//   IPv6 dispatch -> udp6_input -> [multicast walk | inpcb6_lookup_hash] -> append
//   socket layer -> send request -> udp_output -> ipv4_output
//                               -> udp6_output -> ipv6_output
//     (an IPv6 socket's datagram to an IPv4-mapped address goes through the
//      IPv4 entry's send request)
//   icmpv4_input -> udp_control_input;  icmpv6_notify_error -> udp6_control_input
//
// Locks: the list lock, then a block's lock, then the socket-buffer locks.
// Input holds the list lock for the whole delivery; a send takes the list
// lock only when it is given an address (it may bind), and holds the block
// lock across IP output.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

struct inpcb;
struct inpcb_list;

// Counters of both families (relaxed atomics; nothing but diagnostics and
// tests read them).
struct udp_statistics {
    std::atomic<uint32_t> received, header_too_short, bad_checksum, no_checksum, bad_length, no_port, no_port_broadcast,
        full_socket, sent;
};
extern udp_statistics udpstat;

extern inpcb_list udp_control_blocks;
extern user_request_table udp_user_requests;
extern user_request_table udp6_user_requests;

// Builds the list (the init entry of the IPv4 UDP protocol entry).
void udp_init();
void udp_input(mbuf* chain, const ip_delivery& delivery);
int udp6_input(mbuf** chain, int* offset, int next_header);
// One datagram from a socket; the chain and the control data are always
// consumed. 0 or an error number.
int udp_output(inpcb* block, mbuf* chain, socket_address* address, mbuf* control);
int udp6_output(inpcb* block, mbuf* chain, socket_address* address, mbuf* control);
void udp_control_input(int command, socket_address* address, void* extra);
void udp6_control_input(int command, socket_address* address, void* extra);
// Control output: IPv4-level (0) options of IPv4 sockets.
int udp_control_output(socket* so, socket_option_request* request);
// Stores an error on the block's socket and wakes both directions; the
// notify function of the control inputs. Returns the block.
inpcb* udp_notify(inpcb* block, int error);
// Whether the block's local address is an IPv6 one (neither unspecified
// nor an IPv4 address): its datagrams cannot go over IPv4.
bool udp_has_ipv6_local_address(const inpcb* block);
// Frees a block of either family (its lock is released).
void udp_free_block(inpcb* block);

}  // namespace Kstn::System::Net
