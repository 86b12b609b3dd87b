// IPv6 interface addresses: records, requests and utilities.
#include "lib/stack/inet6/ipv6_address.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"

namespace Kstn::System::Net {

namespace {

using unique_guard = std::unique_lock<std::shared_mutex>;
using shared_guard = std::shared_lock<std::shared_mutex>;

// All guarded by interface_address_lock.
ipv6_interface_address* address_list;
// Records that left the lists, kept for the life of the stack.
ipv6_interface_address* retired_records;
// Written with release order under the address lock whenever address_list changes, and read
// lock-free by ipv6_any_address.
std::atomic<bool> any_address{false};
// Counts every record ever made and is never lowered, retired records included.
std::atomic<int> records_made{0};

template <class T>
void set_if_changed(T& field, const T& value) {
    // Compares raw bytes, padding included, and writes only when they differ.
    if (std::memcmp(&field, &value, sizeof(T)) != 0) field = value;
}

// Seconds of calendar time, stored in the records' created and updated fields.
int64_t calendar_now() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_ipv6(const socket_address_ipv6& a) { return a.length == 28 && a.family == AF_INET6_FAMILY; }

// Valid only for entries that on_ipv6 accepts; every caller checks that first.
ipv6_interface_address* record_of(interface_address* ia) { return reinterpret_cast<ipv6_interface_address*>(ia); }

bool on_ipv6(const interface_address* ia) { return socket_address_family(ia->address) == AF_INET6_FAMILY; }

// The interface's record with exactly this address (zone embedded).
ipv6_interface_address* find_on_interface(net_interface* ifp, const ipv6_address& address) {
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next)
        if (on_ipv6(ia) && record_of(ia)->address.address == address) return record_of(ia);
    return nullptr;
}

int prefix_length_of(const ipv6_interface_address* r) { return ipv6_mask_to_prefix(r->mask.address); }

// The caller holds interface_address_lock exclusively. The record leaves both lists but is pushed
// onto retired_records rather than freed, so a pointer that a lookup returned earlier still
// reaches a valid record.
void unlink_record(ipv6_interface_address* r) {
    net_interface* ifp = r->ia.interface;
    for (interface_address** p = &ifp->addresses; *p; p = &(*p)->next) {
        if (*p == &r->ia) {
            *p = r->ia.next;
            break;
        }
    }
    r->ia.next = nullptr;
    r->ia.linked = false;
    for (ipv6_interface_address** p = &address_list; *p; p = &(*p)->list_next) {
        if (*p == r) {
            *p = r->list_next;
            break;
        }
    }
    r->list_next = retired_records;
    retired_records = r;
    any_address.store(address_list != nullptr, std::memory_order_release);
}

// Records are appended at the tail of both lists, so add order is kept; ipv6_first_address and the
// fallback in ipv6_interface_address_by_scope rely on it.
void link_record(net_interface* ifp, ipv6_interface_address* r) {
    interface_address** tail = &ifp->addresses;
    while (*tail) tail = &(*tail)->next;
    *tail = &r->ia;
    r->ia.linked = true;
    ipv6_interface_address** lt = &address_list;
    while (*lt) lt = &(*lt)->list_next;
    *lt = r;
    any_address.store(true, std::memory_order_release);
}

// The record's socket-address pointers point into the record itself; a destination exists only on
// point-to-point and loopback interfaces. The record starts with one reference and is not linked
// yet.
ipv6_interface_address* new_record(net_interface* ifp) {
    auto* r = tracked_new<ipv6_interface_address>();
    if (!r) return nullptr;
    r->ia.address = as_socket_address(&r->address);
    r->ia.netmask = as_socket_address(&r->mask);
    if (ifp->flags & (IFF_POINTOPOINT_STACK | IFF_LOOPBACK_STACK)) r->ia.destination = as_socket_address(&r->destination);
    r->ia.interface = ifp;
    r->ia.reference_count.store(1);
    r->address.length = 28;
    r->address.family = AF_INET6_FAMILY;
    r->created = calendar_now();
    records_made.fetch_add(1);
    return r;
}

// A request's socket address copied out with its zone embedded for the
// interface (scope id first, else the interface's zone).
int embedded_for(net_interface* ifp, const socket_address_ipv6& given, socket_address_ipv6* out) {
    *out = given;
    // A nonzero scope id in the request takes precedence over the interface's own zone.
    if (out->scope_id != 0) return ipv6_embed_scope(out, false);
    return ipv6_set_address_scope(&out->address, ifp, nullptr);
}

// What the get requests answer from a record, copied under the address
// lock: a re-add rewrites the record in place (its flags above all) under
// that lock, and a record found stays valid but not still.
struct record_fields {
    socket_address_ipv6 address, destination, mask;
    uint32_t flags;
};

record_fields fields_of(const ipv6_interface_address* r) {
    shared_guard g(interface_address_lock());
    return {r->address, r->destination, r->mask, r->address_flags};
}

// Moves an embedded zone back for a reply to a socket.
int for_reply(socket_address_ipv6 a, socket_address_ipv6* out) {
    // On failure *out is left untouched.
    int error = ipv6_recover_scope(&a);
    if (error) return error;
    *out = a;
    return 0;
}

// Zones are embedded before any lock is taken because the update itself must not take the address
// lock again.
int add_or_update(net_interface* ifp, const ipv6_alias_request* request) {
    socket_address_ipv6 address;
    if (int error = embedded_for(ifp, request->address, &address)) return error;
    bool destination_given = request->destination.family == AF_INET6_FAMILY;
    socket_address_ipv6 destination = destination_given ? request->destination : socket_address_ipv6{};
    // On point-to-point and loopback interfaces the destination gets the interface's link-local
    // zone; a different nonzero scope id is refused. Example: if the zone is 3, a scope id of 5
    // gives EINVAL and a scope id of 0 becomes 3.
    if (destination_given && (ifp->flags & (IFF_POINTOPOINT_STACK | IFF_LOOPBACK_STACK))) {
        uint32_t zone = ipv6_interface_zone(ifp, IPV6_SCOPE_LINK_LOCAL);
        if (request->destination.scope_id != 0 && request->destination.scope_id != zone) return STACK_EINVAL;
        destination.scope_id = zone;
        if (ipv6_embed_scope(&destination, false) != 0) return STACK_EINVAL;
    }
    ipv6_alias_request embedded = *request;
    embedded.address = address;
    embedded.destination = destination;
    // One address request at a time, the tunnel glue's re-install with the
    // requests of sockets (which run under giant_lock); the record's fields
    // change under the address lock, where readers copy them.
    stack_lock_guard giant(&giant_lock);
    // giant_lock is taken before the address lock. The lookup and the update run under the same
    // exclusive lock, so no other add can insert the same address in between.
    unique_guard g(interface_address_lock());
    return ipv6_update_interface_address(ifp, &embedded, find_on_interface(ifp, address.address));
}

}  // namespace

// Runs with interface_address_lock held exclusively; record is the existing entry for this
// address, or null to create one.
int ipv6_update_interface_address(net_interface* ifp, const ipv6_alias_request* request,
                                  ipv6_interface_address* record) {
    if (!request || !ifp) return STACK_EINVAL;
    bool point_to_point = (ifp->flags & IFF_POINTOPOINT_STACK) != 0;
    bool with_destination_route = (ifp->flags & (IFF_POINTOPOINT_STACK | IFF_LOOPBACK_STACK)) != 0;
    // A point-to-point interface accepts only an IPv6 destination or none.
    if (point_to_point && request->destination.family != AF_INET6_FAMILY && request->destination.family != 0)
        return STACK_EAFNOSUPPORT;
    if (request->mask.length >= 29) return STACK_EINVAL;
    int prefix = -1;
    // A given mask must be contiguous and at least /1: ffff:ff00:: gives 24, while ff00:ff00::
    // gives -1 and is refused. Without a mask, only an existing record may be updated, and it
    // keeps its prefix length.
    if (request->mask.length != 0) {
        prefix = ipv6_mask_to_prefix(request->mask.address);
        if (prefix < 1) return STACK_EINVAL;
    } else if (!record) {
        return STACK_EINVAL;  // a new address needs its mask
    } else {
        prefix = prefix_length_of(record);
    }
    // Zones are embedded by the caller (the lookups below must not take the
    // address lock this runs under).
    if (request->destination.family == AF_INET6_FAMILY && (!with_destination_route || prefix != 128))
        return STACK_EINVAL;
    // The same address again must keep its prefix length: a record has one
    // mask, and readers rely on it.
    if (record && request->mask.length != 0 && prefix != prefix_length_of(record)) return STACK_EINVAL;

    // Port, flow information and scope id are zeroed in the stored copy; the zone stays embedded
    // in the address bytes.
    socket_address_ipv6 address = request->address;
    address.port = 0;
    address.flow_info = 0;
    address.scope_id = 0;
    // The mask is rebuilt from the prefix length, so the stored mask always has the canonical
    // form.
    socket_address_ipv6 mask{};
    mask.length = 28;
    mask.family = AF_INET6_FAMILY;
    ipv6_prefix_to_mask(&mask.address, prefix);

    bool is_new = record == nullptr;
    if (is_new) {
        record = new_record(ifp);
        if (!record) return STACK_ENOBUFS;
    }
    record->updated = calendar_now();
    set_if_changed(record->mask, mask);
    if (request->destination.family == AF_INET6_FAMILY && with_destination_route &&
        !(record->destination.address == request->destination.address)) {
        // No route table for IPv6: nothing to delete before the change.
        record->route_flag = 0;
        set_if_changed(record->destination, request->destination);
    }
    set_if_changed(record->address, address);
    set_if_changed(record->ia.metric, ifp->metric);
    // The prefix-form request bit is never stored among the address flags.
    set_if_changed(record->address_flags, request->flags & ~IN6_REQUEST_PREFIX_FORM);
    // A new record is linked only after every field is set, so lookups never find a partly filled
    // record.
    if (is_new) link_record(ifp, record);
    return 0;
}

int ipv6_address_request(unsigned long command, interface_address_request* request, net_interface* ifp) {
    if (command != SIOCAIFADDR_IN6_REQUEST && command != SIOCDIFADDR_IN6_REQUEST &&
        command != SIOCGIFADDR_IN6_REQUEST)
        return STACK_EOPNOTSUPP;
    if (!request || !ifp) return STACK_EINVAL;
    bool prefix_form = (request->flags & IN6_REQUEST_PREFIX_FORM) != 0;
    socket_address_ipv6 address;
    socket_address_ipv6 destination;
    std::memcpy(&address, request->address, sizeof address);
    std::memcpy(&destination, request->destination, sizeof destination);
    // An all-zero destination is no destination.
    static const socket_address_ipv6 none{};
    // The destination is compared as raw bytes against an all-zero address.
    bool destination_given = std::memcmp(&destination, &none, sizeof none) != 0;
    // A plain get returns the first record, so its address is not checked.
    if (command != SIOCGIFADDR_IN6_REQUEST || prefix_form) {
        if (!is_ipv6(address)) return STACK_EINVAL;
        if (destination_given && !is_ipv6(destination)) return STACK_EINVAL;
    }
    if (request->prefix_length < 0 || request->prefix_length > 128) return STACK_EINVAL;
    ipv6_address prefix_mask{};
    ipv6_prefix_to_mask(&prefix_mask, request->prefix_length);

    if (command == SIOCAIFADDR_IN6_REQUEST) {
        // In prefix form, the request supplies at most the upper 64 bits and the interface
        // identifier comes from the first link-local address on the interface. Example:
        // 2001:db8:1:2::/64 with fe80::a:b:c:d gives 2001:db8:1:2:a:b:c:d.
        if (prefix_form) {
            if (request->prefix_length > 64) return STACK_EINVAL;
            for (int k = 8; k < 16; ++k)
                if (address.address.bytes[k]) return STACK_EINVAL;
            ipv6_address link_local{};
            bool found = false;
            {
                shared_guard g(interface_address_lock());
                for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
                    if (on_ipv6(ia) && ipv6_is_link_local(record_of(ia)->address.address)) {
                        link_local = record_of(ia)->address.address;
                        found = true;
                        break;
                    }
                }
            }
            if (!found) return STACK_EADDRNOTAVAIL;
            std::memcpy(address.address.bytes + 8, link_local.bytes + 8, 8);
            if (destination_given) std::memcpy(destination.address.bytes + 8, link_local.bytes + 8, 8);
        }
        ipv6_alias_request alias{};
        std::memcpy(alias.name, request->name, sizeof alias.name);
        alias.address = address;
        if (destination_given) alias.destination = destination;
        alias.mask.length = 28;
        alias.mask.family = AF_INET6_FAMILY;
        ipv6_prefix_to_mask(&alias.mask.address, request->prefix_length);
        alias.flags = request->flags & ~IN6_REQUEST_PREFIX_FORM;
        // The add goes through ipv6_control, so it passes the same checks as a direct alias
        // request.
        return ipv6_control(SIOCAIFADDR_IN6, &alias, ifp);
    }

    // Delete and query: find the record.
    if (prefix_form) {
        for (int k = 0; k < 16; ++k)
            if (address.address.bytes[k] & ~prefix_mask.bytes[k]) return STACK_EINVAL;
    }
    ipv6_interface_address* match = nullptr;
    {
        shared_guard g(interface_address_lock());
        for (interface_address* ia = ifp->addresses; ia && !match; ia = ia->next) {
            if (!on_ipv6(ia)) continue;
            ipv6_interface_address* r = record_of(ia);
            // A get without prefix form answers from the first IPv6 record on the interface,
            // whatever its address.
            if (command == SIOCGIFADDR_IN6_REQUEST && !prefix_form) {
                match = r;
                break;
            }
            ipv6_address candidate = ipv6_without_scope(r->address.address);
            const ipv6_address& mask = prefix_form ? prefix_mask : r->mask.address;
            bool equal = true;
            for (int k = 0; k < 16; ++k) {
                // Without prefix form every byte is compared in full, against the record's address
                // with its zone removed.
                uint8_t m = prefix_form ? mask.bytes[k] : 0xff;
                if ((candidate.bytes[k] & m) != (address.address.bytes[k] & m)) equal = false;
            }
            if (equal) match = r;
        }
    }
    if (!match) return STACK_EADDRNOTAVAIL;
    test_hook_reached(test_hook_point::ipv6_get_address_record);
    // The fields are copied under a fresh shared lock; the record found stays valid because
    // retired records are never freed.
    const record_fields fields = fields_of(match);
    if (command == SIOCGIFADDR_IN6_REQUEST) {
        socket_address_ipv6 reply;
        if (int error = for_reply(fields.address, &reply)) return error;
        std::memcpy(request->address, &reply, sizeof reply);
        socket_address_ipv6 reply_destination{};
        // A destination is reported only for point-to-point interfaces, and as all zero when its
        // zone cannot be recovered.
        if ((ifp->flags & IFF_POINTOPOINT_STACK) && for_reply(fields.destination, &reply_destination) != 0)
            reply_destination = {};
        std::memcpy(request->destination, &reply_destination, sizeof reply_destination);
        request->prefix_length = ipv6_mask_to_prefix(fields.mask.address);
        request->flags = fields.flags;
        return 0;
    }
    ipv6_interface_request delete_request{};
    std::memcpy(delete_request.name, request->name, sizeof delete_request.name);
    delete_request.u.address = fields.address;
    // The delete is passed on with the record's stored address, zone included.
    return ipv6_control(SIOCDIFADDR_IN6, &delete_request, ifp);
}

int ipv6_control(unsigned long command, void* data, net_interface* ifp) {
    if (command == SIOCAADDRCTL_POLICY || command == SIOCDADDRCTL_POLICY)
        return address_selection_policy_ioctl(command, static_cast<address_selection_policy*>(data));
    switch (command) {
    case 0x80406964: case 0xc0406965: case 0x80406966: case 0x80606967: case 0x80606968: case 0x80606969:
        return STACK_EOPNOTSUPP;  // prefix requests
    default:
        break;
    }
    if (!ifp || !data) return STACK_EOPNOTSUPP;
    auto* request = static_cast<ipv6_interface_request*>(data);
    switch (command) {
    case SIOCSSCOPE6:
        return ipv6_set_scope_zones(ifp, request->u.zones);
    case SIOCGSCOPE6:
        return ipv6_get_scope_zones(ifp, request->u.zones);
    case SIOCGSCOPE6DEF:
        ipv6_get_default_scope_zones(request->u.zones);
        return 0;
    case SIOCAIFADDR_IN6_REQUEST: case SIOCDIFADDR_IN6_REQUEST: case SIOCGIFADDR_IN6_REQUEST:
        return ipv6_address_request(command, static_cast<interface_address_request*>(data), ifp);
    case SIOCAIFADDR_IN6:
        break;
    default:
        break;
    }

    // Requests that carry an address: the interface's record with it.
    bool carries_address = false;
    switch (command) {
    case SIOCDIFADDR_IN6: case SIOCAIFADDR_IN6: case 0x80806946: case 0x8120690c: case 0x8120690e:
    case 0x81206916: case SIOCGIFADDR_IN6: case SIOCGIFDSTADDR_IN6: case SIOCGIFNETMASK_IN6: case 0xc1206947:
    case 0xc1206948: case SIOCGIFAFLAG_IN6: case 0xc120694d: case 0xc120694f: case 0xc1206950: case 0xc1206951:
    case 0xc1206952: case SIOCGIFSTAT_IN6: case SIOCGIFSTAT_ICMP6:
        carries_address = true;
        break;
    default:
        break;
    }
    // Every command not listed in the switch above is refused here.
    if (!carries_address) return STACK_EOPNOTSUPP;  // tun0 has no ioctl routine
    if (command == SIOCAIFADDR_IN6) {
        const auto* alias = static_cast<const ipv6_alias_request*>(data);
        if (!is_ipv6(alias->address)) return STACK_EAFNOSUPPORT;
        return add_or_update(ifp, alias);
    }
    ipv6_interface_address* record = nullptr;
    // A record is looked up only for an IPv6 request address, after its zone is embedded to match
    // the stored form.
    if (request->u.address.family == AF_INET6_FAMILY) {
        socket_address_ipv6 key;
        if (int error = embedded_for(ifp, request->u.address, &key)) return error;
        shared_guard g(interface_address_lock());
        record = find_on_interface(ifp, key.address);
    }
    switch (command) {
    case 0x8120690c: case 0x8120690e: case 0x81206916:
        return STACK_EINVAL;  // address, destination or mask alone
    case SIOCDIFADDR_IN6:
        if (!record) return STACK_EADDRNOTAVAIL;
        if (!is_ipv6(request->u.address)) return STACK_EAFNOSUPPORT;
        // A delete is the interface's to carry out, and tun0 has no ioctl
        // routine: session addresses leave through the glue's replace.
        return STACK_EOPNOTSUPP;
    case SIOCGIFADDR_IN6: case SIOCGIFDSTADDR_IN6: case SIOCGIFNETMASK_IN6: case SIOCGIFAFLAG_IN6:
    case 0xc1206951:
        if (!record) return STACK_EADDRNOTAVAIL;
        break;
    default:
        break;
    }
    test_hook_reached(test_hook_point::ipv6_get_address_record);
    // Commands that need no record get all-zero fields.
    const record_fields fields = record ? fields_of(record) : record_fields{};
    switch (command) {
    case SIOCGIFADDR_IN6:
        return for_reply(fields.address, &request->u.address);
    case SIOCGIFDSTADDR_IN6:
        if (!(ifp->flags & IFF_POINTOPOINT_STACK)) return STACK_EINVAL;
        return for_reply(fields.destination, &request->u.address);
    case SIOCGIFNETMASK_IN6:
        request->u.address = fields.mask;
        return 0;
    case SIOCGIFAFLAG_IN6:
        request->u.flags = fields.flags;
        return 0;
    case SIOCGIFSTAT_IN6:
    // The counters sit next to each other (ipv6.h asserts the struct sizes), so they are copied
    // from the first member onward, 8 bytes each. Each load is separate, so the set is not taken
    // at a single instant.
    case SIOCGIFSTAT_ICMP6: {
        ipv6_interface_data* d = ipv6_data_of(ifp);
        if (!d) return STACK_EINVAL;
        // A snapshot of the counters, 64 bits each.
        const ipv6_counter* from = command == SIOCGIFSTAT_IN6 ? &d->statistics.received : &d->icmp.in_messages;
        int n = command == SIOCGIFSTAT_IN6 ? 20 : 34;
        for (int k = 0; k < n; ++k) {
            uint64_t v = from[k].load(std::memory_order_relaxed);
            std::memcpy(request->u.statistics + 8 * k, &v, 8);
        }
        return 0;
    }
    default:
        return STACK_EOPNOTSUPP;
    }
}

// The socket and the call context are not used.
int ipv6_control_request(socket*, unsigned long command, void* data, net_interface* interface, call_context*) {
    return ipv6_control(command, data, interface);
}

void ipv6_retire_other_addresses(net_interface* ifp, const ipv6_address& keep) {
    unique_guard g(interface_address_lock());
    for (interface_address* ia = ifp->addresses; ia;) {
        // next is read first because unlink_record clears the entry's next pointer.
        interface_address* next = ia->next;
        // Only a record whose address equals keep byte for byte, zone included, stays.
        if (on_ipv6(ia) && !(record_of(ia)->address.address == keep)) unlink_record(record_of(ia));
        ia = next;
    }
}

bool ipv6_any_address() { return any_address.load(std::memory_order_acquire); }

// Returned without taking interface_address_lock.
ipv6_interface_address* ipv6_address_list_head() { return address_list; }

ipv6_interface_address* ipv6_first_address(net_interface* ifp) {
    if (!ifp) return nullptr;
    shared_guard g(interface_address_lock());
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next)
        if (on_ipv6(ia)) return record_of(ia);
    return nullptr;
}

ipv6_interface_address* ipv6_address_lookup(const ipv6_address& address) {
    shared_guard g(interface_address_lock());
    for (ipv6_interface_address* r = address_list; r; r = r->list_next)
        if (r->address.address == address) return r;
    return nullptr;
}

// Anycast, not-ready and detached addresses are never chosen. Among usable, non-deprecated
// addresses of the destination's scope, the longest common prefix wins, and ties keep the
// earliest. Without one, the first usable address of any scope is returned, then the last
// deprecated one, then null.
ipv6_interface_address* ipv6_interface_address_by_scope(net_interface* ifp, const ipv6_address& destination) {
    if (!ifp) return nullptr;
    int scope = ipv6_address_scope(destination);
    ipv6_interface_address* best = nullptr;
    int best_length = -1;
    ipv6_interface_address* first_any = nullptr;
    ipv6_interface_address* last_deprecated = nullptr;
    shared_guard g(interface_address_lock());
    for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
        if (!on_ipv6(ia)) continue;
        ipv6_interface_address* r = record_of(ia);
        if (r->address_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED)) continue;
        if (r->address_flags & IN6_IFF_DEPRECATED) {
            last_deprecated = r;
            continue;
        }
        if (!first_any) first_any = r;
        if (ipv6_address_scope(r->address.address) != scope) continue;
        int length = ipv6_common_prefix_length(destination, r->address.address);
        if (length > best_length) {
            best = r;
            best_length = length;
        }
    }
    if (best) return best;
    return first_any ? first_any : last_deprecated;
}

// Loopback and link-local addresses are always local. Any other address is local when it lies
// inside the prefix of some configured record; for example, 2001:db8::99 is inside 2001:db8::1/64.
bool ipv6_is_local_network(const ipv6_address& address) {
    if (ipv6_is_loopback(address) || ipv6_is_link_local(address)) return true;
    shared_guard g(interface_address_lock());
    for (ipv6_interface_address* r = address_list; r; r = r->list_next) {
        bool inside = true;
        for (int k = 0; k < 16 && inside; ++k)
            if ((address.bytes[k] ^ r->address.address.bytes[k]) & r->mask.address.bytes[k]) inside = false;
        if (inside) return true;
    }
    return false;
}

// Counts whole equal bytes, then the leading equal bits of the first byte that differs. Example:
// 2001:db8:: against 2001:db9:: gives 24 plus 7 (0xb8 ^ 0xb9 = 0x01), that is 31; equal addresses
// give 128.
int ipv6_common_prefix_length(const ipv6_address& a, const ipv6_address& b) {
    int length = 0;
    for (int k = 0; k < 16; ++k) {
        uint8_t x = a.bytes[k] ^ b.bytes[k];
        if (x == 0) {
            length += 8;
            continue;
        }
        while (!(x & 0x80)) {
            ++length;
            x = static_cast<uint8_t>(x << 1);
        }
        break;
    }
    return length;
}

void ipv6_prefix_to_mask(ipv6_address* mask, int length) {
    // A length outside 0..128 leaves the mask unchanged.
    if (length < 0 || length > 128) return;
    std::memset(mask->bytes, 0, 16);
    int whole = length / 8;
    std::memset(mask->bytes, 0xff, static_cast<size_t>(whole));
    // Example: length 20 gives two bytes of 0xff, then 0xff00 >> 4 truncated to 0xf0.
    if (length % 8) mask->bytes[whole] = static_cast<uint8_t>(0xff00 >> (length % 8));
}

// Only the first end bytes are examined; a 1 bit after a 0 bit gives -1. Example: ff:80 followed
// by zeros gives 9, and ff:01 gives -1.
int ipv6_mask_to_prefix(const ipv6_address& mask, int end) {
    if (end < 0 || end > 16) end = 16;
    int length = 0;
    bool zero_seen = false;
    for (int k = 0; k < end; ++k) {
        for (int bit = 7; bit >= 0; --bit) {
            bool one = (mask.bytes[k] >> bit) & 1;
            if (one && zero_seen) return -1;
            if (one) ++length;
            else zero_seen = true;
        }
    }
    return length;
}

// Nonzero groups are printed as four lowercase hex digits and zero groups as 0. Only the first run
// of two or more zero groups becomes "::". Example: 2001:db8:0:0:1:0:0:1 gives
// 2001:0db8::0001:0:0:0001, and the all-zero address gives "::".
std::string ipv6_address_to_text(const ipv6_address& a) {
    uint16_t groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = load_be16(a.bytes + 2 * k);
    // The run: the first zero group followed by another zero group, as far
    // as the zeros go.
    int run_start = -1, run_end = -1;
    for (int k = 0; k + 1 < 8; ++k) {
        if (groups[k] == 0 && groups[k + 1] == 0) {
            run_start = k;
            run_end = k;
            while (run_end + 1 < 8 && groups[run_end + 1] == 0) ++run_end;
            break;
        }
    }
    std::string text;
    char part[8];
    auto append_group = [&](int k) {
        if (groups[k] == 0) {
            text += '0';
        } else {
            std::snprintf(part, sizeof part, "%04x", groups[k]);
            text += part;
        }
    };
    for (int k = 0; k < 8; ++k) {
        if (k == run_start) {
            text += "::";
            k = run_end;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        append_group(k);
    }
    return text;
}

// Counts records made, not records currently linked.
int ipv6_address_record_count() { return records_made.load(); }

}  // namespace Kstn::System::Net
