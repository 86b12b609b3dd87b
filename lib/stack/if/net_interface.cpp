// Interface list, index table, tun0, link-level address and the address
// lookups.
#include "lib/stack/if/net_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "lib/stack/event/link_events.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/radix.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

// Keeps the stack's interfaces: a growable index table maps each interface index to its record and
// link-level address, and interface_list holds attached interfaces in attach order.
// create_tunnel_interface sizes the table and gets tun0 from interface_alloc, which hands out the
// lowest free index. interface_attach later builds the link-level address, appends the interface
// to the list and, once domains have started, asks each domain for per-interface data. Lookups
// walk the list holding interface_address_lock shared and return records without a reference,
// while changes to the table, the list and the address lists take it exclusively.
net_interface* interface_list;
net_interface* tun0;

namespace {

// Slot 0 is never handed out: indexes start at 1, and growth copies the old entries into the new
// array.
interface_index_entry* index_table;  // guarded by interface_address_lock
int index_table_size;
// Highest index handed out so far; lookups bound indexes by this rather than by the table size.
int index_highest;

// One allocation: the record, then the address and its netmask.
struct link_level_address {
    interface_address ia;
    uint8_t address[56];
    uint8_t netmask[56];
};

const uint8_t* bytes(const socket_address* a) { return reinterpret_cast<const uint8_t*>(a); }

// Precondition: size is at least index_table_size, since all old entries are copied. On allocation
// failure the old table stays in place. The caller holds interface_address_lock exclusively.
bool grow_index_table(int size) {
    auto* table = tracked_new_array<interface_index_entry>(static_cast<size_t>(size));
    if (!table) return false;
    if (index_table) {
        std::copy(index_table, index_table + index_table_size, table);
        tracked_free(index_table);
    }
    index_table = table;
    index_table_size = size;
    return true;
}

// Allocations at attach that fail (tests).
test_fault_plan attach_faults;

bool attach_fault() { return attach_faults.fails(); }

// Yields null when the test fault plan says this allocation fails, so the failure path of attach
// can be run.
link_level_address* new_link_level_address() { return attach_fault() ? nullptr : tracked_new<link_level_address>(); }

// Fills and links the link-level address (interface_address_lock held).
void make_link_level_address(net_interface* ifp, link_level_address* l) {
    // At least 54 bytes, or 24 plus the hardware address length, rounded up to a multiple of 4.
    // For address_length 6: max(54, 30) = 54, rounded to 56, which fills the 56-byte buffer.
    int size = std::max(54, 24 + ifp->address_length);
    size = (size + 3) & ~3;
    auto* a = reinterpret_cast<socket_address_link*>(l->address);
    int name_length = static_cast<int>(std::strlen(ifp->name));
    a->length = static_cast<uint8_t>(size);
    a->family = AF_LINK_STACK;
    a->index = ifp->index;
    a->type = ifp->type;
    a->name_length = static_cast<uint8_t>(name_length);
    // Only the name is written here, without a terminating NUL; name_length gives its extent.
    std::memcpy(a->data, ifp->name, static_cast<size_t>(name_length));
    a->address_length = ifp->address_length;
    auto* m = reinterpret_cast<socket_address_link*>(l->netmask);
    m->length = 24;
    // The mask is 24 bytes long and has 0xff over the name bytes.
    for (int i = 0; i < name_length; ++i) m->data[i] = 0xff;
    l->ia.address = reinterpret_cast<socket_address*>(l->address);
    l->ia.netmask = reinterpret_cast<socket_address*>(l->netmask);
    l->ia.interface = ifp;
    l->ia.reference_count.store(1);
    l->ia.route_request = link_route_request;
    l->ia.linked = true;
    // Pushed at the head, so the link-level address is first on the interface's list. The index
    // table entry lets find_interface_network and interface_link_address reach it without walking
    // the list.
    l->ia.next = ifp->addresses;
    ifp->addresses = &l->ia;
    index_table[ifp->index].link_address = &l->ia;
}

// Whether the key agrees with the address under the mask (over the mask's
// length, from byte 2).
bool masked_equal(const socket_address* key, const socket_address* address, const socket_address* mask) {
    // Compares from byte 2, skipping the length and family bytes, up to the shortest of the three
    // lengths. A differing byte counts only where the mask has bits set, so keys that differ only
    // under zero mask bytes are equal. A mask of length 2 or less matches every key.
    int length = socket_address_length(mask);
    const uint8_t* k = bytes(key);
    const uint8_t* a = bytes(address);
    const uint8_t* m = bytes(mask);
    int limit = std::min({length, static_cast<int>(socket_address_length(key)),
                          static_cast<int>(socket_address_length(address))});
    for (int i = 2; i < limit; ++i)
        if ((k[i] ^ a[i]) & m[i]) return false;
    return true;
}

// Link-event descriptors watch tun0's list.
int attach_link_event(open_file*, event_note* note) {
    // The open_file argument is ignored: every note watches tun0's list, whichever interface set
    // this source.
    return tun0 && tun0->attached ? link_event_attach(&tun0->link_events, note) : 6;  // ENXIO
}

}  // namespace

// Built once, on the first call, into load_static storage, so it exists before any interface is
// made whatever the order of static initialization.
std::shared_mutex& interface_address_lock() {
    static load_static<std::shared_mutex> storage;
    static std::shared_mutex* lock = storage.construct();
    return *lock;
}

// Null on either side gives false. The length byte is byte 0, so records with different lengths
// differ there and compare unequal.
bool socket_address_equal(const socket_address* a, const socket_address* b) {
    if (!a || !b) return false;
    return std::memcmp(a, b, socket_address_length(a)) == 0;
}

void create_tunnel_interface(int hub, interface_output_routine output) {
    (void)hub;
    std::unique_lock<std::shared_mutex> g(interface_address_lock());
    // A second call does nothing; hub is unused.
    if (tun0) return;
    if (!index_table) grow_index_table(8);
    grow_index_table(16);
    // Released before interface_alloc, which takes the same lock exclusively; std::shared_mutex is
    // not recursive, so keeping it would deadlock.
    g.unlock();
    net_interface* ifp = interface_alloc(6);
    std::snprintf(ifp->name, sizeof ifp->name, "%s%d", "tun", 0);
    ifp->driver_name = "tun";
    ifp->unit = 0;
    ifp->output = output;
    ifp->flags = IFF_BROADCAST_STACK | IFF_SIMPLEX_STACK;
    ifp->mtu = 1500;
    ifp->baud_rate = 100000000;
    ifp->driver_flags = 0;
    // tun0 is set but not yet attached: interface_list stays empty until interface_attach runs.
    tun0 = ifp;
}

net_interface* interface_alloc(uint8_t type) {
    std::unique_lock<std::shared_mutex> g(interface_address_lock());
    // Finds the first empty slot up to index_highest, else index_highest + 1. With 1, 2 and 4
    // taken and 3 free, it yields 3. If the result reaches the table size, the table doubles, for
    // example from 16 to 32.
    int index = 1;
    while (index <= index_highest && index < index_table_size && index_table[index].interface) ++index;
    if (index > 0xffff) return nullptr;
    if (index >= index_table_size && !grow_index_table(index_table_size * 2)) return nullptr;
    auto* ifp = tracked_new<net_interface>();
    if (!ifp) return nullptr;
    ifp->index = static_cast<uint16_t>(index);
    ifp->type = type;
    stack_mutex_init(&ifp->address_lock);
    // Registered at allocation, before attach, so interface_by_index already finds it.
    index_table[index].interface = ifp;
    index_highest = std::max(index_highest, index);
    return ifp;
}

// Allocates outside the lock, then checks attached again under it, since another caller may have
// attached the interface meanwhile; the spare record is then deleted.
bool interface_attach(net_interface* ifp) {
    bool first = false;
    if (!ifp->attached) {
        // Made before anything else, so that without it the interface stays
        // as it was and a later call starts again.
        link_level_address* l = new_link_level_address();
        if (!l) return false;
        std::unique_lock<std::shared_mutex> g(interface_address_lock());
        if (ifp->attached) {
            tracked_delete(l);
        } else {
            stack_mutex_init(&ifp->family_data_lock);
            ifp->epoch = static_cast<int64_t>(std::time(nullptr));
            current_time(&ifp->last_change);
            ifp->data_length = 96;
            packet_queue_init(&ifp->send_queue, 50);
            event_list_init(&ifp->link_events, nullptr, nullptr, nullptr, nullptr);
            make_link_level_address(ifp, l);
            // Walks to the tail so the list keeps attach order.
            net_interface** tail = &interface_list;
            while (*tail) tail = &(*tail)->list_next;
            *tail = ifp;
            ifp->attached = true;
            first = true;
        }
    }
    // domain_startup_state is read under domain_list_lock. Below 2, no domain data is made here
    // and the call counts as complete. Domain data is tried on every call, even on an already
    // attached interface, so a repeat call fills in what failed.
    int state;
    {
        stack_lock_guard g(&domain_list_lock);
        state = domain_startup_state;
    }
    bool complete = state < 2 || interface_attach_domains(ifp);
    // Only the call that joined the interface sets the event source.
    if (first) link_events_set_source(ifp, attach_link_event);
    return complete;
}

// Runs under family_data_lock, so two callers never both make data for one family. Filled slots
// are skipped, and any domain whose hook returns null, or a test fault, makes the result false.
bool interface_attach_domains(net_interface* ifp) {
    if (!ifp->attached) return false;
    stack_lock_guard g(&ifp->family_data_lock);
    bool complete = true;
    for (protocol_domain* d = domain_list; d; d = d->next) {
        if (!d->interface_attach || d->family >= AF_MAX_STACK) continue;
        std::atomic_ref<void*> slot(ifp->family_data[d->family]);
        if (slot.load(std::memory_order_acquire)) continue;
        // Readers (input threads) may look at the slot at any time: the data
        // is published whole, once.
        void* data = attach_fault() ? nullptr : d->interface_attach(ifp);
        if (data) slot.store(data, std::memory_order_release);
        else complete = false;
    }
    return complete;
}

net_interface* interface_by_index(int index) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    // Indexes outside 1..index_highest give null; a slot inside that range can still be empty.
    if (index < 1 || index > index_highest) return nullptr;
    return index_table[index].interface;
}

// Arms the fault plan: skip allocations pass, then count allocations fail.
void interface_fail_attach_allocations_for_tests(int count, int skip) { attach_faults.set(count, skip); }

bool interface_any_attached() {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    return interface_list != nullptr;
}

// Returns the first record, in list order, of the key's family whose address equals the key. On
// broadcast interfaces, a record whose non-empty destination equals the key also matches.
interface_address* find_interface_address(const socket_address* key) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next) {
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
            if (socket_address_family(ia->address) != socket_address_family(key)) continue;
            if (socket_address_equal(ia->address, key)) return ia;
            if ((ifp->flags & IFF_BROADCAST_STACK) && ia->destination && socket_address_length(ia->destination) &&
                socket_address_equal(ia->destination, key))
                return ia;
        }
    }
    return nullptr;
}

interface_address* find_interface_broadcast_address(const socket_address* key) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next) {
        // Only broadcast interfaces count, and only their destination, which must be non-empty.
        if (!(ifp->flags & IFF_BROADCAST_STACK)) continue;
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
            if (socket_address_family(ia->address) != socket_address_family(key)) continue;
            if (ia->destination && socket_address_length(ia->destination) &&
                socket_address_equal(ia->destination, key))
                return ia;
        }
    }
    return nullptr;
}

interface_address* find_interface_peer_address(const socket_address* key) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next) {
        // Only point-to-point interfaces count; the peer must equal the key.
        if (!(ifp->flags & IFF_POINTOPOINT_STACK)) continue;
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
            if (socket_address_family(ia->address) != socket_address_family(key)) continue;
            if (ia->destination && socket_address_equal(ia->destination, key)) return ia;
        }
    }
    return nullptr;
}

interface_address* find_interface_network(const socket_address* key) {
    int family = socket_address_family(key);
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    // A link-level key whose index is in range returns that table entry at once, possibly null. An
    // out-of-range index falls through to the scan.
    if (family == AF_LINK_STACK) {
        auto* l = reinterpret_cast<const socket_address_link*>(key);
        if (l->index >= 1 && l->index <= index_highest) return index_table[l->index].link_address;
    }
    interface_address* best = nullptr;
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next) {
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
            if (socket_address_family(ia->address) != family) continue;
            // Point-to-point IPv4 records match only on an exact peer, and the first such match
            // wins outright.
            if (family == AF_INET_STACK && (ifp->flags & IFF_POINTOPOINT_STACK)) {
                if (ia->destination && socket_address_equal(ia->destination, key)) return ia;
                continue;
            }
            if (!ia->netmask || !masked_equal(key, ia->address, ia->netmask)) continue;
            // Among network matches, a record replaces the current best when radix_refines ranks
            // its mask as refining the best's.
            if (!best || radix_refines(ia->netmask, best->netmask)) best = ia;
        }
    }
    return best;
}

// Returns the first record that matches in list order: a maskless exact or destination match, a
// point-to-point peer, or a masked network match. Failing all of these, it returns the first
// record of the family, or null if there is none.
interface_address* find_address_on_interface(const socket_address* key, net_interface* ifp) {
    int family = socket_address_family(key);
    if (family >= AF_MAX_STACK) return nullptr;
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    interface_address* first = nullptr;
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
        if (socket_address_family(ia->address) != family) continue;
        if (!first) first = ia;
        if (!ia->netmask) {
            if (socket_address_equal(ia->address, key) ||
                (ia->destination && socket_address_equal(ia->destination, key)))
                return ia;
        } else if ((ifp->flags & IFF_POINTOPOINT_STACK) && ia->destination) {
            if (socket_address_equal(ia->destination, key)) return ia;
        } else if (masked_equal(key, ia->address, ia->netmask)) {
            return ia;
        }
    }
    return first;
}

net_interface* interface_find_by_name(const char* name) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next)
        if (std::strncmp(ifp->name, name, 16) == 0) return ifp;
    return nullptr;
}

// Acts only on route adds that already have an address and an interface.
void link_route_request(int command, rtentry* rt, route_request_info* info) {
    if (command != RTM_ADD_STACK || !rt->address || !rt->interface) return;
    // A route made on the link-level address belongs to the interface's
    // address that the destination falls under, and to its hook.
    interface_address* ia = find_address_on_interface(reinterpret_cast<const socket_address*>(rt->key), rt->interface);
    if (!ia) return;
    interface_address* old = rt->address;
    // The new reference is taken before the old one is dropped.
    interface_address_add_ref(ia);
    rt->address = ia;
    interface_address_release(old);
    // The hook is chained unless it is this function. The fallback in find_address_on_interface
    // can yield the link-level record itself, whose hook would recurse.
    if (ia->route_request && ia->route_request != link_route_request) ia->route_request(command, rt, info);
}

void interface_address_add_ref(interface_address* ia) { ia->reference_count.fetch_add(1); }

// Reaching zero frees nothing.
void interface_address_release(interface_address* ia) {
    // Session addresses are never freed while the stack lives (lookups hold
    // no reference); the count is kept for the routes that take one.
    ia->reference_count.fetch_sub(1);
}

void interface_set_link_state(net_interface* ifp, link_state state, long hint) {
    ifp->link_state.store(state, std::memory_order_release);
    // Posts only when hint is nonzero and the interface is attached, since link_events is
    // initialised by interface_attach.
    if (hint && ifp->attached) event_list_post(&ifp->link_events, hint, false);
}

namespace {

// Tells every protocol of the event for each of the interface's addresses.
void broadcast_for_addresses(net_interface* ifp, int event) {
    // Address pointers are copied under the shared lock, then broadcast after it is released, so
    // protocol handlers run without interface_address_lock held.
    std::vector<socket_address*> addresses;
    {
        std::shared_lock<std::shared_mutex> g(interface_address_lock());
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) addresses.push_back(ia->address);
    }
    for (socket_address* a : addresses) protocol_control_broadcast(event, a);
}

}  // namespace

void interface_down(net_interface* ifp) {
    // flags is atomic, so this clear is a single atomic read-modify-write.
    ifp->flags &= ~uint32_t{IFF_UP_STACK};
    current_time(&ifp->last_change);
    broadcast_for_addresses(ifp, 0);
    // The send queue is initialised only by interface_attach, so it is flushed only when attached.
    if (ifp->attached) packet_queue_flush(&ifp->send_queue);
}

void interface_up(net_interface* ifp) {
    ifp->flags |= IFF_UP_STACK;
    current_time(&ifp->last_change);
    broadcast_for_addresses(ifp, 2);
}

interface_address* interface_link_address(net_interface* ifp) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    return ifp->attached ? index_table[ifp->index].link_address : nullptr;
}

int interface_copy_link_address(const net_interface* ifp, void* out, int room) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    // The slot must still name this interface before its link_address is trusted.
    if (!ifp->attached || ifp->index < 1 || ifp->index > index_highest || index_table[ifp->index].interface != ifp)
        return 0;
    const interface_address* ia = index_table[ifp->index].link_address;
    if (!ia) return 0;
    const int length = socket_address_length(ia->address);
    // An address longer than room copies nothing and returns 0; no partial copy is made.
    if (length > room) return 0;
    // Reached while the lock is held shared, so tests can pause a copy in progress.
    test_hook_reached(test_hook_point::link_address_copy);
    std::memcpy(out, ia->address, static_cast<size_t>(length));
    return length;
}

}  // namespace Kstn::System::Net
