#include "lib/stack/inet/ipv4_address.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

namespace {

// All guarded by interface_address_lock.
ipv4_interface_address* address_list;
ipv4_interface_address* address_hash[ipv4_address_hash_size];
std::atomic<int> records_made{0};
std::atomic<bool> any_address{false};
// Replaced records: unlinked from every list but kept for the life of the
// stack, since lookups may have handed their pointers out.
ipv4_interface_address* retired_records;

using unique_guard = std::unique_lock<std::shared_mutex>;
using shared_guard = std::shared_lock<std::shared_mutex>;

void hash_insert(ipv4_interface_address* r) {
    uint32_t b = ipv4_address_hash_bucket(r->address.address);
    r->hash_next = address_hash[b];
    address_hash[b] = r;
    r->in_hash = true;
}

void hash_remove(ipv4_interface_address* r) {
    if (!r->in_hash) return;
    uint32_t b = ipv4_address_hash_bucket(r->address.address);
    for (ipv4_interface_address** p = &address_hash[b]; *p; p = &(*p)->hash_next) {
        if (*p == r) {
            *p = r->hash_next;
            break;
        }
    }
    r->hash_next = nullptr;
    r->in_hash = false;
}

void list_remove(ipv4_interface_address* r) {
    for (ipv4_interface_address** p = &address_list; *p; p = &(*p)->list_next) {
        if (*p == r) {
            *p = r->list_next;
            break;
        }
    }
    r->list_next = nullptr;
}

void interface_list_remove(net_interface* ifp, interface_address* ia) {
    for (interface_address** p = &ifp->addresses; *p; p = &(*p)->next) {
        if (*p == ia) {
            *p = ia->next;
            break;
        }
    }
    ia->next = nullptr;
    ia->linked = false;
}

// Unlinks a record from every list; it is kept (see the header).
void unlink_record(ipv4_interface_address* r) {
    interface_list_remove(r->ia.interface, &r->ia);
    list_remove(r);
    hash_remove(r);
    r->list_next = retired_records;
    retired_records = r;
    any_address.store(address_list != nullptr, std::memory_order_release);
}

ipv4_interface_address* first_on_interface(net_interface* ifp) {
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next)
        if (socket_address_family(ia->address) == AF_INET_STACK) return reinterpret_cast<ipv4_interface_address*>(ia);
    return nullptr;
}

uint32_t class_mask(uint32_t i) {
    if (!(i & 0x80000000u)) return 0xff000000u;
    if (i < 0xc0000000u) return 0xffff0000u;
    return 0xffffff00u;
}

// Puts the address into the record and derives the rest. Called with the
// lock held exclusively.
template <class T>
void set_if_changed(T& field, const T& value) {
    if (std::memcmp(&field, &value, sizeof(T)) != 0) field = value;
}

// Puts the address into the record and derives the rest. Called with the
// lock held exclusively; readers that keep the record take its fields under
// the lock (interface_address_read). A field is written only when its value
// changes: reinstalling the same address writes nothing.
int interface_address_init(net_interface* ifp, ipv4_interface_address* r, const socket_address_ipv4& address) {
    socket_address_ipv4 a = address;
    a.port = 0;
    std::memset(a.zero, 0, sizeof a.zero);
    if (std::memcmp(&a, &r->address, sizeof a) != 0) {
        hash_remove(r);
        r->address = a;
    }
    if (!r->in_hash) hash_insert(r);
    uint32_t i = be32_to_host(a.address);
    uint32_t netmask = class_mask(i);
    uint32_t subnet_mask = r->subnet_mask;
    if (subnet_mask == 0) {
        subnet_mask = netmask;
    } else {
        netmask &= subnet_mask;
    }
    // The socket mask always shows the subnet mask.
    socket_address_ipv4 mask = r->socket_mask;
    mask.address = host_to_be32(subnet_mask);
    const uint8_t* m = reinterpret_cast<const uint8_t*>(&mask.address);
    int last = -1;
    for (int k = 0; k < 4; ++k)
        if (m[k]) last = k;
    mask.length = static_cast<uint8_t>(last < 0 ? 0 : 4 + last + 1);
    set_if_changed(r->subnet_mask, subnet_mask);
    set_if_changed(r->socket_mask, mask);
    set_if_changed(r->netmask, netmask);
    set_if_changed(r->network, i & netmask);
    set_if_changed(r->subnet, i & subnet_mask);
    set_if_changed(r->ia.metric, ifp->metric);
    if (ifp->flags & IFF_BROADCAST_STACK) {
        set_if_changed(r->destination.address, host_to_be32(r->subnet | ~r->subnet_mask));
        set_if_changed(r->network_broadcast, host_to_be32(r->network | ~r->netmask));
    } else if (ifp->flags & IFF_LOOPBACK_STACK) {
        set_if_changed(r->destination, r->address);
    }
    return 0;
}

ipv4_interface_address* new_record(net_interface* ifp) {
    auto* r = tracked_new<ipv4_interface_address>();
    if (!r) return nullptr;
    r->ia.address = as_socket_address(&r->address);
    r->ia.destination = as_socket_address(&r->destination);
    r->ia.netmask = as_socket_address(&r->socket_mask);
    r->ia.reference_count.store(1);
    r->ia.interface = ifp;
    r->socket_mask.length = 8;
    r->socket_mask.family = AF_INET_STACK;
    if (ifp->flags & IFF_BROADCAST_STACK) {
        r->destination.length = 16;
        r->destination.family = AF_INET_STACK;
    }
    records_made.fetch_add(1);
    return r;
}

void append_record(net_interface* ifp, ipv4_interface_address* r) {
    interface_address** tail = &ifp->addresses;
    while (*tail) tail = &(*tail)->next;
    *tail = &r->ia;
    r->ia.linked = true;
    ipv4_interface_address** lt = &address_list;
    while (*lt) lt = &(*lt)->list_next;
    *lt = r;
    any_address.store(true, std::memory_order_release);
}

}  // namespace

uint32_t ipv4_address_hash_bucket(uint32_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    uint32_t h = 0x2000023u;
    for (int k = 0; k < 4; ++k) {
        h *= 0x01000193u;
        h ^= b[k];
    }
    return h & (ipv4_address_hash_size - 1);
}

void ipv4_address_init() {}

void ipv4_prefix_to_mask(uint8_t mask[4], int prefix_length) {
    std::memset(mask, 0, 4);
    for (int k = 0; k < prefix_length / 8 && k < 4; ++k) mask[k] = 0xff;
    int r = prefix_length % 8;
    if (r > 0 && prefix_length / 8 < 4) mask[prefix_length / 8] = static_cast<uint8_t>(0xff00 >> r);
}

int ipv4_address_request(unsigned long command, interface_address_request* request, net_interface* ifp) {
    if (command != SIOCAIFADDR_REQUEST) return STACK_EOPNOTSUPP;
    if (!ifp) return STACK_EINVAL;
    const uint8_t* a = request->address;
    if (a[1] != AF_INET_STACK || a[0] != 16) return STACK_EINVAL;
    const uint8_t* d = request->destination;
    if (d[1] != 0 && (d[1] != AF_INET_STACK || d[0] != 16)) return STACK_EINVAL;
    if (request->prefix_length < 0 || request->prefix_length > 32) return STACK_EINVAL;
    if (request->flags & 0x8000) return STACK_EINVAL;
    ipv4_alias_request alias{};
    std::memcpy(alias.name, request->name, 16);
    std::memcpy(&alias.address, a, 16);
    if (d[1]) std::memcpy(&alias.destination, d, 16);
    alias.mask.length = 16;
    alias.mask.family = AF_INET_STACK;
    ipv4_prefix_to_mask(reinterpret_cast<uint8_t*>(&alias.mask.address), request->prefix_length);
    return ipv4_control(SIOCAIFADDR_STACK, &alias, ifp);
}

namespace {

// Interface request of the single-address commands: name, then one
// socket address.
struct ipv4_interface_request {
    char name[16];
    socket_address_ipv4 address;
};

// record: the one with exactly the request's address, or for a request
// without an address the current one (null: none).
int add_or_delete(unsigned long command, ipv4_alias_request* request, net_interface* ifp,
                  ipv4_interface_address* record) {
    if (command == SIOCDIFADDR_STACK) {
        if (!record) return STACK_EADDRNOTAVAIL;
        unlink_record(record);
        return 0;
    }
    if ((ifp->flags & IFF_POINTOPOINT_STACK) && request->destination.family != AF_INET_STACK)
        return STACK_EDESTADDRREQ;
    bool is_new = false;
    if (!record) {
        // A record with no address would have mask 0, and every address
        // would count as on its network.
        if (request->address.family != AF_INET_STACK) return STACK_EADDRNOTAVAIL;
        record = new_record(ifp);
        if (!record) return STACK_ENOBUFS;
        is_new = true;
    }
    // The address (or, without one in the request, the record's own) with
    // what a new mask derives from it.
    const socket_address_ipv4* address = request->address.family == AF_INET_STACK ? &request->address
                                         : record->address.family == AF_INET_STACK ? &record->address
                                                                                   : nullptr;
    if (request->mask.length && address) {
        // A zero mask asks for the class mask of the address. Only the
        // subnet mask is stored here; the init derives the rest from it,
        // so an unchanged reinstall writes nothing.
        const uint32_t mask = be32_to_host(request->mask.address);
        set_if_changed(record->subnet_mask, mask ? mask : class_mask(be32_to_host(address->address)));
    }
    if ((ifp->flags & IFF_POINTOPOINT_STACK) && request->destination.family == AF_INET_STACK)
        record->destination = request->destination;
    if (address) {
        socket_address_ipv4 a = *address;
        int error = interface_address_init(ifp, record, a);
        if (error) {
            if (is_new) {
                hash_remove(record);
                tracked_delete(record);
            }
            return error;
        }
    }
    if ((ifp->flags & IFF_BROADCAST_STACK) && request->destination.family == AF_INET_STACK)
        record->destination = request->destination;
    if (is_new) append_record(ifp, record);
    return 0;
}

}  // namespace

int ipv4_control(unsigned long command, void* data, net_interface* ifp) {
    if (command == SIOCAIFADDR_REQUEST || command == 0x8118691D || command == 0xC118691C) {
        if (!ifp) return STACK_EINVAL;
        return ipv4_address_request(command, static_cast<interface_address_request*>(data), ifp);
    }
    switch (command) {
    case SIOCAIFADDR_STACK: case SIOCDIFADDR_STACK: case 0x8020690C: case 0x80206916: case 0x8020690E:
    case 0x80206913: case 0xC0206921: case 0xC0206922: case 0xC0206923: case 0xC0206925:
        if (!ifp) return STACK_EADDRNOTAVAIL;
        break;
    default:
        // tun0 has no ioctl routine, and without an interface there is none.
        return STACK_EOPNOTSUPP;
    }
    auto* request = static_cast<ipv4_interface_request*>(data);
    // A set-address puts the address into the record and its hash bucket
    // as it stands: another family's bytes would make an IPv4 record that
    // no IPv4 lookup finds by its own address. Refused before the record's
    // route goes.
    if (command == 0x8020690C && request->address.family != AF_INET_STACK) return STACK_EAFNOSUPPORT;
    // One address request at a time: the records are found, their routes
    // changed (outside the address lock, which route hooks take), and then
    // the lists.
    stack_lock_guard giant(&giant_lock);
    const bool add_or_delete_command = command == SIOCAIFADDR_STACK || command == SIOCDIFADDR_STACK;
    auto* alias = static_cast<ipv4_alias_request*>(data);
    ipv4_interface_address* record = nullptr;
    {
        shared_guard g(interface_address_lock());
        // The current record: the hashed address equal to the request's on
        // this interface, else the interface's first IPv4 address.
        for (ipv4_interface_address* r = address_hash[ipv4_address_hash_bucket(request->address.address)]; r;
             r = r->hash_next)
            if (r->address.address == request->address.address && r->ia.interface == ifp) record = r;
        if (!record) record = first_on_interface(ifp);
        // Adds and deletes with an address work on exactly that one.
        if (add_or_delete_command && request->address.family == AF_INET_STACK) {
            record = nullptr;
            for (ipv4_interface_address* r = address_list; r; r = r->list_next)
                if (r->ia.interface == ifp && r->address.address == request->address.address) record = r;
        }
    }
    // What changes an address's network or peer takes its route away.
    const bool moves = command == SIOCDIFADDR_STACK || command == 0x8020690C ||
                       (command == SIOCAIFADDR_STACK &&
                        (alias->mask.length || ((ifp->flags & IFF_POINTOPOINT_STACK) &&
                                                alias->destination.family == AF_INET_STACK)));
    if (record && moves) ipv4_address_remove_prefix_route(ifp, record);
    unique_guard g(interface_address_lock());
    if (add_or_delete_command) return add_or_delete(command, alias, ifp, record);
    switch (command) {
    case 0x8020690C: {  // set address
        bool is_new = !record;
        if (is_new && !(record = new_record(ifp))) return STACK_ENOBUFS;
        interface_address_init(ifp, record, request->address);
        if (is_new) append_record(ifp, record);
        return 0;
    }
    // A mask or a peer alone makes no record: one without an address
    // would make its mask's network local (all of it for a zero mask).
    case 0x80206916:  // set netmask
        if (!record) return STACK_EADDRNOTAVAIL;
        set_if_changed(record->socket_mask, request->address);
        set_if_changed(record->subnet_mask, be32_to_host(request->address.address));
        return 0;
    case 0x8020690E:  // set destination
        if (!record) return STACK_EADDRNOTAVAIL;
        if (!(ifp->flags & IFF_POINTOPOINT_STACK)) return STACK_EINVAL;
        set_if_changed(record->destination, request->address);
        return 0;
    case 0x80206913:  // set broadcast
        if (!record) return STACK_EADDRNOTAVAIL;
        if (!(ifp->flags & IFF_BROADCAST_STACK)) return STACK_EINVAL;
        set_if_changed(record->destination, request->address);
        return 0;
    case 0xC0206921:  // get address
        if (!record) return STACK_EADDRNOTAVAIL;
        request->address = record->address;
        return 0;
    case 0xC0206922:  // get destination
        if (!record) return STACK_EADDRNOTAVAIL;
        if (!(ifp->flags & IFF_POINTOPOINT_STACK)) return STACK_EINVAL;
        request->address = record->destination;
        return 0;
    case 0xC0206923:  // get broadcast
        if (!record) return STACK_EADDRNOTAVAIL;
        if (!(ifp->flags & IFF_BROADCAST_STACK)) return STACK_EINVAL;
        request->address = record->destination;
        return 0;
    default:  // 0xC0206925 get netmask
        if (!record) return STACK_EADDRNOTAVAIL;
        request->address = record->socket_mask;
        return 0;
    }
}

int ipv4_control_request(socket*, unsigned long command, void* data, net_interface* interface, call_context*) {
    return ipv4_control(command, data, interface);
}

namespace {

// leaving: addresses on their way out with r (null: none), which take no
// route over: one of them would keep it after they are all gone.
void remove_prefix_route(net_interface* ifp, ipv4_interface_address* r,
                         const std::vector<ipv4_interface_address*>* leaving) {
    std::atomic_ref<uint32_t> flags(r->ia.flags);
    if (!(flags.load() & interface_address_routed)) return;
    const uint32_t host = (ifp->flags & (IFF_LOOPBACK_STACK | IFF_POINTOPOINT_STACK)) ? route_flag::host : 0;
    // Another address of the same network (or peer) takes the route over,
    // unless the interface is going down: then none keeps it.
    ipv4_interface_address* heir = nullptr;
    if (ifp->flags & IFF_UP_STACK) {
        shared_guard g(interface_address_lock());
        for (ipv4_interface_address* x = address_list; x && !heir; x = x->list_next) {
            if (x == r || x->ia.interface != ifp ||
                (std::atomic_ref<uint32_t>(x->ia.flags).load() & interface_address_routed))
                continue;
            if (leaving && std::find(leaving->begin(), leaving->end(), x) != leaving->end()) continue;
            bool same = host ? x->destination.address == r->destination.address
                             : x->subnet == r->subnet && x->subnet_mask == r->subnet_mask;
            if (same) heir = x;
        }
    }
    route_for_interface_address(&r->ia, RTM_DELETE_STACK, host);
    flags.fetch_and(~interface_address_routed);
    if (heir && route_for_interface_address(&heir->ia, RTM_ADD_STACK, host) == 0)
        std::atomic_ref<uint32_t>(heir->ia.flags).fetch_or(interface_address_routed);
}

}  // namespace

void ipv4_address_remove_prefix_route(net_interface* ifp, ipv4_interface_address* r) {
    remove_prefix_route(ifp, r, nullptr);
}

void ipv4_retire_other_addresses(net_interface* ifp, uint32_t keep) {
    stack_lock_guard giant(&giant_lock);
    std::vector<ipv4_interface_address*> others;
    {
        shared_guard g(interface_address_lock());
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next)
            if (socket_address_family(ia->address) == AF_INET_STACK &&
                reinterpret_cast<ipv4_interface_address*>(ia)->address.address != keep)
                others.push_back(reinterpret_cast<ipv4_interface_address*>(ia));
    }
    for (ipv4_interface_address* r : others) remove_prefix_route(ifp, r, &others);
    unique_guard g(interface_address_lock());
    for (interface_address* ia = ifp->addresses; ia;) {
        interface_address* next = ia->next;
        if (socket_address_family(ia->address) == AF_INET_STACK &&
            reinterpret_cast<ipv4_interface_address*>(ia)->address.address != keep)
            unlink_record(reinterpret_cast<ipv4_interface_address*>(ia));
        ia = next;
    }
}

ipv4_interface_address* ipv4_interface_first_address(net_interface* ifp) {
    if (!ifp) return nullptr;
    shared_guard g(interface_address_lock());
    return first_on_interface(ifp);
}

bool ipv4_any_address() { return any_address.load(std::memory_order_acquire); }

ipv4_interface_address* ipv4_address_lookup(uint32_t address) {
    shared_guard g(interface_address_lock());
    for (ipv4_interface_address* r = address_hash[ipv4_address_hash_bucket(address)]; r; r = r->hash_next)
        if (r->address.address == address) return r;
    return nullptr;
}

ipv4_interface_address* ipv4_broadcast_lookup(uint32_t address, net_interface* ifp) {
    if (!ifp || !(ifp->flags & IFF_BROADCAST_STACK)) return nullptr;
    shared_guard g(interface_address_lock());
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
        if (socket_address_family(ia->address) != AF_INET_STACK) continue;
        auto* r = reinterpret_cast<ipv4_interface_address*>(ia);
        if (r->destination.address == address || r->network_broadcast == address) return r;
    }
    return nullptr;
}

int ipv4_is_broadcast(uint32_t address, net_interface* ifp) {
    if (address == 0xffffffffu || address == 0) return 1;
    if (!ifp || !(ifp->flags & IFF_BROADCAST_STACK)) return 0;
    shared_guard g(interface_address_lock());
    uint32_t h = be32_to_host(address);
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
        if (socket_address_family(ia->address) != AF_INET_STACK) continue;
        auto* r = reinterpret_cast<ipv4_interface_address*>(ia);
        if (r->subnet_mask == 0xffffffffu) continue;
        if (address == r->destination.address || address == r->network_broadcast || h == r->subnet ||
            h == r->network)
            return 1;
    }
    return 0;
}

int ipv4_is_local_network(uint32_t address) {
    shared_guard g(interface_address_lock());
    uint32_t h = be32_to_host(address);
    for (ipv4_interface_address* r = address_list; r; r = r->list_next)
        if ((h & r->subnet_mask) == r->subnet) return 1;
    return 0;
}

int ipv4_is_local_address(uint32_t address) { return ipv4_address_lookup(address) ? 1 : 0; }

int ipv4_address_record_count() { return records_made.load(); }

}  // namespace Kstn::System::Net
