// Source address selection and the policy table.
#include "lib/stack/inet6/ipv6_source.h"

#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/stack_errno.h"

namespace Kstn::System::Net {

namespace {

// Entries are appended at the tail, so on equal match lengths a lookup favours the entry added
// first.
struct policy_entry {
    policy_entry* next;
    address_selection_policy policy;
};

// The list under both locks for changes and under the lookup lock for
// lookups. A deleted entry stays allocated: a lookup's copy may be in use.
shared_exclusive_lock addrsel_sxlock;
stack_mutex lookup_lock;
policy_entry* policies;
// This is returned when no entry matches; its label of -1 turns off rule 6 in source selection.
address_selection_policy default_policy;
bool initialised;

// Matched prefix bits of address under the entry's mask, or -1.
int match_length(const address_selection_policy& p, const ipv6_address& a) {
    // The loop counts leading one bits through the mask and stops at its first zero byte. A mask
    // of ff ff ff 80 gives 8+8+8+1 = 25, and an all-zero mask matches every address with length 0.
    int length = 0;
    for (int k = 0; k < 16; ++k) {
        uint8_t m = p.mask.address.bytes[k];
        if (m == 0) break;
        if ((a.bytes[k] & m) != (p.prefix.address.bytes[k] & m)) return -1;
        if (m == 0xff) {
            length += 8;
        } else {
            for (uint8_t bit = 0x80; bit && (m & bit); bit >>= 1) ++length;
        }
    }
    return length;
}

// Only prefix and mask identify an entry, so a delete request matches whatever its precedence and
// label are.
bool same_key(const address_selection_policy& a, const address_selection_policy& b) {
    return a.prefix.address == b.prefix.address && a.mask.address == b.mask.address;
}

// Each call goes through the lookup and so bumps the matched entry's use count.
int label_of(const ipv6_address& a) { return address_selection_policy_lookup(a).label; }

// A copy of the address with the interface's zone embedded; false when
// the scope cannot be set there.
bool zone_on(const ipv6_address& a, net_interface* ifp, uint32_t* zone) {
    ipv6_address copy = ipv6_without_scope(a);
    // The caller's address stays untouched. This fails only when ::1 is set on an interface that
    // is not a loopback.
    return ipv6_set_address_scope(&copy, ifp, zone) == 0;
}

}  // namespace

void address_selection_init() {
    if (initialised) return;
    shared_exclusive_lock_init(&addrsel_sxlock, "addrsel_sxlock");
    stack_mutex_init(&lookup_lock);
    policies = nullptr;
    default_policy = {};
    default_policy.label = -1;
    initialised = true;
}

address_selection_policy address_selection_policy_lookup(const ipv6_address& address) {
    // The strict > keeps the earliest of equally long matches, and the -1 start lets a zero-length
    // match still win. The returned copy already includes its use-count increment.
    stack_lock_guard g(&lookup_lock);
    policy_entry* best = nullptr;
    int best_length = -1;
    for (policy_entry* e = policies; e; e = e->next) {
        int length = match_length(e->policy, address);
        if (length > best_length) {
            best = e;
            best_length = length;
        }
    }
    if (!best) return default_policy;
    best->policy.use_count += 1;
    return best->policy;
}

int address_selection_policy_add(const address_selection_policy& policy) {
    // Changes take the exclusive lock and then the lookup lock, the order the header sets.
    shared_exclusive_lock_exclusive(&addrsel_sxlock);
    int error = 0;
    {
        stack_lock_guard g(&lookup_lock);
        // The walk goes on past a duplicate so that tail ends at the last link; EEXIST then stops
        // the append.
        policy_entry** tail = &policies;
        for (; *tail; tail = &(*tail)->next)
            if (same_key((*tail)->policy, policy)) error = STACK_EEXIST;
        if (!error) {
            auto* e = tracked_new<policy_entry>();
            if (!e) {
                error = STACK_ENOBUFS;
            } else {
                e->policy = policy;
                *tail = e;
            }
        }
    }
    shared_exclusive_lock_unlock(&addrsel_sxlock);
    return error;
}

int address_selection_policy_delete(const address_selection_policy& policy) {
    shared_exclusive_lock_exclusive(&addrsel_sxlock);
    int error = STACK_ESRCH;
    {
        stack_lock_guard g(&lookup_lock);
        for (policy_entry** p = &policies; *p; p = &(*p)->next) {
            if (same_key((*p)->policy, policy)) {
                *p = (*p)->next;  // the entry's storage stays (see above)
                error = 0;
                break;
            }
        }
    }
    shared_exclusive_lock_unlock(&addrsel_sxlock);
    return error;
}

int address_selection_policy_ioctl(unsigned long command, address_selection_policy* given) {
    // Only these two commands are served: the first adds and the second deletes.
    if (command != 0x8048756c && command != 0x8048756d) return STACK_EOPNOTSUPP;
    if (!given) return STACK_EINVAL;
    address_selection_policy policy = *given;
    // A label of -1 or a mask that does not convert to a prefix length is refused. Host bits
    // outside the mask are then cleared so that same_key compares canonical prefixes: 2001:db8::1
    // under /32 is stored as 2001:db8::.
    if (policy.label == -1 || ipv6_mask_to_prefix(policy.mask.address) < 0) return STACK_EINVAL;
    for (int k = 0; k < 16; ++k) policy.prefix.address.bytes[k] &= policy.mask.address.bytes[k];
    policy.use_count = 0;
    return command == 0x8048756c ? address_selection_policy_add(policy) : address_selection_policy_delete(policy);
}

int ipv6_select_route(const socket_address_ipv6&, const ipv6_packet_options* options, net_interface** out) {
    *out = nullptr;
    // The destination is ignored. A packet-info interface index wins when it names an interface;
    // an unknown index falls through to tun0 rather than failing.
    if (options && options->has_packet_info && options->packet_info.interface_index != 0) {
        if (net_interface* ifp = interface_by_index(static_cast<int>(options->packet_info.interface_index))) {
            *out = ifp;
            return 0;
        }
    }
    // No IPv6 routes: the one interface carries everything once attached.
    net_interface* ifp = tun0;
    if (!ifp || !ifp->attached.load()) {
        count6(ip6stat.no_route);
        return STACK_EHOSTUNREACH;
    }
    *out = ifp;
    return 0;
}

int ipv6_select_interface(const socket_address_ipv6& destination, const ipv6_packet_options* options,
                          net_interface** out) {
    return ipv6_select_route(destination, options, out);
}

int ipv6_select_source_address(const socket_address_ipv6& destination, const ipv6_packet_options* options,
                               const ipv6_address* local, net_interface** interface_out, ipv6_address* source) {
    if (interface_out) *interface_out = nullptr;
    // A packet-info source must be one of the stack's own addresses and neither anycast nor not
    // yet ready; the interface still comes from route selection.
    if (options && options->has_packet_info && !ipv6_is_unspecified(options->packet_info.address)) {
        net_interface* ifp = nullptr;
        if (int error = ipv6_select_interface(destination, options, &ifp)) return error;
        ipv6_interface_address* r = ipv6_address_lookup(options->packet_info.address);
        if (!r || (interface_address_read(r->address_flags) & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY)))
            return STACK_EADDRNOTAVAIL;
        if (interface_out) *interface_out = ifp;
        *source = options->packet_info.address;
        return 0;
    }
    // An address already bound is used as it is, and *interface_out stays null.
    if (local && !ipv6_is_unspecified(*local)) {
        *source = *local;
        return 0;
    }
    net_interface* ifp = nullptr;
    if (int error = ipv6_select_interface(destination, options, &ifp)) return error;
    // The destination's zone is recomputed as seen from the outgoing interface, whatever zone it
    // arrived with.
    ipv6_address dst = ipv6_without_scope(destination.address);
    uint32_t dst_zone = 0;
    if (int error = ipv6_set_address_scope(&dst, ifp, &dst_zone)) return error;
    if (!ipv6_any_address()) return STACK_EADDRNOTAVAIL;

    int dst_scope = ipv6_address_scope(dst);
    int dst_label = label_of(dst);
    // An absent or negative preference counts as 0, and only 1 prefers temporary addresses.
    int prefer_temporary = options && options->prefer_temporary >= 0 ? options->prefer_temporary : 0;

    ipv6_interface_address* best = nullptr;
    int best_scope = 0, best_label = -1, best_prefix = 0;
    ipv6_for_each_address([&](ipv6_interface_address* c) {
        net_interface* cif = c->ia.interface;
        uint32_t zone;
        // The destination must lie in the same zone when seen from the candidate's interface; a
        // link-local destination in zone 1 skips candidates on a link whose zone is 2.
        if (!zone_on(dst, cif, &zone) || zone != dst_zone) return true;
        uint32_t zone_out, zone_own;
        // The candidate's zone must agree when seen from the outgoing interface and from its own,
        // so a link-local address of another link is never chosen.
        if (!zone_on(c->address.address, ifp, &zone_out) || !zone_on(c->address.address, cif, &zone_own) ||
            zone_out != zone_own)
            return true;
        if (c->address_flags & (IN6_IFF_NOTREADY | IN6_IFF_ANYCAST | IN6_IFF_DETACHED)) return true;
        // Rule 1: the destination itself.
        if (c->address.address == dst) {
            // An exact match wins outright, without scope, label or prefix being compared, and the
            // callback returns false.
            best = c;
            return false;
        }
        int scope = ipv6_address_scope(c->address.address);
        int label = label_of(c->address.address);
        int prefix = ipv6_common_prefix_length(dst, c->address.address);
        auto replace = [&] {
            best = c;
            best_scope = scope;
            best_label = label;
            best_prefix = prefix;
            return true;
        };
        // The first candidate that passes the filters is taken as best.
        if (!best) return replace();
        // Rule 2: appropriate scope.
        if (best_scope < scope) {
            // When the candidate's scope is larger, it replaces best only if best's scope is too
            // small for the destination.
            if (best_scope < dst_scope) return replace();
            return true;
        }
        if (scope < best_scope) {
            // When the candidate's scope is smaller, it is enough if it still reaches the
            // destination's. With a link-local destination (2) and a global best (14), a
            // link-local candidate (2 is not below 2) replaces best.
            if (scope < dst_scope) return true;
            return replace();
        }
        // Rule 5: the outgoing interface.
        bool best_here = best->ia.interface == ifp, here = cif == ifp;
        // Rule 5 prefers an address on the outgoing interface.
        if (!best_here && here) return replace();
        if (best_here && !here) return true;
        // Rule 6: matching label.
        if (dst_label != -1) {
            // Rule 6 is skipped when the destination matched no policy, since its label is then
            // -1.
            if (best_label != dst_label && label == dst_label) return replace();
            if (best_label == dst_label && label != dst_label) return true;
        }
        // Rule 7: temporary addresses, as the options (or the default) ask.
        bool best_temporary = (best->address_flags & IN6_IFF_TEMPORARY) != 0;
        bool temporary = (c->address_flags & IN6_IFF_TEMPORARY) != 0;
        if (best_temporary != temporary) {
            // With the preference at 0 the non-temporary address wins, and with 1 the temporary
            // one wins.
            if (temporary == (prefer_temporary == 1)) return replace();
            return true;
        }
        // Rule 8: an interface that is up.
        bool best_up = (best->ia.interface->flags & IFF_UP_STACK) != 0;
        bool up = (cif->flags & IFF_UP_STACK) != 0;
        if (!best_up && up) return replace();
        if (best_up && !up) return true;
        // Longest matching prefix; on a tie the earlier address stays.
        if (prefix > best_prefix) return replace();
        // Rule 8 and every earlier rule tie here, and best stays unless the candidate shares a
        // longer prefix with the destination.
        return true;
    });
    if (!best) return STACK_EADDRNOTAVAIL;
    // *interface_out is set only when a source was found.
    if (interface_out) *interface_out = ifp;
    *source = best->address.address;
    return 0;
}

}  // namespace Kstn::System::Net
