// The test-only completion of hub mode.
#include "lib/stack/if/hub_test_hook.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

int hub_enable_for_tests(const uint8_t hardware_address[6]) {
    if (!stack_hub_mode() || !tun0) return STACK_EOPNOTSUPP;
    ipv4_interface_address* address = ipv4_interface_first_address(tun0);
    if (!address) return STACK_EADDRNOTAVAIL;
    {
        std::unique_lock<std::shared_mutex> g(interface_address_lock());
        auto* link = ethernet_link_of(tun0);
        if (!link) {
            link = tracked_new<ethernet_link>();
            if (!link) return STACK_ENOBUFS;
            std::memset(link->broadcast, 0xff, sizeof link->broadcast);
            tun0->link_layer_data = link;
        }
        std::memcpy(link->address, hardware_address, ethernet_address_length);
        tun0->address_length = ethernet_address_length;
        // The link-level address (first on the list) shows it too; its
        // record was sized for a name and a 6-byte address.
        for (interface_address* ia = tun0->addresses; ia; ia = ia->next) {
            if (socket_address_family(ia->address) != AF_LINK_STACK) continue;
            auto* l = reinterpret_cast<socket_address_link*>(ia->address);
            l->address_length = ethernet_address_length;
            std::memcpy(l->data + l->name_length, hardware_address, ethernet_address_length);
            break;
        }
        tun0->flags |= IFF_UP_STACK;
        tun0->driver_flags |= IFF_DRV_RUNNING_STACK;
    }
    arp_announce_address(tun0, address);
    // The network's route, owned by the address as an interface coming up
    // would add it.
    int error = route_for_interface_address(&address->ia, RTM_ADD_STACK, 0);
    if (error == 0) std::atomic_ref<uint32_t>(address->ia.flags).fetch_or(interface_address_routed);
    return error == STACK_EEXIST ? 0 : error;
}

}  // namespace Kstn::System::Net
