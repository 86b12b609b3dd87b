// The routing table: rtentry records in a radix tree per address family
// (only IPv4 has one). IPv4 output does not consult it (it picks tun0 by
// address); the protocol control blocks and ICMP look routes up here.
//
// Locking: the head's mutex guards its tree; a route's reference count is
// atomic. Lookups return the route with one reference that the caller
// drops with route_release; a route removed from the tree while referenced
// is freed by the last release.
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
    int64_t expire;
    uint64_t packets_sent;
};

struct rtentry {
    radix_node leaf;
    uint8_t key[32];
    uint8_t gateway[32];
    uint8_t netmask[32];
    bool has_netmask;
    uint32_t flags;
    net_interface* interface;
    interface_address* address;
    route_metrics metrics;
    std::atomic<int> reference_count;
    bool in_tree;
};

struct route_cache {
    rtentry* route;
    uint8_t destination[32];
};

struct route_statistics {
    std::atomic<uint32_t> unreachable, bad_redirects, redirect_created, redirect_modified, removed_referenced;
};
extern route_statistics route_stats;

// Builds the table heads (once).
void route_init();
radix_head* route_head(int family);

// Best route for the destination with one reference, or null (counted).
rtentry* route_lookup(const socket_address* destination, int report, uint32_t ignored_flags);
void route_release(rtentry* route);
// Keeps the cached route when usable, else looks the destination up again.
void route_refresh(route_cache* cache, uint32_t ignored_flags);
// 1 add, 2 delete. Returns a stack_errno; out (when given) gets the route
// with one reference on add.
int route_request(int command, const socket_address* destination, const socket_address* gateway,
                  const socket_address* netmask, uint32_t flags, rtentry** out);
// ICMP redirects: the tunnel is point-to-point (no other first hop), so a
// redirect is counted and ignored; no sender can fill the table.
void route_redirect(const socket_address* destination, const socket_address* gateway,
                    const socket_address* netmask, int flags, const socket_address* source);
// Number of routes in the tree of the family (tests).
int route_count(int family);

}  // namespace Kstn::System::Net
