// Scope zones of IPv6 addresses.
#include "lib/stack/inet6/ipv6_scope.h"

#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/stack_errno.h"

namespace Kstn::System::Net {

namespace {

stack_mutex scope_lock;                    // guards the zones of every interface and the defaults
uint32_t default_zones[ipv6_scope_count];  // all 0, never changed

// Stores the zone high byte first in bytes 2 and 3 and keeps only its low 16 bits, so zone 1 gives
// 00 01 and zone 0 clears an embedded zone.
void write_zone(ipv6_address* a, uint32_t zone) {
    a->bytes[2] = static_cast<uint8_t>(zone >> 8);
    a->bytes[3] = static_cast<uint8_t>(zone);
}

// A zone is accepted only when it fits the two embedded bytes and an interface has it as its
// index; 0x10000 fails on the bound before any lookup.
bool zone_names_interface(uint32_t zone) { return zone <= 0xffff && interface_by_index(static_cast<int>(zone)); }

}  // namespace

void ipv6_scope_init() {
    // The mutex is initialised only on the first call; the flag records whether that
    // initialisation succeeded.
    if (!scope_lock.initialised) scope_lock.initialised = stack_mutex_init(&scope_lock) ? 1 : 0;
    std::memset(default_zones, 0, sizeof default_zones);
}

// fe80::/10 is link-local, fec0::/10 site-local and any other fe.. prefix global. Multicast maps
// its 4-bit scope field, so ff02::1 gives link-local while ff08::1 (field 8) falls to global.
int ipv6_address_scope(const ipv6_address& a) {
    if (a.bytes[0] == 0xfe) {
        switch (a.bytes[1] & 0xc0) {
        case 0x80:
            return IPV6_SCOPE_LINK_LOCAL;
        case 0xc0:
            return IPV6_SCOPE_SITE_LOCAL;
        default:
            return IPV6_SCOPE_GLOBAL;
        }
    }
    if (a.bytes[0] == 0xff) {
        switch (ipv6_multicast_scope(a)) {
        case 1:
            return IPV6_SCOPE_INTERFACE_LOCAL;
        case 2:
            return IPV6_SCOPE_LINK_LOCAL;
        case 5:
            return IPV6_SCOPE_SITE_LOCAL;
        default:
            return IPV6_SCOPE_GLOBAL;
        }
    }
    if (ipv6_is_loopback(a)) return IPV6_SCOPE_LINK_LOCAL;
    return IPV6_SCOPE_GLOBAL;
}

uint32_t ipv6_default_scope_zone(const ipv6_address& a) {
    // ::1 gets zone 0 without the lock. Every other address indexes the defaults by its scope, and
    // since those stay 0 the result is 0 for every address.
    if (ipv6_is_loopback(a)) return 0;
    stack_lock_guard g(&scope_lock);
    return default_zones[ipv6_address_scope(a)];
}

int ipv6_embed_scope(socket_address_ipv6* s, bool default_allowed) {
    // A zero scope id is replaced by the default zone only when that is allowed. Only scoped
    // addresses are rewritten: fe80::1 with scope id 1 leaves with bytes 2 and 3 as 00 01 and
    // scope id 0, while a global address keeps its scope id.
    uint32_t zone = s->scope_id;
    if (zone == 0 && default_allowed) zone = ipv6_default_scope_zone(s->address);
    if (zone != 0 && ipv6_is_scoped(s->address)) {
        if (!zone_names_interface(zone)) return STACK_ENXIO;
        write_zone(&s->address, zone);
        s->scope_id = 0;
    }
    return 0;
}

int ipv6_recover_scope(socket_address_ipv6* s) {
    // This reverses ipv6_embed_scope. An unscoped address or an empty zone returns 0 unchanged,
    // and a zone naming no interface returns ENXIO with the zone still embedded.
    if (!ipv6_is_scoped(s->address)) return 0;
    uint32_t zone = ipv6_embedded_zone(s->address);
    if (zone == 0) return 0;
    if (!zone_names_interface(zone)) return STACK_ENXIO;
    write_zone(&s->address, 0);
    s->scope_id = zone;
    return 0;
}

uint32_t ipv6_interface_zone(net_interface* ifp, int scope) {
    ipv6_interface_data* data = ifp ? ipv6_data_of(ifp) : nullptr;
    if (!data || scope < 0 || scope >= ipv6_scope_count) return 0;
    stack_lock_guard g(&scope_lock);
    return data->zones[scope];
}

int ipv6_set_address_scope(ipv6_address* a, net_interface* ifp, uint32_t* zone_out) {
    uint32_t zone = 0;
    if (ipv6_is_loopback(*a)) {
        if (!ifp || !(ifp->flags & IFF_LOOPBACK_STACK)) return STACK_EINVAL;
    } else {
        int scope = ipv6_address_scope(*a);
        // Only the four local scopes take the interface's zone; global addresses and calls without
        // an interface keep zone 0. The address lock comes before the scope lock that
        // ipv6_interface_zone takes.
        if (ifp && (scope == IPV6_SCOPE_INTERFACE_LOCAL || scope == IPV6_SCOPE_LINK_LOCAL ||
                    scope == IPV6_SCOPE_SITE_LOCAL || scope == IPV6_SCOPE_ORGANIZATION_LOCAL)) {
            stack_lock_guard interface_guard(&ifp->address_lock);
            zone = ipv6_interface_zone(ifp, scope);
        }
        // Only scoped addresses get their bytes rewritten, so a site-local address reports its
        // zone in *zone_out but carries none, and zone 0 clears a stale embedded zone.
        if (ipv6_is_scoped(*a)) write_zone(a, zone);
    }
    if (zone_out) *zone_out = zone;
    return 0;
}

uint32_t ipv6_embedded_zone(const ipv6_address& a) {
    if (!ipv6_is_scoped(a)) return 0;
    return uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

bool ipv6_clear_scope(ipv6_address* a) {
    if (!ipv6_is_scoped(*a)) return false;
    bool had = a->bytes[2] != 0 || a->bytes[3] != 0;
    write_zone(a, 0);
    return had;
}

ipv6_address ipv6_without_scope(const ipv6_address& a) {
    ipv6_address copy = a;
    ipv6_clear_scope(&copy);
    return copy;
}

int ipv6_set_scope_zones(net_interface* ifp, const uint32_t zones[16]) {
    ipv6_interface_data* data = ifp ? ipv6_data_of(ifp) : nullptr;
    if (!data) return STACK_EINVAL;
    // The interface table is looked up under the interface-address lock,
    // which source selection holds while it takes the zone locks: looked
    // up first, so that the zone locks never come before it.
    const bool link_zone_names_interface = zone_names_interface(zones[IPV6_SCOPE_LINK_LOCAL]);
    stack_lock_guard interface_guard(&ifp->address_lock);
    stack_lock_guard g(&scope_lock);
    for (int scope = 0; scope < ipv6_scope_count; ++scope) {
        uint32_t id = zones[scope];
        // An entry of 0, or one equal to the current zone, leaves that scope as it is. Zones are
        // written as the loop goes, so an error returns with the lower scopes already set.
        if (id == 0 || id == data->zones[scope]) continue;
        // An interface-local zone must be the interface's own index and a link-local zone must
        // name an interface; other scopes are taken unchecked.
        if (scope == IPV6_SCOPE_INTERFACE_LOCAL && id != ifp->index) return STACK_EINVAL;
        if (scope == IPV6_SCOPE_LINK_LOCAL && !link_zone_names_interface) return STACK_EINVAL;
        data->zones[scope] = id;
    }
    return 0;
}

int ipv6_get_scope_zones(net_interface* ifp, uint32_t zones[16]) {
    ipv6_interface_data* data = ifp ? ipv6_data_of(ifp) : nullptr;
    if (!data) return STACK_EINVAL;
    stack_lock_guard g(&scope_lock);
    std::memcpy(zones, data->zones, sizeof data->zones);
    return 0;
}

void ipv6_get_default_scope_zones(uint32_t zones[16]) {
    stack_lock_guard g(&scope_lock);
    std::memcpy(zones, default_zones, sizeof default_zones);
}

}  // namespace Kstn::System::Net
