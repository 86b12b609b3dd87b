// Raw sockets: whole IP packets of one protocol for an application, and
// the catch-all receivers of both families (IPv4 packets of a protocol
// without an entry of its own go to raw_input, IPv6 packets with such a
// next header to raw6_input, which answers them with a parameter problem
// when no socket takes them). Raw IPv4 sockets exist for protocols 255 and
// 1, raw IPv6 sockets only for ICMPv6 (58), and those never receive
// anything (ICMPv6 input hands them nothing): their send side is what
// they are for.
//
//   raw_ipv4.cpp   the list, raw_input, raw_output, raw_user_requests,
//                  raw_socket_options, raw_control_input
//   raw_ipv6.cpp   raw6_input, raw6_output, raw6_user_requests,
//                  raw6_socket_options, icmpv6_socket_options,
//                  raw6_control_input
//
// Locks: the raw list lock, then a block's lock, then socket-buffer locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

struct inpcb_list;

struct raw_statistics {
    std::atomic<uint32_t> received, no_socket, no_socket_multicast, bad_checksum, full_socket, sent;
};
extern raw_statistics rawstat;

// One list for raw sockets of both families.
extern inpcb_list raw_control_blocks;
extern user_request_table raw_user_requests;
extern user_request_table raw6_user_requests;

// Builds the list (the init entry of the IPv4 raw entry).
void raw_init();
void raw_input(mbuf* chain, const ip_delivery& delivery);
// Interface events for the IPv4 addresses: up (2) adds an address's route,
// down (0) takes it away.
void raw_control_input(int command, socket_address* address, void* extra);
int raw_socket_options(socket* so, socket_option_request* request);

int raw6_input(mbuf** chain, int* offset, int next_header);
int raw6_output(mbuf* chain, socket* so, socket_address* destination, mbuf* control);
void raw6_control_input(int command, socket_address* address, void* extra);
int raw6_socket_options(socket* so, socket_option_request* request);
// The type filter of raw ICMPv6 sockets (level 58, option 18).
int icmpv6_socket_options(socket* so, socket_option_request* request);

}  // namespace Kstn::System::Net
