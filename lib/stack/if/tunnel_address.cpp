// Installation of the session address on tun0.
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_address.h"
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
    if (attach) interface_attach(tun0);
    interface_set_link_state(tun0, LINK_STATE_UP, 0);
    interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    std::memcpy(request.address, a, static_cast<size_t>(length));
    if (family == AF_INET_STACK) {
        request.prefix_length = 0;
        return ipv4_address_request(SIOCAIFADDR_REQUEST, &request, tun0) == 0 ? 0 : -1;
    }
    // No IPv6 layer yet: family 23 is refused like any other.
    return -1;
}

}  // namespace Kstn::System::Net
