// IPv6 source address selection (RFC 6724 rules 1, 2, 5, 6, 7, 8 and the
// longest common prefix), the interface and route it needs, and the
// address-selection policy table.
//
// IPv6 has no routing table here: every packet leaves through tun0, so the
// route selection finds tun0 (EHOSTUNREACH only before tun0 is attached).
//
// Locks: selection takes the address lock shared, then per candidate the
// scope locks and the policy lookup lock. Policy changes take
// "addrsel_sxlock" exclusively, then the lookup lock.
#pragma once

#include <cstdint>

#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

struct net_interface;
struct ipv6_packet_options;

// The 72-byte policy of the add and delete requests.
struct address_selection_policy {
    socket_address_ipv6 prefix;
    socket_address_ipv6 mask;
    int32_t precedence;
    int32_t label;  // -1: not applicable
    uint64_t use_count;
};
static_assert(sizeof(address_selection_policy) == 72);

void address_selection_init();
address_selection_policy address_selection_policy_lookup(const ipv6_address& address);
int address_selection_policy_ioctl(unsigned long command, address_selection_policy* policy);
int address_selection_policy_add(const address_selection_policy& policy);
int address_selection_policy_delete(const address_selection_policy& policy);

// The interface a packet to the destination leaves by: 0 or an error.
int ipv6_select_route(const socket_address_ipv6& destination, const ipv6_packet_options* options,
                      net_interface** interface);
int ipv6_select_interface(const socket_address_ipv6& destination, const ipv6_packet_options* options,
                          net_interface** interface);
// The source for a packet to the destination: the block's specified local
// address when given, else the best of the stack's addresses. 0 with the
// address (zone embedded, as inside the stack) in *source, or an error
// (49 when there is none).
int ipv6_select_source_address(const socket_address_ipv6& destination, const ipv6_packet_options* options,
                               const ipv6_address* local, net_interface** interface_out, ipv6_address* source);

}  // namespace Kstn::System::Net
