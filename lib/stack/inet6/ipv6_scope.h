// IPv6 scope zones: which zone a link-local or interface-local address
// belongs to. While a scoped address is inside the stack its zone id sits
// in address bytes 2 and 3 (network order); a socket address carries it in
// its scope id instead. On this stack the only zone in use is 1 (the
// interface- and link-local scopes of tun0); the default zones stay 0.
//
// Locks: the interface's address lock, then the scope-zone lock.
#pragma once

#include <cstdint>

#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

struct net_interface;

enum ipv6_scope : int {
    IPV6_SCOPE_INTERFACE_LOCAL = 1,
    IPV6_SCOPE_LINK_LOCAL = 2,
    IPV6_SCOPE_SITE_LOCAL = 5,
    IPV6_SCOPE_ORGANIZATION_LOCAL = 8,
    IPV6_SCOPE_GLOBAL = 14,
};

void ipv6_scope_init();
int ipv6_address_scope(const ipv6_address& address);
uint32_t ipv6_default_scope_zone(const ipv6_address& address);
// Moves a non-zero scope id (or, when allowed, the default zone) into the
// address bytes: 0 or 6 (ENXIO) for a zone naming no interface.
int ipv6_embed_scope(socket_address_ipv6* address, bool default_allowed);
// Moves an embedded zone back into the scope id: 0 or 6.
int ipv6_recover_scope(socket_address_ipv6* address);
// Writes the interface's zone of the address's scope into a scoped
// address; 0 or 22 (::1 on an interface that is not a loopback).
int ipv6_set_address_scope(ipv6_address* address, net_interface* interface, uint32_t* zone_out);
// Clears an embedded zone; true when there was one.
bool ipv6_clear_scope(ipv6_address* address);
// The address without its embedded zone.
ipv6_address ipv6_without_scope(const ipv6_address& address);
// The embedded zone id (0 when none or not scoped).
uint32_t ipv6_embedded_zone(const ipv6_address& address);
int ipv6_set_scope_zones(net_interface* interface, const uint32_t zones[16]);
int ipv6_get_scope_zones(net_interface* interface, uint32_t zones[16]);
void ipv6_get_default_scope_zones(uint32_t zones[16]);
// The interface's zone id of a scope (0 without IPv6 data).
uint32_t ipv6_interface_zone(net_interface* interface, int scope);

}  // namespace Kstn::System::Net
