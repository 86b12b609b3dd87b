// The routing table: rtentry records in a radix tree per address family
// (only IPv4 has one). IPv4 output does not consult it (it picks tun0 by
// address); the protocol control blocks and ICMP look routes up here, and
// ARP (hub mode) keeps one host route per neighbour, cloned from the
// cloning route of the interface's network.
//
// References: a route in the tree holds one reference of its own, and each
// lookup adds one that the caller drops with route_release. Deleting a
// route drops the tree's reference; whoever drops the last one frees it,
// so a route removed while held stays usable until its holder lets go.
//
// Locking: the head's mutex guards its tree, every route's place in it and
// the fields set while a route is added; the reference count and the flags
// are atomic. An interface address's route-request hook (ARP's) runs under
// the head's mutex when a route of that address is added or deleted, and
// takes its own lock after it.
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
    std::atomic<uint32_t> flags;
    net_interface* interface;
    interface_address* address;  // one reference held
    route_metrics metrics;
    std::atomic<int> reference_count;  // holders, plus one while in the tree
    bool in_tree;                      // guarded by the head's mutex
    void* link_info;                   // ARP's entry on a neighbour's route; guarded by ARP's lock
    rtentry* parent;                   // the cloning route this one was cloned from; no reference
};

// What an add or delete asked for; handed to the route-request hooks.
struct route_request_info {
    const socket_address* destination;
    const socket_address* gateway;
    const socket_address* netmask;
    uint32_t flags;
};

struct route_cache {
    rtentry* route;
    uint8_t destination[32];
};

struct route_statistics {
    std::atomic<uint32_t> unreachable, bad_redirects, redirect_created, redirect_modified, removed_referenced,
        clones_made;
};
extern route_statistics route_stats;

// Builds the table heads (once).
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
// 1 add, 2 delete (a cloning route's clones go with it). Returns a
// stack_errno; out (when given) gets the route with one reference on add,
// or on delete the removed route with the tree's former reference.
int route_request(int command, const socket_address* destination, const socket_address* gateway,
                  const socket_address* netmask, uint32_t flags, rtentry** out);
// Removes the route from its tree (as a delete request does): 3 when it
// is not in the tree.
int route_expunge(rtentry* route);
// Stores a new gateway: 55 when it does not fit.
int route_set_gateway(rtentry* route, const socket_address* gateway);
// ICMP redirects: the tunnel is point-to-point (no other first hop), so a
// redirect is counted and ignored; no sender can fill the table.
void route_redirect(const socket_address* destination, const socket_address* gateway,
                    const socket_address* netmask, int flags, const socket_address* source);
// Number of routes in the tree of the family (tests).
int route_count(int family);

}  // namespace Kstn::System::Net
