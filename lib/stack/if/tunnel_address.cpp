// Installation of the session address on tun0.
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

int stack_set_tunnel_address(const void* address, int length, int attach) {
    if (!tun0 || !address || length < 2 || length > 128) return -1;
    const auto* a = static_cast<const uint8_t*>(address);
    int family = a[1];
    // The length must match the family's socket address.
    if ((family == AF_INET_STACK && (length != 16 || a[0] != 16)) ||
        (family == AF_INET6_STACK && (length != 28 || a[0] != 28)))
        return -1;
    // Attaching makes the per-family data; without it (no memory) the
    // address is not installed, and a later call tries again.
    bool attach_failed = attach && !interface_attach(tun0);
    interface_set_link_state(tun0, LINK_STATE_UP, 0);
    interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    std::memcpy(request.address, a, static_cast<size_t>(length));
    if (family == AF_INET_STACK) {
        if (attach_failed) return -1;
        request.prefix_length = 0;
        if (ipv4_address_request(SIOCAIFADDR_REQUEST, &request, tun0) != 0) return -1;
        // A new session address replaces the previous one of the family, so
        // that traffic leaves from the new address.
        ipv4_retire_other_addresses(tun0, reinterpret_cast<const socket_address_ipv4*>(a)->address);
        return 0;
    }
    if (family != AF_INET6_STACK) return -1;
    socket_address_ipv6 installed;
    std::memcpy(&installed, a, sizeof installed);
    // An address no packet could come from is no session address.
    if (ipv6_is_unspecified(installed.address) || ipv6_is_multicast(installed.address) ||
        ipv6_is_loopback(installed.address) || ipv6_is_v4_mapped(installed.address))
        return -1;
    if (attach_failed || !tun0->attached.load() || (!ipv6_data_of(tun0) && !interface_attach_domains(tun0)))
        return -1;
    request.prefix_length = 64;
    if (ipv6_address_request(SIOCAIFADDR_IN6_REQUEST, &request, tun0) != 0) return -1;
    // The new session address replaces the previous one: the old record
    // leaves the lists (and is kept, lookups may hold it). A delete request
    // would reach tun0's missing ioctl routine.
    if (installed.scope_id == 0) ipv6_set_address_scope(&installed.address, tun0, nullptr);
    else ipv6_embed_scope(&installed, false);
    ipv6_retire_other_addresses(tun0, installed.address);
    return 0;
}

}  // namespace Kstn::System::Net
