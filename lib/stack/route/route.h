// The routing table: rtentry records in a radix tree per address family
// (only IPv4 has one). IPv4 output does not consult it (it picks tun0 by
// address); the protocol control blocks and ICMP look routes up here, ICMP
// redirects add host routes to other gateways, an interface coming up adds
// the routes of its addresses, and ARP (hub mode) keeps one host route per
// neighbour, cloned from the cloning route of the interface's network.
//
// Records come from the "rtentry" zone, whose capacity is fixed at start:
// when it is used up, adds fail with 55 and lookups stop cloning, so
// neither redirects nor neighbours can grow the table without bound.
//
// References: a route in the tree holds one reference of its own, and each
// lookup adds one that the caller drops with route_release. Deleting a
// route drops the tree's reference; whoever drops the last one frees it,
// so a route removed while held stays usable until its holder lets go.
// When a route in the tree is held by the tree alone again, the family's
// close hook runs: IPv4 marks redirect-made and cloned routes (not ARP's)
// to expire after an hour unused; the expiry callout deletes them then,
// and a lookup that matches one first takes the mark away.
//
// Locking: the head's mutex guards its tree, every route's place in it,
// the fields set while a route is added, a gateway route's route to its
// gateway, the expiry marks and every release; the reference count and the
// flags are atomic besides. An interface address's route-request hook
// (ARP's) runs under the head's mutex when a route of that address is
// added or deleted, and takes its own lock after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/route/radix.h"

namespace Kstn::System::Net {

struct socket_address;
struct interface_address;
struct net_interface;

namespace route_flag {
inline constexpr uint32_t up = 0x1;
inline constexpr uint32_t gateway = 0x2;
inline constexpr uint32_t host = 0x4;
inline constexpr uint32_t reject = 0x8;
inline constexpr uint32_t dynamic = 0x10;
inline constexpr uint32_t modified = 0x20;
inline constexpr uint32_t cloning = 0x100;
inline constexpr uint32_t link_info = 0x400;
inline constexpr uint32_t static_route = 0x800;
inline constexpr uint32_t protocol_cloning = 0x10000;
inline constexpr uint32_t was_cloned = 0x20000;
inline constexpr uint32_t expiry = 0x40000;
inline constexpr uint32_t local = 0x200000;
inline constexpr uint32_t broadcast = 0x400000;
inline constexpr uint32_t multicast = 0x800000;
}  // namespace route_flag

enum route_command : int {
    RTM_ADD_STACK = 1,
    RTM_DELETE_STACK = 2,
    RTM_RESOLVE_STACK = 11,
};

struct route_metrics {
    uint32_t mtu;
    int64_t expire;  // stack_calendar_seconds(); 0: none
    uint64_t packets_sent;
};

// Room for the largest gateway a route keeps: a link-level address.
inline constexpr int route_gateway_room = 56;

struct rtentry {
    radix_node leaf;
    uint8_t key[32];
    uint8_t gateway[route_gateway_room];
    uint8_t netmask[32];
    bool has_netmask;
    uint8_t clone_mask[32];  // netmask of the routes cloned from this one
    bool has_clone_mask;
    std::atomic<uint32_t> flags;
    net_interface* interface;
    interface_address* address;  // one reference held
    route_metrics metrics;
    std::atomic<int> reference_count;  // holders, plus one while in the tree
    bool in_tree;                      // guarded by the head's mutex
    void* link_info;                   // ARP's entry on a neighbour's route; guarded by ARP's lock
    rtentry* gateway_route;            // a gateway route's route to its gateway; one reference; head mutex
    rtentry* parent;                   // the cloning route this one was cloned from; no reference
};

// Routes the "rtentry" zone holds: every neighbour of a /24 in hub mode,
// with room for the host routes redirects add.
inline constexpr int route_zone_capacity = 1024;
// Records a redirect never takes, however many come: the neighbours of a
// /24 that ARP clones (and the routes they are cloned from).
inline constexpr int route_neighbour_reserve = 256;

// What an add or delete asked for; handed to the route-request hooks.
struct route_request_info {
    const socket_address* destination;
    const socket_address* gateway;
    const socket_address* netmask;
    uint32_t flags;
    const socket_address* clone_mask = nullptr;  // add: netmask of future clones
    interface_address* address = nullptr;        // add: the route's address, else chosen
};

struct route_cache {
    rtentry* route;
    uint8_t destination[32];
};

struct route_statistics {
    std::atomic<uint32_t> unreachable, bad_redirects, redirect_created, redirect_modified, removed_referenced,
        clones_made, expired, no_room;
};
extern route_statistics route_stats;

// The longest key of the domains (IPv6's socket address).
inline constexpr int route_max_key_length = 28;

// Builds the zone and, through each domain's route-head attach, the table
// heads (once; after the domains).
void route_init();
radix_head* route_head(int family);

// Best route for the destination with one reference, or null (counted).
// With report set, a cloning route (unless its flags meet ignored_flags)
// is cloned into a host route for the destination and the clone is
// returned; when cloning fails, the cloning route itself.
rtentry* route_lookup(const socket_address* destination, int report, uint32_t ignored_flags);
void route_release(rtentry* route);
// Keeps the cached route when usable, else looks the destination up again.
void route_refresh(route_cache* cache, uint32_t ignored_flags);
// 1 add, 2 delete (a cloning route's clones go with it), 11 resolve (a
// clone of the route given in *out, for the destination). Returns a
// stack_errno: 3 not there, 17 there already, 22 a resolve without a route
// or a netmask that is not a prefix, 47 no table, 51 no interface address
// for the route, 55 no room. out (when given) gets the route with one
// reference on add and resolve, or on delete the removed route with the
// tree's former reference.
int route_request(int command, const socket_address* destination, const socket_address* gateway,
                  const socket_address* netmask, uint32_t flags, rtentry** out);
int route_request_full(int command, route_request_info* info, rtentry** out);
// Removes the route from its tree (as a delete request does): 3 when it
// is not in the tree.
int route_expunge(rtentry* route);
// Stores a new gateway: 55 when it does not fit. A gateway route lets its
// route to the old gateway go (the check looks the new one up); the clones
// below a cloning route that took the old gateway are deleted.
int route_set_gateway(rtentry* route, const socket_address* gateway);
// The interface address a new route goes through: for a route without a
// gateway, the interface's own address (the peer's on a point-to-point
// interface for a host route) or the gateway's; else the address whose
// network holds the gateway, or that of the route to the gateway; of the
// destination's family where the interface has one.
interface_address* route_find_interface_address(uint32_t flags, const socket_address* destination,
                                                const socket_address* gateway);
// Fills info->address when it is not given: 0, or 51 when none.
int route_choose_interface_address(route_request_info* info);
// An ICMP redirect to gateway for destination, sent by source: a host
// route through the new gateway, or the current host route's gateway
// changed. Ignored (counted) when the gateway is on none of our networks,
// there is no route for the destination or the redirect does not come
// from its gateway (the current first hop), the gateway is one of our
// addresses, the current route is no gateway route, or a new route would
// eat into the records kept for neighbours (55). Returns what the table
// made of it (0 when applied).
int route_redirect(const socket_address* destination, const socket_address* gateway,
                   const socket_address* netmask, int flags, const socket_address* source);
// Adds (1) or deletes (2) the route of an interface address: its peer's
// host route on a point-to-point interface (host flag given), else its
// network with its mask. A delete finds the route and checks that it is
// this address's (3 otherwise).
int route_for_interface_address(interface_address* address, int command, uint32_t flags);
// The check before a packet leaves on *route (the caller's, which it keeps
// holding; *original starts as the same route). A route no longer up is
// looked up again for destination (65 when none), and *original becomes
// that one; a gateway route leads to its route to the gateway, looked up
// when missing or down (51 when that leads back to itself, 65 when none).
// A reject route whose expiry is unset or still ahead gives 64 when it is
// the original route, else 65. On 0, *route is the route for the link
// layer with one reference for the caller; *original is for comparing
// only.
int route_check(rtentry** route, rtentry** original, const socket_address* destination);
// Number of routes in the tree of the family (tests).
int route_count(int family);
// Routes the zone holds now, in the tree or held (tests).
int route_records_in_use();

}  // namespace Kstn::System::Net
