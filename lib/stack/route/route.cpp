#include "lib/stack/route/route.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

route_statistics route_stats;

namespace {

// Indexed by address family; only the domains with a route-head attach
// (IPv4) have one.
radix_head* heads[AF_MAX_STACK];
zone route_zone;

void count(std::atomic<uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

void copy_address(uint8_t* to, int room, const socket_address* from) {
    std::memset(to, 0, static_cast<size_t>(room));
    int length = std::min<int>(socket_address_length(from), room);
    std::memcpy(to, from, static_cast<size_t>(length));
}

const socket_address* sa(const uint8_t* b) { return reinterpret_cast<const socket_address*>(b); }
const socket_address* netmask_of(const rtentry* rt) { return rt->has_netmask ? sa(rt->netmask) : nullptr; }
rtentry* route_of(radix_node* n) { return reinterpret_cast<rtentry*>(n); }

// The key of a host route for a destination: a control block's carries
// its port, and names the same host whatever the port.
void host_key(uint8_t* key, const socket_address* destination) {
    copy_address(key, 32, destination);
    if (socket_address_family(key) == AF_INET_STACK) std::memset(key + 2, 0, 2);
}

radix_head* head_of(const rtentry* rt) { return route_head(socket_address_family(rt->key)); }

rtentry* new_route() {
    void* p = zone_alloc(&route_zone, nullptr, ZONE_ZERO);
    if (!p) {
        count(route_stats.no_room);
        return nullptr;
    }
    return new (p) rtentry{};
}

void release_locked(radix_head* head, rtentry* rt);

// The record goes back to the zone (head mutex held; nobody holds it).
void free_route(radix_head* head, rtentry* rt) {
    if (rtentry* g = std::exchange(rt->gateway_route, nullptr)) release_locked(head, g);
    if (rt->address) interface_address_release(rt->address);
    rt->~rtentry();
    zone_free(&route_zone, rt);
}

void release_locked(radix_head* head, rtentry* rt) {
    int left = rt->reference_count.fetch_sub(1) - 1;
    if (left == 0) {
        free_route(head, rt);
    } else if (left == 1 && rt->in_tree && head->close) {
        head->close(&rt->leaf, head);  // held by the tree alone again
    }
}

void call_hook(int command, rtentry* rt, route_request_info* info) {
    if (rt->address && rt->address->route_request) rt->address->route_request(command, rt, info);
}

int expunge_locked(radix_head* head, rtentry* rt, rtentry** out);

// The routes below the prefix of rt that pick says go, collected first
// (deleting a leaf reshapes the tree under a walk), then expunged.
template <class Pick>
void delete_below(radix_head* head, rtentry* rt, Pick pick) {
    struct walk_argument {
        Pick* pick;
        std::vector<rtentry*> doomed;
    } argument{&pick, {}};
    radix_walk_from(
        head, sa(rt->key), netmask_of(rt),
        [](radix_node* n, void* a) {
            auto* w = static_cast<walk_argument*>(a);
            if ((*w->pick)(route_of(n))) w->doomed.push_back(route_of(n));
            return 0;
        },
        &argument);
    for (rtentry* doomed : argument.doomed) expunge_locked(head, doomed, nullptr);
}

// A cloning route that leaves the table takes its clones along.
void route_fix_delete_walker(radix_head* head, rtentry* parent) {
    delete_below(head, parent, [parent](rtentry* c) {
        return c->parent == parent && (c->flags & route_flag::was_cloned);
    });
}

// A new cloning route, or one whose gateway changed: the clones below it
// that it no longer covers as they were made go, to be cloned again when
// next asked for: its own (they took the old gateway), and those of a
// less specific cloning route that it now stands in front of.
void route_fix_change_walker(radix_head* head, rtentry* changed) {
    delete_below(head, changed, [changed](rtentry* c) {
        if (c == changed || !c->parent || (c->flags & (route_flag::cloning | route_flag::protocol_cloning)))
            return false;
        return c->parent == changed || radix_refines(netmask_of(changed), netmask_of(c->parent));
    });
}

// Takes a route that radix_delete has just removed out of the table (head
// mutex held): clears up, deletes a cloning route's clones, lets its route
// to the gateway go, tells the hook, and hands the tree's reference to
// *out or drops it.
void retire_locked(radix_head* head, rtentry* rt, route_request_info* info, rtentry** out) {
    rt->in_tree = false;
    rt->flags.fetch_and(~route_flag::up);
    if (rt->flags & route_flag::cloning) route_fix_delete_walker(head, rt);
    if (rtentry* g = std::exchange(rt->gateway_route, nullptr)) release_locked(head, g);
    call_hook(RTM_DELETE_STACK, rt, info);
    if (out) {
        *out = rt;
        return;
    }
    if (rt->reference_count.load() > 1) count(route_stats.removed_referenced);
    release_locked(head, rt);
}

int expunge_locked(radix_head* head, rtentry* rt, rtentry** out) {
    if (!rt->in_tree || radix_delete(sa(rt->key), netmask_of(rt), head) != &rt->leaf) return STACK_ESRCH;
    route_request_info info{sa(rt->key), sa(rt->gateway), netmask_of(rt), rt->flags.load()};
    retire_locked(head, rt, &info, out);
    return 0;
}

// Adds a route (head mutex held); parent, when given, is the cloning route
// it is cloned from.
int add_locked(radix_head* head, route_request_info* info, rtentry* parent, rtentry** out) {
    if (int error = route_choose_interface_address(info)) return error;
    interface_address* ia = info->address;
    rtentry* rt = new_route();
    if (!rt) return STACK_ENOBUFS;
    copy_address(rt->key, sizeof rt->key, info->destination);
    if (info->gateway && socket_address_length(info->gateway) > route_gateway_room) {
        free_route(head, rt);
        return STACK_ENOBUFS;
    }
    if (info->gateway) copy_address(rt->gateway, route_gateway_room, info->gateway);
    if (info->netmask) {
        copy_address(rt->netmask, sizeof rt->netmask, info->netmask);
        rt->has_netmask = true;
        int length = std::min<int>(socket_address_length(info->netmask), socket_address_length(info->destination));
        for (int i = 2; i < 32; ++i) rt->key[i] &= i < length ? rt->netmask[i] : 0;
    }
    if (info->clone_mask) {
        copy_address(rt->clone_mask, sizeof rt->clone_mask, info->clone_mask);
        rt->has_clone_mask = true;
    }
    rt->flags = info->flags | route_flag::up;
    rt->interface = ia->interface;
    rt->address = ia;
    interface_address_add_ref(ia);
    if (parent) {
        rt->parent = parent;
        rt->metrics = parent->metrics;
    }
    rt->reference_count.store(1);
    if (!head->add(sa(rt->key), netmask_of(rt), head, &rt->leaf)) {
        // The same key and mask are there, or the tree could not grow. A
        // clone in the way of an added route gives way, once.
        rtentry* existing = route_of(radix_lookup(sa(rt->key), netmask_of(rt), head));
        if (!existing || !(existing->flags & route_flag::was_cloned) || expunge_locked(head, existing, nullptr) != 0 ||
            !head->add(sa(rt->key), netmask_of(rt), head, &rt->leaf)) {
            const int error = radix_lookup(sa(rt->key), netmask_of(rt), head) ? STACK_EEXIST : STACK_ENOBUFS;
            rt->reference_count.store(0);
            free_route(head, rt);
            return error;
        }
    }
    rt->in_tree = true;
    call_hook(parent ? RTM_RESOLVE_STACK : RTM_ADD_STACK, rt, info);
    if (parent) count(route_stats.clones_made);
    else if (rt->flags & route_flag::cloning) route_fix_change_walker(head, rt);
    if (out) {
        rt->reference_count.fetch_add(1);
        *out = rt;
    }
    return 0;
}

// A clone of parent for destination (head mutex held): the parent's
// address and gateway, its flags without the cloning ones, a host route
// unless the parent gives its clones a netmask.
int resolve_locked(radix_head* head, rtentry* parent, const socket_address* destination, rtentry** out) {
    uint32_t flags = (parent->flags & ~(route_flag::cloning | route_flag::protocol_cloning | route_flag::static_route)) |
                     route_flag::was_cloned;
    if (!parent->has_clone_mask) flags |= route_flag::host;
    uint8_t key[32];
    host_key(key, destination);
    route_request_info info{sa(key), sa(parent->gateway), parent->has_clone_mask ? sa(parent->clone_mask) : nullptr,
                            flags, nullptr, parent->address};
    return add_locked(head, &info, parent, out);
}

// A netmask that selects no bits: the default route's.
bool selects_nothing(const rtentry* rt) {
    if (!rt->has_netmask) return false;
    for (int i = 4; i < socket_address_length(rt->netmask) && i < 32; ++i)
        if (rt->netmask[i]) return false;
    return true;
}

}  // namespace

void route_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        zone_create("rtentry", sizeof(rtentry), nullptr, nullptr, &route_zone);
        zone_set_capacity(&route_zone, route_zone_capacity);
        stack_lock_guard g(&domain_list_lock);
        for (protocol_domain* d = domain_list; d; d = d->next)
            if (d->route_head_attach && d->family < AF_MAX_STACK)
                d->route_head_attach(reinterpret_cast<void**>(&heads[d->family]), d->route_key_offset_bits);
    });
}

radix_head* route_head(int family) { return family >= 0 && family < AF_MAX_STACK ? heads[family] : nullptr; }

rtentry* route_lookup(const socket_address* destination, int report, uint32_t ignored_flags) {
    radix_head* head = route_head(socket_address_family(destination));
    if (!head) {
        count(route_stats.unreachable);
        return nullptr;
    }
    stack_lock_guard g(&head->mutex);
    radix_node* n = head->match(destination, head);
    if (!n) {
        count(route_stats.unreachable);
        return nullptr;
    }
    rtentry* rt = route_of(n);
    if (report && (rt->flags & route_flag::cloning) && !(rt->flags & ignored_flags)) {
        rtentry* clone = nullptr;
        if (resolve_locked(head, rt, destination, &clone) == 0) return clone;
    }
    rt->reference_count.fetch_add(1);
    return rt;
}

void route_release(rtentry* rt) {
    if (!rt) return;
    radix_head* head = head_of(rt);
    stack_lock_guard g(&head->mutex);
    release_locked(head, rt);
}

void route_refresh(route_cache* cache, uint32_t ignored_flags) {
    if (cache->route && (cache->route->flags & route_flag::up) && cache->route->interface) return;
    route_release(cache->route);
    cache->route = route_lookup(sa(cache->destination), 1, ignored_flags);
}

int route_request(int command, const socket_address* destination, const socket_address* gateway,
                  const socket_address* netmask, uint32_t flags, rtentry** out) {
    route_request_info info{destination, gateway, netmask, flags};
    return route_request_full(command, &info, out);
}

int route_request_full(int command, route_request_info* given, rtentry** out) {
    radix_head* head = route_head(socket_address_family(given->destination));
    if (!head) return STACK_EAFNOSUPPORT;
    route_request_info info = *given;
    if (info.flags & route_flag::host) info.netmask = nullptr;
    // The tree keeps prefixes: a mask with gaps would stand for another one.
    if (info.netmask && !radix_mask_is_prefix(info.netmask, head->offset_bytes)) return STACK_EINVAL;
    stack_lock_guard g(&head->mutex);
    switch (command) {
    case RTM_DELETE_STACK: {
        radix_node* n = radix_delete(info.destination, info.netmask, head);
        if (!n) return STACK_ESRCH;
        retire_locked(head, route_of(n), &info, out);
        return 0;
    }
    case RTM_RESOLVE_STACK:
        if (!out || !*out) return STACK_EINVAL;
        return resolve_locked(head, *out, info.destination, out);
    case RTM_ADD_STACK:
        return add_locked(head, &info, nullptr, out);
    default:
        return STACK_EOPNOTSUPP;
    }
}

int route_expunge(rtentry* rt) {
    radix_head* head = head_of(rt);
    if (!head) return STACK_EAFNOSUPPORT;
    stack_lock_guard g(&head->mutex);
    return expunge_locked(head, rt, nullptr);
}

int route_set_gateway(rtentry* rt, const socket_address* gateway) {
    if (socket_address_length(gateway) > route_gateway_room) return STACK_ENOBUFS;
    radix_head* head = head_of(rt);
    stack_lock_guard g(&head->mutex);
    bool changed = std::memcmp(rt->gateway, gateway, socket_address_length(gateway)) != 0 ||
                   socket_address_length(rt->gateway) != socket_address_length(gateway);
    copy_address(rt->gateway, route_gateway_room, gateway);
    if (rtentry* old = std::exchange(rt->gateway_route, nullptr)) release_locked(head, old);
    if (changed && rt->in_tree && (rt->flags & route_flag::cloning)) route_fix_change_walker(head, rt);
    return 0;
}

interface_address* route_find_interface_address(uint32_t flags, const socket_address* destination,
                                                const socket_address* gateway) {
    interface_address* ia = nullptr;
    if (!(flags & route_flag::gateway)) {
        if (flags & route_flag::host) {
            ia = find_interface_peer_address(destination);
            if (!ia) ia = find_interface_address(destination);
        }
        if (!ia && gateway) ia = find_interface_address(gateway);
    }
    if (!ia && gateway) ia = find_interface_network(gateway);
    if (!ia && gateway && socket_address_family(gateway) == socket_address_family(destination)) {
        if (rtentry* rt = route_lookup(gateway, 0, 0)) {
            ia = rt->address;
            route_release(rt);
        }
    }
    if (ia && socket_address_family(ia->address) != socket_address_family(destination)) {
        if (interface_address* same = find_address_on_interface(destination, ia->interface)) ia = same;
    }
    return ia;
}

int route_choose_interface_address(route_request_info* info) {
    if (!info->address) info->address = route_find_interface_address(info->flags, info->destination, info->gateway);
    return info->address ? 0 : STACK_ENETUNREACH;
}

int route_redirect(const socket_address* destination, const socket_address* gateway, const socket_address* netmask,
                   int flags, const socket_address* source) {
    int error = 0;
    std::atomic<uint32_t>* made = nullptr;
    // The new gateway must be a neighbour: on one of our networks.
    interface_address* ia = find_interface_network(gateway);
    if (!ia) {
        count(route_stats.bad_redirects);
        return STACK_ENETUNREACH;
    }
    radix_head* head = route_head(socket_address_family(destination));
    if (!head) {
        count(route_stats.bad_redirects);
        return STACK_EAFNOSUPPORT;
    }
    stack_lock_guard g(&head->mutex);
    rtentry* rt = route_lookup(destination, 0, 0);
    // Only the current first hop may move us elsewhere, and never to
    // ourselves (a loop, as after an interface went down). Without a route
    // there is no first hop: whoever sent it is not ours.
    if (!rt || !socket_address_equal(source, sa(rt->gateway)) || rt->address != ia) {
        error = STACK_EINVAL;
    } else if (find_interface_address(gateway)) {
        error = STACK_EHOSTUNREACH;
    } else if (selects_nothing(rt) ||
               ((rt->flags & route_flag::gateway) && !(rt->flags & route_flag::host) && (flags & route_flag::host))) {
        // The default route, or a network route for a host: a host route
        // of its own through the new gateway, as long as the zone keeps
        // room for the neighbours ARP clones.
        if (route_zone_capacity - static_cast<int>(zone_used(&route_zone)) <= route_neighbour_reserve) {
            count(route_stats.no_room);
            error = STACK_ENOBUFS;
        } else {
            uint8_t key[32];
            host_key(key, destination);
            route_request_info info{sa(key), gateway,
                                    netmask, static_cast<uint32_t>(flags) | route_flag::gateway | route_flag::dynamic,
                                    nullptr, ia};
            rtentry* created = nullptr;
            error = route_request_full(RTM_ADD_STACK, &info, &created);
            // Let go at once: unused from now on, it ages like any other.
            if (created) release_locked(head, created);
            made = &route_stats.redirect_created;
        }
    } else if (rt->flags & route_flag::gateway) {
        rt->flags.fetch_or(route_flag::modified);
        error = route_set_gateway(rt, gateway);
        made = &route_stats.redirect_modified;
    } else {
        error = STACK_EHOSTUNREACH;  // a route to an interface stays
    }
    if (rt) release_locked(head, rt);
    if (error) count(route_stats.bad_redirects);
    else count(*made);
    return error;
}

int route_for_interface_address(interface_address* ia, int command, uint32_t flags) {
    const socket_address* destination = (flags & route_flag::host) ? ia->destination : ia->address;
    if (!destination || socket_address_family(destination) != socket_address_family(ia->address)) return STACK_EINVAL;
    const socket_address* netmask = (flags & route_flag::host) ? nullptr : ia->netmask;
    if (command == RTM_DELETE_STACK) {
        radix_head* head = route_head(socket_address_family(destination));
        if (!head) return STACK_EAFNOSUPPORT;
        stack_lock_guard g(&head->mutex);
        rtentry* rt = route_of(radix_lookup(destination, netmask, head));
        if (!rt || rt->address != ia) return STACK_ESRCH;
        return expunge_locked(head, rt, nullptr);
    }
    route_request_info info{destination, ia->address, netmask, flags | ia->flags, nullptr, ia};
    return route_request_full(command, &info, nullptr);
}

int route_check(rtentry** route, rtentry** original, const socket_address* destination) {
    rtentry* rt = *route;
    rtentry* held = nullptr;  // what this check looked up
    if (!(rt->flags & route_flag::up)) {
        held = route_lookup(destination, 1, 0);
        if (!held) return STACK_EHOSTUNREACH;
        rt = held;
        *original = rt;
    }
    radix_head* head = head_of(rt);
    stack_lock_guard g(&head->mutex);
    rtentry* use = rt;
    if (rt->flags & route_flag::gateway) {
        rtentry* gateway = rt->gateway_route;
        if (!gateway || !(gateway->flags & route_flag::up)) {
            if (gateway) release_locked(head, std::exchange(rt->gateway_route, nullptr));
            gateway = route_lookup(sa(rt->gateway), 1, 0);
            if (!gateway || gateway == rt) {
                int error = gateway ? STACK_ENETUNREACH : STACK_EHOSTUNREACH;
                if (gateway) release_locked(head, gateway);
                if (held) release_locked(head, held);
                return error;
            }
            rt->gateway_route = gateway;  // the lookup's reference
        }
        use = gateway;
    }
    if ((use->flags & route_flag::reject) &&
        (use->metrics.expire == 0 || stack_calendar_seconds() < use->metrics.expire)) {
        int error = use == *original ? STACK_EHOSTDOWN : STACK_EHOSTUNREACH;
        if (held) release_locked(head, held);
        return error;
    }
    use->reference_count.fetch_add(1);
    if (held) release_locked(head, held);
    *route = use;
    return 0;
}

int route_count(int family) {
    radix_head* head = route_head(family);
    if (!head) return 0;
    stack_lock_guard g(&head->mutex);
    int n = 0;
    radix_walk(head, [](radix_node*, void* c) { ++*static_cast<int*>(c); return 0; }, &n);
    return n;
}

int route_records_in_use() { return route_zone.capacity ? static_cast<int>(zone_used(&route_zone)) : 0; }

}  // namespace Kstn::System::Net
