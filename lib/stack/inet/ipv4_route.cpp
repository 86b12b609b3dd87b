/*
 * Hooks the IPv4 routing radix head so routes are flagged on insert, kept alive on reuse and swept
 * when idle. The add hook marks broadcast, local and multicast routes and fills a zero MTU from
 * the interface. It can retry once after expunging a link-level neighbour route in the way. The
 * close hook schedules qualifying host routes for expiry and arms one shared callout.
 * expire_routes deletes due routes under the head mutex and rearms for the next deadline.
 * ipv4_route_head_init installs everything, and ipv4_route_stop disarms the timer once.
 */
#include "lib/stack/inet/ipv4_route.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/tunables.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

namespace {

// The one head the hooks and sweep use, set by ipv4_route_head_init.
radix_head* head;
timer_callout expiry_callout;
// Cleared by ipv4_route_stop so neither the close hook nor the sweep rearms a destroyed callout.
std::atomic<bool> expiry_live{false};

rtentry* route_of(radix_node* n) { return reinterpret_cast<rtentry*>(n); }

radix_node* add_hook(const socket_address* key, const socket_address* mask, radix_head* h, radix_node* node) {
    rtentry* rt = route_of(node);
    const uint32_t address = as_ipv4(key)->address;
    if (rt->flags & route_flag::host) {
        if (rt->interface && ipv4_is_broadcast(address, rt->interface)) {
            rt->flags.fetch_or(route_flag::broadcast);
        } else if (rt->address) {
            test_hook_reached(test_hook_point::ipv4_route_local_check);
            // A set-address rewrites the record in place: its address is
            // copied whole under the interface-address lock.
            socket_address_ipv4 own = interface_address_read(*as_ipv4(rt->address->address));
            // A host route to the interface's own address is marked local.
            if (socket_address_equal(key, as_socket_address(&own))) rt->flags.fetch_or(route_flag::local);
        }
    }
    if (ipv4_is_multicast(address)) rt->flags.fetch_or(route_flag::multicast);
    if (rt->metrics.mtu == 0 && rt->interface) rt->metrics.mtu = rt->interface->mtu;
    radix_node* added = radix_add_route(key, mask, h, node);
    // Only a host route may retry, and only over a host, link-info route whose gateway is
    // link-level.
    if (!added && (rt->flags & route_flag::host)) {
        // A neighbour's route in the way of a host route gives way, once.
        rtentry* existing = route_of(radix_lookup(key, nullptr, h));
        const uint32_t neighbour = route_flag::link_info | route_flag::host;
        if (existing && (existing->flags & neighbour) == neighbour &&
            socket_address_family(existing->gateway) == AF_LINK_STACK && route_expunge(existing) == 0)
            added = radix_add_route(key, mask, h, node);
    }
    return added;
}

radix_node* match_hook(const socket_address* key, radix_head* h) {
    radix_node* n = radix_match(key, h);
    if (!n) return nullptr;
    rtentry* rt = route_of(n);
    // Wanted again before its hour was up.
    if ((rt->flags & route_flag::expiry) && rt->reference_count.load() == 1) {
        rt->flags.fetch_and(~route_flag::expiry);
        rt->metrics.expire = 0;
    }
    return n;
}

void expire_routes(void*);

void close_hook(radix_node* node, radix_head*) {
    rtentry* rt = route_of(node);
    const uint32_t flags = rt->flags.load();
    // Only up, dynamic or cloned host routes without link info and not already expiring are
    // scheduled.
    if (!(flags & route_flag::up) || !(flags & route_flag::host) || (flags & route_flag::link_info) ||
        (flags & route_flag::expiry) || !(flags & (route_flag::dynamic | route_flag::was_cloned)))
        return;
    rt->flags.fetch_or(route_flag::expiry);
    rt->metrics.expire = stack_calendar_seconds() + ipv4_route_expiry_seconds;
    // A pending callout is left alone, because each sweep reschedules for the earliest deadline.
    if (expiry_live.load() && !timer_callout_pending(&expiry_callout))
        timer_callout_reset(&expiry_callout, static_cast<int>(ipv4_route_expiry_seconds * hz), expire_routes, nullptr);
}

// Deletes the marked routes nobody holds whose hour has passed, and waits
// for the next one to come due.
void expire_routes(void*) {
    // A callout that cannot be claimed makes this run do nothing.
    if (!timer_callout_claim(&expiry_callout)) return;
    stack_lock_guard g(&head->mutex);
    const int64_t now = stack_calendar_seconds();
    struct sweep {
        int64_t now = 0;
        int64_t next = 0;
        std::vector<rtentry*> due;
    } s;
    s.now = now;
    radix_walk(
        head,
        [](radix_node* n, void* a) {
            auto* w = static_cast<sweep*>(a);
            rtentry* rt = route_of(n);
            if (!(rt->flags & route_flag::expiry)) return 0;
            // Due, unheld routes are collected, and deleted only after the walk so the tree is not
            // changed under radix_walk. Others set the earliest remaining deadline.
            if (rt->metrics.expire <= w->now && rt->reference_count.load() == 1)
                w->due.push_back(rt);
            else if (w->next == 0 || rt->metrics.expire < w->next)
                w->next = rt->metrics.expire;
            return 0;
        },
        &s);
    for (rtentry* rt : s.due)
        if (route_expunge(rt) == 0) route_stats.expired.fetch_add(1, std::memory_order_relaxed);
    if (s.next != 0 && expiry_live.load()) {
        // At least one second. Example: next 500 and now 497 waits 3 s, and next equal to now
        // waits 1 s.
        int64_t wait = std::max<int64_t>(s.next - now, 1);
        timer_callout_reset(&expiry_callout, static_cast<int>(wait * hz), expire_routes, nullptr);
    }
}

}  // namespace

int ipv4_route_head_init(void** slot, int offset_bits) {
    auto** heads = reinterpret_cast<radix_head**>(slot);
    // On failure, no hooks or timer are set and 0 is returned.
    if (!radix_head_init(heads, offset_bits, route_max_key_length)) return 0;
    head = *heads;
    head->add = add_hook;
    head->match = match_hook;
    head->close = close_hook;
    timer_callout_init(&expiry_callout);
    expiry_live.store(true);
    return 1;
}

void ipv4_route_stop() {
    // The exchange makes a second call a no-op.
    if (!expiry_live.exchange(false)) return;
    timer_callout_stop(&expiry_callout);
    timer_callout_destroy(&expiry_callout);
}

}  // namespace Kstn::System::Net
