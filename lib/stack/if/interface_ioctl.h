// Interface requests: the branch of a socket's control operation for the
// commands whose second byte is 0x69 (registered with the socket layer at
// stack start). Listing the addresses, reading and setting the interface's
// flags, metric, name, MTU and link-level address; every other request
// naming an interface goes to the socket's protocol (IPv4's or IPv6's
// address control) with that interface.
//
//   socket_file_ioctl -> interface_ioctl -> [interface_list_addresses]
//       [interface_hardware_ioctl -> interface_set_link_address,
//        interface_down / up (control events 0 and 2 to every protocol)]
//       [the protocol's control request]
//
// Requests come from the application: lengths and names are checked, and
// buffers are written within the lengths given. One request at a time
// (giant_lock).
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct socket;
struct call_context;
struct net_interface;
struct ipv4_interface_address;

// The interface request record: a name, then a 16-byte union.
struct interface_request {
    char name[16];
    union {
        uint8_t address[16];  // a socket address (length, family, data)
        struct {
            int16_t flags;  // low 16 bits
            int16_t flags_high;
        } f;
        int32_t value;  // metric, MTU, physical
        struct {
            int32_t requested;  // capabilities to set, or those the interface has
            int32_t enabled;
        } capabilities;
        uint16_t index;
        char* data;  // set name: the caller's 16 bytes
    } u;
};
static_assert(sizeof(interface_request) == 32);

// The list-addresses request: the caller's buffer and its length (set to
// the bytes written).
struct interface_list_request {
    int length;
    char* buffer;
};

namespace interface_command {
inline constexpr unsigned long list_addresses = 0xC0086914;
inline constexpr unsigned long list_addresses_alternate = 0xC0086924;
inline constexpr unsigned long get_flags = 0xC0206911;
inline constexpr unsigned long get_metric = 0xC0206917;
inline constexpr unsigned long get_capabilities = 0xC020691F;
inline constexpr unsigned long get_index = 0xC0206920;
inline constexpr unsigned long get_mtu = 0xC0206933;
inline constexpr unsigned long get_physical = 0xC0206935;
inline constexpr unsigned long set_flags = 0x80206910;
inline constexpr unsigned long set_metric = 0x80206918;
inline constexpr unsigned long set_name = 0x80206928;
inline constexpr unsigned long set_link_address = 0x8020693C;
inline constexpr unsigned long set_mtu = 0x80206934;
inline constexpr unsigned long set_capabilities = 0x8020691E;
}  // namespace interface_command

// Flags a flags request cannot change.
inline constexpr uint32_t interface_flags_fixed = 0x8f72;
// Flag of an interface whose routes are its driver's own.
inline constexpr uint32_t IFF_SMART_STACK = 0x20;

// The handler the socket layer calls (socket_set_interface_ioctl).
int interface_ioctl(socket* so, unsigned long command, void* request, call_context* context);
// The interface's own commands: a result, or -3 for a command that is not
// one of them.
int interface_hardware_ioctl(unsigned long command, net_interface* interface, interface_request* request);
inline constexpr int interface_not_mine = -3;
int interface_list_addresses(interface_list_request* request);
// New hardware address bytes for the interface (length as it has): 22 for
// another length, 19 for an interface type without one. In hub mode the
// Ethernet layer sends from it, and ARP announces it for every IPv4
// address.
int interface_set_link_address(net_interface* interface, const uint8_t* bytes, int length);

// How the link layer learns of a new hardware address: ARP registers its
// announcement at start in hub mode.
using link_address_announcer = void (*)(net_interface* interface, ipv4_interface_address* address);
void interface_set_link_address_announcer(link_address_announcer announcer);

// Registers interface_ioctl with the socket layer (stack start).
void interface_ioctl_init();

}  // namespace Kstn::System::Net
