#include "lib/stack/route/route.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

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

void count(std::atomic<uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

void copy_address(uint8_t* to, int room, const socket_address* from) {
    std::memset(to, 0, static_cast<size_t>(room));
    int length = std::min<int>(socket_address_length(from), room);
    std::memcpy(to, from, static_cast<size_t>(length));
}

const socket_address* sa(const uint8_t* b) { return reinterpret_cast<const socket_address*>(b); }
const socket_address* netmask_of(const rtentry* rt) { return rt->has_netmask ? sa(rt->netmask) : nullptr; }

void free_route(rtentry* rt) {
    if (rt->address) interface_address_release(rt->address);
    tracked_delete(rt);
}

void call_hook(int command, rtentry* rt, route_request_info* info) {
    if (rt->address && rt->address->route_request) rt->address->route_request(command, rt, info);
}

void delete_clones(radix_head* head, rtentry* parent);

// Takes a route that radix_delete has just removed out of the table (head
// mutex held): clears up, deletes a cloning route's clones, tells the
// hook, and hands the tree's reference to *out or drops it.
void retire_locked(radix_head* head, rtentry* rt, route_request_info* info, rtentry** out) {
    rt->in_tree = false;
    rt->flags.fetch_and(~route_flag::up);
    if (rt->flags & route_flag::cloning) delete_clones(head, rt);
    call_hook(RTM_DELETE_STACK, rt, info);
    if (out) {
        *out = rt;
        return;
    }
    if (rt->reference_count.load() > 1) count(route_stats.removed_referenced);
    route_release(rt);
}

int expunge_locked(radix_head* head, rtentry* rt, rtentry** out) {
    if (!rt->in_tree || radix_delete(sa(rt->key), netmask_of(rt), head) != &rt->leaf) return STACK_ESRCH;
    route_request_info info{sa(rt->key), sa(rt->gateway), netmask_of(rt), rt->flags.load()};
    retire_locked(head, rt, &info, out);
    return 0;
}

// The clones of a cloning route that is leaving the table go with it.
// Collected first: deleting a leaf reshapes the tree under a walk.
void delete_clones(radix_head* head, rtentry* parent) {
    struct walk_argument {
        rtentry* parent;
        std::vector<rtentry*> clones;
    } argument{parent, {}};
    radix_walk(
        head,
        [](radix_node* n, void* a) {
            auto* w = static_cast<walk_argument*>(a);
            auto* rt = reinterpret_cast<rtentry*>(n);
            if (rt->parent == w->parent && (rt->flags & route_flag::was_cloned)) w->clones.push_back(rt);
            return 0;
        },
        &argument);
    for (rtentry* clone : argument.clones) expunge_locked(head, clone, nullptr);
}

// Adds a route (head mutex held). ia is the route's interface address;
// parent, when given, is the cloning route it is cloned from.
int add_locked(radix_head* head, route_request_info* info, interface_address* ia, rtentry* parent, rtentry** out) {
    auto* rt = tracked_new<rtentry>();
    if (!rt) return STACK_ENOBUFS;
    copy_address(rt->key, sizeof rt->key, info->destination);
    if (info->gateway && route_set_gateway(rt, info->gateway) != 0) {
        tracked_delete(rt);
        return STACK_ENOBUFS;
    }
    if (info->netmask) {
        copy_address(rt->netmask, sizeof rt->netmask, info->netmask);
        rt->has_netmask = true;
        int length = std::min<int>(socket_address_length(info->netmask), socket_address_length(info->destination));
        for (int i = 2; i < 32; ++i) rt->key[i] &= i < length ? rt->netmask[i] : 0;
    }
    rt->flags = info->flags | route_flag::up;
    rt->interface = ia->interface;
    rt->address = ia;
    interface_address_add_ref(ia);
    if (parent) {
        rt->parent = parent;
        rt->metrics = parent->metrics;
    } else {
        rt->metrics.mtu = ia->interface->mtu;
    }
    if (!radix_add_route(sa(rt->key), netmask_of(rt), head, &rt->leaf)) {
        // A neighbour's clone in the way of an added route gives way, once.
        radix_node* n = radix_lookup(sa(rt->key), netmask_of(rt), head);
        auto* existing = reinterpret_cast<rtentry*>(n);
        if (!existing || !(existing->flags & route_flag::was_cloned) || expunge_locked(head, existing, nullptr) != 0 ||
            !radix_add_route(sa(rt->key), netmask_of(rt), head, &rt->leaf)) {
            free_route(rt);
            return STACK_EEXIST;
        }
    }
    rt->in_tree = true;
    rt->reference_count.store(1);
    call_hook(parent ? RTM_RESOLVE_STACK : RTM_ADD_STACK, rt, info);
    if (out) {
        rt->reference_count.fetch_add(1);
        *out = rt;
    }
    return 0;
}

// A host route for destination cloned from a cloning route (head mutex
// held): the parent's interface address and gateway, its flags without
// the cloning ones.
int clone_locked(radix_head* head, rtentry* parent, const socket_address* destination, rtentry** out) {
    uint32_t flags = (parent->flags & ~(route_flag::cloning | route_flag::protocol_cloning | route_flag::static_route)) |
                     route_flag::was_cloned | route_flag::host;
    socket_address_ipv4 key{};
    std::memcpy(&key, destination, std::min<size_t>(socket_address_length(destination), sizeof key));
    key.port = 0;  // a destination with a port (a control block's) names the same host
    route_request_info info{as_socket_address(&key), sa(parent->gateway), nullptr, flags};
    int error = add_locked(head, &info, parent->address, parent, out);
    if (error == 0) count(route_stats.clones_made);
    return error;
}

}  // namespace

void route_init() {
    static std::once_flag once;
    std::call_once(once, [] { radix_head_init(&ipv4_head, 32, max_key_length); });
}

radix_head* route_head(int family) { return family == AF_INET_STACK ? ipv4_head : nullptr; }

rtentry* route_lookup(const socket_address* destination, int report, uint32_t ignored_flags) {
    radix_head* head = route_head(socket_address_family(destination));
    if (!head) {
        count(route_stats.unreachable);
        return nullptr;
    }
    stack_lock_guard g(&head->mutex);
    radix_node* n = radix_match(destination, head);
    if (!n) {
        count(route_stats.unreachable);
        return nullptr;
    }
    auto* rt = reinterpret_cast<rtentry*>(n);
    if (report && (rt->flags & route_flag::cloning) && !(rt->flags & ignored_flags)) {
        rtentry* clone = nullptr;
        if (clone_locked(head, rt, destination, &clone) == 0) return clone;
    }
    rt->reference_count.fetch_add(1);
    // Held by this caller alone (besides the tree): no longer up for expiry.
    if ((rt->flags & route_flag::expiry) && rt->reference_count.load() == 2) {
        rt->flags.fetch_and(~route_flag::expiry);
        rt->metrics.expire = 0;
    }
    return rt;
}

void route_release(rtentry* rt) {
    if (!rt) return;
    if (rt->reference_count.fetch_sub(1) == 1) free_route(rt);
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
    route_request_info info{destination, gateway, netmask, flags};
    stack_lock_guard g(&head->mutex);
    if (command == RTM_DELETE_STACK) {
        radix_node* n = radix_delete(destination, netmask, head);
        if (!n) return STACK_ESRCH;
        retire_locked(head, reinterpret_cast<rtentry*>(n), &info, out);
        return 0;
    }
    // A clone needs the route it is cloned from: route_lookup makes them.
    if (command == RTM_RESOLVE_STACK) return STACK_EINVAL;
    if (command != RTM_ADD_STACK) return STACK_EOPNOTSUPP;
    interface_address* ia = nullptr;
    if (gateway) ia = (flags & route_flag::gateway) ? find_interface_network(gateway) : find_interface_address(gateway);
    if (!ia) ia = find_interface_address(destination);
    if (!ia && gateway) ia = find_interface_network(gateway);
    if (!ia) return STACK_ENETUNREACH;
    return add_locked(head, &info, ia, nullptr, out);
}

int route_expunge(rtentry* rt) {
    radix_head* head = route_head(socket_address_family(rt->key));
    if (!head) return STACK_EAFNOSUPPORT;
    stack_lock_guard g(&head->mutex);
    return expunge_locked(head, rt, nullptr);
}

int route_set_gateway(rtentry* rt, const socket_address* gateway) {
    if (socket_address_length(gateway) > route_gateway_room) return STACK_ENOBUFS;
    copy_address(rt->gateway, route_gateway_room, gateway);
    return 0;
}

void route_redirect(const socket_address*, const socket_address*, const socket_address*, int,
                    const socket_address*) {
    count(route_stats.bad_redirects);
}

int route_count(int family) {
    radix_head* head = route_head(family);
    if (!head) return 0;
    stack_lock_guard g(&head->mutex);
    int n = 0;
    radix_walk(head, [](radix_node*, void* c) { ++*static_cast<int*>(c); return 0; }, &n);
    return n;
}

}  // namespace Kstn::System::Net
