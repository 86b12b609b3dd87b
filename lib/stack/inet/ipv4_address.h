// The stack's IPv4 addresses: the record of an address on an interface,
// the list and hash of all of them, the add request that installs the
// session address, and the tests other layers ask (ours? broadcast? on one
// of our networks?).
//
// Add requests put an address beside the interface's others; the tunnel
// glue then retires the previous session address (a new session address
// replaces it). A record that leaves is unlinked from the interface list,
// the IPv4 list and the hash, and kept (never freed), because lookups hand
// out pointers without a reference. Installing the same address again
// keeps the one record. Guarded by interface_address_lock (net_interface.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_wire.h"

namespace Kstn::System::Net {

struct socket;
struct call_context;

struct ipv4_interface_address {
    interface_address ia;  // first: an ipv4_interface_address* is an interface_address*
    uint32_t network, netmask, subnet, subnet_mask;  // host order
    uint32_t network_broadcast;                      // network order
    ipv4_interface_address* hash_next;
    ipv4_interface_address* list_next;
    socket_address_ipv4 address;
    socket_address_ipv4 destination;  // broadcast on broadcast interfaces, peer on point-to-point
    socket_address_ipv4 socket_mask;
    bool in_hash;
};

inline constexpr int ipv4_address_hash_size = 512;

// Interface address request (as tunnel address installation builds it).
struct interface_address_request {
    char name[16];
    uint32_t flags;
    uint8_t address[128];
    uint8_t destination[128];
    int prefix_length;
};

// The add-address request of ipv4_control: name, address, broadcast or
// destination, mask.
struct ipv4_alias_request {
    char name[16];
    socket_address_ipv4 address;
    socket_address_ipv4 destination;
    socket_address_ipv4 mask;
};

inline constexpr unsigned long SIOCAIFADDR_STACK = 0x8040691A;
inline constexpr unsigned long SIOCDIFADDR_STACK = 0x80206919;
inline constexpr unsigned long SIOCAIFADDR_REQUEST = 0x8118691B;

// Builds the list and hash (once).
void ipv4_address_init();
int ipv4_address_request(unsigned long command, interface_address_request* request, net_interface* interface);
int ipv4_control(unsigned long command, void* request, net_interface* interface);
// The control slot of the IPv4 user-request tables (TCP, UDP, raw).
int ipv4_control_request(socket* so, unsigned long command, void* request, net_interface* interface,
                         call_context* context);
// An interface address flag: the address owns the route of its network
// (or peer), added when its interface came up.
inline constexpr uint32_t interface_address_routed = 0x1;
// Deletes the route an address owns, handing it to another address of the
// same network when there is one; nothing for an address without one.
// Called without interface_address_lock.
void ipv4_address_remove_prefix_route(net_interface* interface, ipv4_interface_address* address);
// Every IPv4 address of the interface but keep (network order) leaves the
// lists (and is kept): the tunnel glue's part of a new session address.
void ipv4_retire_other_addresses(net_interface* interface, uint32_t keep);

// The interface's current IPv4 address (after a replace, its only one),
// or null. The record stays valid for the life of the stack.
ipv4_interface_address* ipv4_interface_first_address(net_interface* interface);
// Whether any IPv4 address is installed.
bool ipv4_any_address();
// The record whose address is the network-order address, or null.
ipv4_interface_address* ipv4_address_lookup(uint32_t address);
// The record of the interface whose broadcast or network broadcast is the
// address, or null.
ipv4_interface_address* ipv4_broadcast_lookup(uint32_t address, net_interface* interface);
int ipv4_is_broadcast(uint32_t address, net_interface* interface);
int ipv4_is_local_network(uint32_t address);
int ipv4_is_local_address(uint32_t address);
void ipv4_prefix_to_mask(uint8_t mask[4], int prefix_length);
uint32_t ipv4_address_hash_bucket(uint32_t address);
// Records ever made (replaced ones included), for tests.
int ipv4_address_record_count();

}  // namespace Kstn::System::Net
