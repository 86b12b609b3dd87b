// ARP: neighbour entries on cloned host routes, resolution with one held
// packet, input with replies to requests for our addresses, the timer.
#include "lib/stack/inet/arp.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/interface_ioctl.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/arp_wire.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/tunables.h"
#include "lib/stack/net/packet_queue.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"
#include "lib/stack/socket/socket_address.h"

namespace Kstn::System::Net {

arp_statistics arpstat;

namespace {

struct arp_state {
    stack_mutex lock;
    arp_entry* list;  // guarded by lock
    int entries;      // guarded by lock
    packet_queue queue;
    timer_callout timer;
    std::atomic<bool> initialised;  // by arp_init (hub mode only)
    std::atomic<bool> timer_live;   // until arp_stop
};
arp_state arp;

void drop(mbuf* m, std::atomic<uint32_t>& counter) {
    count(counter);
    mbuf_free_chain(m);
}

socket_address_link* link_gateway(rtentry* rt) { return reinterpret_cast<socket_address_link*>(rt->gateway); }
uint8_t* link_bytes(socket_address_link* l) { return l->data + l->name_length; }

// A link-level address with no hardware address yet, of the interface's
// type and index: the gateway of a cloning route and of its fresh clones.
socket_address_link empty_link_address(const net_interface* ifp) {
    socket_address_link l{};
    l.length = sizeof l;
    l.family = AF_LINK_STACK;
    l.index = ifp->index;
    l.type = ifp->type;
    return l;
}

bool netmask_all_ones(const rtentry* rt) {
    const auto* m = reinterpret_cast<const socket_address_ipv4*>(rt->netmask);
    return m->address == 0xffffffffu;
}

// The sender address of our requests on a route: its IPv4 address, else
// the interface's first.
uint32_t source_address(rtentry* rt, net_interface* ifp) {
    if (rt->address && socket_address_family(rt->address->address) == AF_INET_STACK)
        return interface_address_read(as_ipv4(rt->address->address)->address);
    ipv4_interface_address* r = ipv4_interface_first_address(ifp);
    return r ? interface_address_read(r->address.address) : 0;
}

void list_insert(arp_entry* la) {
    la->previous = nullptr;
    la->next = arp.list;
    if (arp.list) arp.list->previous = la;
    arp.list = la;
    ++arp.entries;
}

void list_remove(arp_entry* la) {
    if (la->previous) la->previous->next = la->next;
    else arp.list = la->next;
    if (la->next) la->next->previous = la->previous;
    --arp.entries;
}

// The routes of every entry (head mutex held, so that none is referenced
// or deleted meanwhile); pick decides which.
template <class Pick>
std::vector<rtentry*> entries_where(Pick pick) {
    std::vector<rtentry*> routes;
    stack_lock_guard g(&arp.lock);
    for (arp_entry* la = arp.list; la; la = la->next)
        if (pick(la)) routes.push_back(la->route);
    return routes;
}

// Stores the sender's hardware address in its entry. The held packet, if
// any, is handed back for sending.
mbuf* update_entry(rtentry* rt, net_interface* ifp, const uint8_t* hardware) {
    stack_lock_guard g(&arp.lock);
    auto* la = static_cast<arp_entry*>(rt->link_info);
    if (!la) return nullptr;
    socket_address_link* l = link_gateway(rt);
    l->type = ifp->type;
    l->index = ifp->index;
    l->name_length = 0;
    l->address_length = ethernet_address_length;
    std::memcpy(link_bytes(l), hardware, ethernet_address_length);
    if (rt->metrics.expire != 0) rt->metrics.expire = stack_calendar_seconds() + arp_limit::entry_lifetime_seconds;
    la->asked = 0;
    la->preempt = arp_limit::max_requests;
    count(arpstat.entries_updated);
    mbuf* hold = la->hold;
    la->hold = nullptr;
    return hold;
}

void send_reply(net_interface* ifp, mbuf* m, arp_view ah, const uint8_t* our_hardware, uint32_t asked) {
    std::memcpy(ah.target_hardware(), ah.sender_hardware(), ethernet_address_length);
    std::memcpy(ah.target_protocol(), ah.sender_protocol(), arp_ipv4_length);
    std::memcpy(ah.sender_hardware(), our_hardware, ethernet_address_length);
    arp_store_ipv4(ah.sender_protocol(), asked);
    ah.set_operation(arp_operation::reply);
    m->flags &= ~uint32_t{M_BCAST | M_MCAST};
    socket_address to{};
    to.length = sizeof to;
    to.family = AF_ARP_STACK;
    count(arpstat.replies_sent);
    ifp->output(ifp, m, &to, nullptr);
}

}  // namespace

int arp_init() {
    static std::once_flag once;
    static int error = 0;
    std::call_once(once, [] {
        stack_mutex_init(&arp.lock);
        packet_queue_init(&arp.queue, arp_limit::queue_limit);
        timer_callout_init(&arp.timer);
        // Without its queue every ARP frame would be dropped.
        error = protocol_queue_register(PROTOCOL_QUEUE_ARP, arp_queue_handler, &arp.queue);
        interface_set_link_address_announcer(arp_announce_address);
        timer_callout_reset(&arp.timer, arp_limit::timer_first_ms * hz / 1000, arp_timer, nullptr);
        arp.timer_live.store(true);
        arp.initialised.store(true);
    });
    return error;
}

void arp_stop() {
    if (!arp.timer_live.exchange(false)) return;
    timer_callout_stop(&arp.timer);
    timer_callout_destroy(&arp.timer);
}

void arp_queue_handler(mbuf* m) {
    count(arpstat.received);
    net_interface* ifp = (m->flags & MBUF_PACKET_HEADER) ? mbuf_packet_header(m).receiving_interface : nullptr;
    if (!ifp) return drop(m, arpstat.no_interface);
    if (m->length < arp_fixed_length && !(m = mbuf_pull_up(m, arp_fixed_length))) {
        count(arpstat.too_short);
        return;
    }
    arp_view ah(m->data);
    if (ah.hardware_type() != arp_hardware_ethernet) return drop(m, arpstat.bad_hardware_type);
    if (ah.protocol_type() != arp_protocol_ipv4) return drop(m, arpstat.bad_protocol_type);
    // The addresses are read only when their lengths are the ones this
    // interface and IPv4 have, and all of them are there.
    if (ah.hardware_length() == 0 || ah.hardware_length() != ifp->address_length ||
        ah.protocol_length() != arp_ipv4_length)
        return drop(m, arpstat.bad_length);
    const int length = ah.length();
    const int total = mbuf_packet_header(m).total_length;
    if (total < length) return drop(m, arpstat.too_short);
    if (m->length < length && !(m = mbuf_pull_up(m, length))) {
        count(arpstat.too_short);
        return;
    }
    if (total > length) mbuf_trim(m, length - total);  // link padding
    arp_input(m);
}

void arp_input(mbuf* m) {
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    uint8_t own[ethernet_address_length];
    if (!ifp || !ethernet_copy_address(ifp, own)) return drop(m, arpstat.no_interface);
    arp_view ah(m->data);
    const uint16_t op = ah.operation();
    const uint32_t sender = arp_load_ipv4(ah.sender_protocol());
    const uint32_t target = arp_load_ipv4(ah.target_protocol());
    // Which of our addresses the packet concerns: the one it asks for,
    // else the interface's first. (A packet from one of our addresses is
    // dropped below.)
    ipv4_interface_address* ours = ipv4_address_lookup(target);
    if (!ours || ours->ia.interface != ifp) ours = ipv4_interface_first_address(ifp);
    if (!ours) return drop(m, arpstat.no_address);
    const uint32_t my_address = interface_address_read(ours->address.address);
    if (std::memcmp(ah.sender_hardware(), own, ethernet_address_length) == 0) return drop(m, arpstat.from_us);
    // A broadcast or multicast hardware address is nobody's own.
    if (ethernet_is_group(ah.sender_hardware())) return drop(m, arpstat.group_sender);
    // Nobody else's entry may carry one of our own addresses.
    if (ipv4_address_lookup(sender)) return drop(m, arpstat.sender_is_us);
    count(op == arp_operation::request ? arpstat.requests_received : arpstat.replies_received);

    const bool for_us = target == my_address;
    if (rtentry* rt = arp_lookup(sender, for_us)) {
        mbuf* hold = update_entry(rt, ifp, ah.sender_hardware());
        if (hold) {
            count(arpstat.held_sent);
            ifp->output(ifp, hold, reinterpret_cast<socket_address*>(rt->key), rt);
        }
        route_release(rt);
    }
    if (op == arp_operation::request && for_us) return send_reply(ifp, m, ah, own, my_address);
    mbuf_free_chain(m);
}

int arp_resolve(net_interface* ifp, rtentry* route, mbuf* m, const socket_address* destination, uint8_t* out) {
    ethernet_link* link = ethernet_link_of(ifp);
    if (m->flags & M_BCAST) {
        std::memcpy(out, link->broadcast, ethernet_address_length);
        return 0;
    }
    const uint32_t address = as_ipv4(destination)->address;
    if (m->flags & M_MCAST) {
        const auto* a = reinterpret_cast<const uint8_t*>(&address);
        const uint8_t mapped[ethernet_address_length] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(a[1] & 0x7f), a[2],
                                                         a[3]};
        std::memcpy(out, mapped, sizeof mapped);
        return 0;
    }
    // The caller's route, checked (looked up again when it went, its
    // gateway's route for a gateway route), when that is a neighbour's;
    // else the neighbour's own (made when a cloning route covers it).
    rtentry* rt = nullptr;
    rtentry* original = route;
    if (route) {
        rtentry* checked = route;
        if (int error = route_check(&checked, &original, destination)) {
            mbuf_free_chain(m);
            return error;
        }
        if (checked->flags & route_flag::link_info)
            rt = checked;
        else
            route_release(checked);
    }
    if (!rt) rt = arp_lookup(address, true);
    if (!rt) {
        mbuf_free_chain(m);
        return STACK_EINVAL;
    }
    // The neighbour asked for: the destination, or a gateway route's gateway.
    const uint32_t target = as_ipv4(reinterpret_cast<socket_address*>(rt->key))->address;
    int error;
    bool ask = false;
    mbuf* replaced = nullptr;
    {
        stack_lock_guard g(&arp.lock);
        auto* la = static_cast<arp_entry*>(rt->link_info);
        const int64_t now = stack_calendar_seconds();
        socket_address_link* l = link_gateway(rt);
        if (!la) {
            error = STACK_EINVAL;  // deleted meanwhile
        } else if (l->address_length == ethernet_address_length &&
                   (rt->metrics.expire == 0 || rt->metrics.expire > now)) {
            std::memcpy(out, link_bytes(l), ethernet_address_length);
            error = 0;
        } else {
            replaced = la->hold;
            la->hold = m;
            m = nullptr;
            if (la->asked < arp_limit::max_requests) {
                error = STACK_EWOULDBLOCK;
                // At most one request a second.
                if (la->asked == 0 || rt->metrics.expire != now) {
                    rt->metrics.expire = now;
                    ++la->asked;
                    ask = true;
                }
            } else {
                error = rt == original ? STACK_EHOSTDOWN : STACK_EHOSTUNREACH;
            }
        }
    }
    if (replaced) drop(replaced, arpstat.held_replaced);
    if (m && error) mbuf_free_chain(m);
    uint8_t own[ethernet_address_length];
    if (ask && ethernet_copy_address(ifp, own)) arp_request(ifp, source_address(rt, ifp), target, own);
    route_release(rt);
    return error;
}

void arp_request(net_interface* ifp, uint32_t sender, uint32_t target, const uint8_t* sender_hardware) {
    mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    if (!m) return;
    const int hardware_length = ifp->address_length;
    const int length = arp_packet_length(hardware_length);
    // At the end of the buffer, 4-byte aligned: room for the link header.
    uintptr_t end = reinterpret_cast<uintptr_t>(mbuf_area_end(m));
    m->data = reinterpret_cast<uint8_t*>((end - static_cast<uintptr_t>(length)) & ~uintptr_t{3});
    m->length = length;
    mbuf_packet_header(m).total_length = length;
    mbuf_packet_header(m).receiving_interface = nullptr;
    std::memset(m->data, 0, static_cast<size_t>(length));
    arp_view ah(m->data);
    ah.set_fixed(0, hardware_length, arp_operation::request);  // the hardware type is output's
    std::memcpy(ah.sender_hardware(), sender_hardware, static_cast<size_t>(hardware_length));
    arp_store_ipv4(ah.sender_protocol(), sender);
    arp_store_ipv4(ah.target_protocol(), target);
    m->flags |= M_BCAST;
    socket_address to{};
    to.length = sizeof to;
    to.family = AF_ARP_STACK;
    count(arpstat.requests_sent);
    ifp->output(ifp, m, &to, nullptr);
}

void arp_timer(void*) {
    if (!timer_callout_claim(&arp.timer)) return;
    count(arpstat.timer_runs);
    const int64_t now = stack_calendar_seconds();
    if (radix_head* head = route_head(AF_INET_STACK)) {
        // Under the head's mutex no lookup can take a new reference, so an
        // unreferenced entry stays so until it is deleted.
        stack_lock_guard g(&head->mutex);
        std::vector<rtentry*> unreferenced = entries_where([now](arp_entry* la) {
            rtentry* rt = la->route;
            if (rt->metrics.expire == 0 || rt->metrics.expire > now) return false;
            if (rt->reference_count.load() > 1) {
                // Still held by others: forget the address, ask again when used.
                link_gateway(rt)->address_length = 0;
                la->asked = 0;
                la->preempt = 0;
                count(arpstat.timer_cleared);
                return false;
            }
            return true;
        });
        for (rtentry* rt : unreferenced) {
            if (route_expunge(rt) == 0) count(arpstat.timer_deleted);
        }
    }
    timer_callout_reset(&arp.timer, arp_limit::timer_period_seconds * hz, arp_timer, nullptr);
}

void arp_route_request(int command, rtentry* rt, route_request_info*) {
    // A gateway route's gateway is an IPv4 address, never a neighbour.
    if (rt->flags & route_flag::gateway) return;
    if (command == RTM_ADD_STACK || command == RTM_RESOLVE_STACK) {
        if (!(rt->flags & route_flag::host) && rt->has_netmask && !netmask_all_ones(rt))
            rt->flags.fetch_or(route_flag::cloning);
        if (rt->flags & route_flag::cloning) {
            // The network's route: its clones start from this empty address.
            socket_address_link empty = empty_link_address(rt->interface);
            route_set_gateway(rt, reinterpret_cast<socket_address*>(&empty));
            rt->metrics.expire = stack_calendar_seconds();
            return;
        }
        if (socket_address_family(rt->gateway) != AF_LINK_STACK) return;
        stack_lock_guard g(&arp.lock);
        socket_address_link* l = link_gateway(rt);
        l->type = rt->interface->type;
        l->index = rt->interface->index;
        if (rt->link_info) return;
        auto* la = tracked_new<arp_entry>();
        if (!la) {
            count(arpstat.no_entry_memory);
            return;
        }
        la->route = rt;
        rt->link_info = la;
        rt->flags.fetch_or(route_flag::link_info);
        list_insert(la);
        count(arpstat.entries_made);
        return;
    }
    if (command == RTM_DELETE_STACK) {
        mbuf* hold = nullptr;
        {
            stack_lock_guard g(&arp.lock);
            auto* la = static_cast<arp_entry*>(rt->link_info);
            if (!la) return;
            list_remove(la);
            rt->link_info = nullptr;
            rt->flags.fetch_and(~route_flag::link_info);
            hold = la->hold;
            tracked_delete(la);
        }
        mbuf_free_chain(hold);
    }
}

rtentry* arp_lookup(uint32_t address, bool create) {
    socket_address_ipv4 key = make_socket_address_ipv4(address);
    rtentry* rt = route_lookup(as_socket_address(&key), create ? 1 : 0, 0);
    if (!rt) return nullptr;
    bool neighbour;
    {
        stack_lock_guard g(&arp.lock);
        neighbour = (rt->flags & route_flag::host) && (rt->flags & route_flag::link_info) &&
                    socket_address_family(rt->gateway) == AF_LINK_STACK && rt->link_info;
    }
    if (neighbour) return rt;
    // A clone made just now that ARP could not take (no entry) goes again.
    if (create && (rt->flags & route_flag::was_cloned) && rt->reference_count.load() <= 2) route_expunge(rt);
    route_release(rt);
    return nullptr;
}

void arp_announce_address(net_interface* ifp, ipv4_interface_address* address) {
    const uint32_t a = interface_address_read(address->address.address);
    uint8_t own[ethernet_address_length];
    if (a != 0 && ethernet_copy_address(ifp, own)) arp_request(ifp, a, a, own);
    radix_head* head = route_head(AF_INET_STACK);
    stack_lock_guard g(&head->mutex);  // the hook is read under it
    std::atomic_ref<uint32_t>(address->ia.flags).fetch_or(route_flag::cloning);
    address->ia.route_request = arp_route_request;
}

int arp_entry_count() {
    if (!arp.initialised.load()) return 0;  // PPP mode: ARP never ran
    stack_lock_guard g(&arp.lock);
    return arp.entries;
}

void arp_flush_for_tests() {
    radix_head* head = route_head(AF_INET_STACK);
    if (!head || !arp.initialised.load()) return;
    stack_lock_guard g(&head->mutex);
    for (rtentry* rt : entries_where([](arp_entry*) { return true; })) route_expunge(rt);
}

}  // namespace Kstn::System::Net
