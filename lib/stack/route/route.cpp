#include "lib/stack/route/route.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

route_statistics route_stats;

namespace {

radix_head* ipv4_head;
constexpr int max_key_length = 28;

void copy_address(uint8_t* to, const socket_address* from) {
    std::memset(to, 0, 32);
    int length = std::min<int>(socket_address_length(from), 32);
    std::memcpy(to, from, static_cast<size_t>(length));
}

const socket_address* sa(const uint8_t* b) { return reinterpret_cast<const socket_address*>(b); }

void free_route(rtentry* rt) {
    if (rt->address) interface_address_release(rt->address);
    tracked_delete(rt);
}

}  // namespace

void route_init() {
    static std::once_flag once;
    std::call_once(once, [] { radix_head_init(&ipv4_head, 32, max_key_length); });
}

radix_head* route_head(int family) { return family == AF_INET_STACK ? ipv4_head : nullptr; }

rtentry* route_lookup(const socket_address* destination, int, uint32_t) {
    radix_head* head = route_head(socket_address_family(destination));
    if (!head) {
        route_stats.unreachable.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    stack_lock_guard g(&head->mutex);
    radix_node* n = radix_match(destination, head);
    if (!n) {
        route_stats.unreachable.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    auto* rt = reinterpret_cast<rtentry*>(n);
    rt->reference_count.fetch_add(1);
    if ((rt->flags & route_flag::expiry) && rt->reference_count.load() == 1) {
        rt->flags &= ~uint32_t{route_flag::expiry};
        rt->metrics.expire = 0;
    }
    return rt;
}

void route_release(rtentry* rt) {
    if (!rt) return;
    if (rt->reference_count.fetch_sub(1) == 1 && !rt->in_tree) free_route(rt);
}

void route_refresh(route_cache* cache, uint32_t ignored_flags) {
    if (cache->route && (cache->route->flags & route_flag::up) && cache->route->interface) return;
    route_release(cache->route);
    cache->route = route_lookup(sa(cache->destination), 1, ignored_flags);
}

int route_request(int command, const socket_address* destination, const socket_address* gateway,
                  const socket_address* netmask, uint32_t flags, rtentry** out) {
    radix_head* head = route_head(socket_address_family(destination));
    if (!head) return STACK_EAFNOSUPPORT;
    if (flags & route_flag::host) netmask = nullptr;
    stack_lock_guard g(&head->mutex);
    if (command == RTM_DELETE_STACK) {
        radix_node* n = radix_delete(destination, netmask, head);
        if (!n) return STACK_ESRCH;
        auto* rt = reinterpret_cast<rtentry*>(n);
        rt->flags &= ~uint32_t{route_flag::up};
        rt->in_tree = false;
        if (out) {
            *out = rt;
            return 0;
        }
        if (rt->reference_count.load() == 0) {
            free_route(rt);
        } else {
            route_stats.removed_referenced.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }
    if (command != RTM_ADD_STACK) return STACK_EOPNOTSUPP;
    interface_address* ia = nullptr;
    if (gateway) ia = (flags & route_flag::gateway) ? find_interface_network(gateway) : find_interface_address(gateway);
    if (!ia) ia = find_interface_address(destination);
    if (!ia && gateway) ia = find_interface_network(gateway);
    if (!ia) return STACK_ENETUNREACH;
    auto* rt = tracked_new<rtentry>();
    if (!rt) return STACK_ENOBUFS;
    copy_address(rt->key, destination);
    if (gateway) copy_address(rt->gateway, gateway);
    if (netmask) {
        copy_address(rt->netmask, netmask);
        rt->has_netmask = true;
        int length = std::min<int>(socket_address_length(netmask), socket_address_length(destination));
        for (int i = 2; i < 32; ++i) rt->key[i] &= i < length ? rt->netmask[i] : (i < 2 ? 0xff : 0);
    }
    rt->flags = flags | route_flag::up;
    rt->interface = ia->interface;
    rt->address = ia;
    interface_address_add_ref(ia);
    rt->metrics.mtu = ia->interface->mtu;
    if (!radix_add_route(sa(rt->key), rt->has_netmask ? sa(rt->netmask) : nullptr, head, &rt->leaf)) {
        free_route(rt);
        return STACK_EEXIST;
    }
    rt->in_tree = true;
    if (out) {
        rt->reference_count.fetch_add(1);
        *out = rt;
    }
    return 0;
}

void route_redirect(const socket_address*, const socket_address*, const socket_address*, int,
                    const socket_address*) {
    route_stats.bad_redirects.fetch_add(1, std::memory_order_relaxed);
}

int route_count(int family) {
    radix_head* head = route_head(family);
    if (!head) return 0;
    stack_lock_guard g(&head->mutex);
    int count = 0;
    radix_walk(head, [](radix_node*, void* c) { ++*static_cast<int*>(c); return 0; }, &count);
    return count;
}

}  // namespace Kstn::System::Net
