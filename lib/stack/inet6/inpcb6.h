// IPv6 protocol control blocks: binding and connecting with IPv6
// addresses, automatic ports, the IPv6 lookups in the shared connection
// and port hashes, error notification of the blocks of a destination, the
// address queries of the IPv6 user-request tables, and release.
//
// IPv6 sockets use the same record and lists as IPv4 ones (inpcb.h): a
// block of an "internet6" socket that is not IPv6-only also carries IPv4
// traffic (version flag 1) through IPv4-mapped addresses. Addresses are
// stored as the caller gives them.
//
// Locking as for inpcb.h: callers hold the list lock and the block's lock,
// except for inpcb6_notify_all (takes both itself) and the address queries.
#pragma once

#include <cstdint>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

inline ipv6_address inpcb6_local(const inpcb* b) {
    ipv6_address a;
    std::memcpy(a.bytes, b->connection.local.bytes, 16);
    return a;
}
inline ipv6_address inpcb6_foreign(const inpcb* b) {
    ipv6_address a;
    std::memcpy(a.bytes, b->connection.foreign.bytes, 16);
    return a;
}
inline void inpcb6_set_local(inpcb* b, const ipv6_address& a) { std::memcpy(b->connection.local.bytes, a.bytes, 16); }
inline void inpcb6_set_foreign(inpcb* b, const ipv6_address& a) {
    std::memcpy(b->connection.foreign.bytes, a.bytes, 16);
}

int inpcb6_bind(inpcb* block, const socket_address_ipv6* address);
int inpcb6_set_port(const ipv6_address& local, inpcb* block);
int inpcb6_connect_setup(inpcb* block, const socket_address_ipv6* destination, ipv6_address* local);
int inpcb6_connect(inpcb* block, const socket_address_ipv6* destination);
// Frees the block's IPv6 options, then the block (inpcb_free).
void inpcb6_free(inpcb* block);

// New 28-byte addresses from socket_address_copy (the caller frees them
// with socket_address_free): 0, 22 without a block, 55 without memory.
socket_address_ipv6 socket_address_ipv6_new(uint16_t port, const ipv6_address& address);
int inpcb6_local_address(inpcb* block, socket_address** out);
int inpcb6_peer_address(inpcb* block, socket_address** out);
// IPv4-only blocks of IPv6 sockets answer with their IPv4-mapped address.
int inpcb6_mapped_local_address(inpcb* block, socket_address** out);
int inpcb6_mapped_peer_address(inpcb* block, socket_address** out);

using inpcb6_notify_function = inpcb* (*)(inpcb* block, int error);
void inpcb6_notify_all(inpcb_list* list, const socket_address_ipv6* destination, uint16_t foreign_port,
                       const socket_address_ipv6* source, uint16_t local_port, int command, const uint32_t* argument,
                       inpcb6_notify_function notify);

inpcb* inpcb6_lookup_local(inpcb_list* list, const ipv6_address& local, uint16_t local_port, bool wildcard);
inpcb* inpcb6_lookup_hash(inpcb_list* list, const ipv6_address& foreign, uint16_t foreign_port,
                          const ipv6_address& local, uint16_t local_port, bool wildcard);

// The error a control command means for IPv6 sockets (0: ignored).
int ipv6_control_error(int command);

}  // namespace Kstn::System::Net
