// The stack's IPv6 addresses: the record of an address on an interface,
// the global list of them, the address and control requests of sockets and
// the tunnel glue, and the small address utilities the other IPv6 files
// use (masks and prefixes, common prefix, text form).
//
// The global list and every interface's address list are guarded by
// interface_address_lock (net_interface.h): shared for lookups, exclusive
// for changes. A record is checked completely before it is linked, and a
// record that leaves the lists is kept for the life of the stack, because
// lookups hand out pointers without a reference. A re-add rewrites a
// record's fields in place (a field only when its value changes), so
// readers that keep a record take its fields under the lock
// (interface_address_read).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

struct interface_address_request;
struct socket;
struct call_context;

enum ipv6_address_flag : uint32_t {
    IN6_IFF_ANYCAST = 0x1,
    IN6_IFF_TENTATIVE = 0x2,
    IN6_IFF_DUPLICATED = 0x4,
    IN6_IFF_DETACHED = 0x8,
    IN6_IFF_DEPRECATED = 0x10,
    IN6_IFF_TEMPORARY = 0x80,
    // Not usable as a source or bound address.
    IN6_IFF_NOTREADY = IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED,
};

struct ipv6_interface_address {
    interface_address ia;  // first: an ipv6_interface_address* is an interface_address*
    socket_address_ipv6 address;
    socket_address_ipv6 destination;  // point-to-point and loopback interfaces only
    socket_address_ipv6 mask;
    uint32_t address_flags;
    uint8_t route_flag;  // 1: a host route to the destination is installed
    int64_t created;     // calendar seconds
    int64_t updated;
    ipv6_interface_address* list_next;  // global list, in creation order
};

// The add-address request (alias request) of ipv6_control.
struct ipv6_alias_request {
    char name[16];
    socket_address_ipv6 address;
    socket_address_ipv6 destination;
    socket_address_ipv6 mask;
    uint32_t flags;
    uint32_t lifetimes[4];  // not used
};

// Interface request of the single-address and statistics commands.
struct ipv6_interface_request {
    char name[16];
    union {
        socket_address_ipv6 address;
        uint32_t flags;
        uint32_t zones[16];
        uint8_t statistics[272];
    } u;
};

// Request codes.
inline constexpr unsigned long SIOCAIFADDR_IN6_REQUEST = 0x8118691b;  // add (address request)
inline constexpr unsigned long SIOCDIFADDR_IN6_REQUEST = 0x8118691d;  // delete (address request)
inline constexpr unsigned long SIOCGIFADDR_IN6_REQUEST = 0xc118691c;  // query (address request)
inline constexpr unsigned long SIOCAIFADDR_IN6 = 0x8080691a;           // add (alias request)
inline constexpr unsigned long SIOCDIFADDR_IN6 = 0x81206919;           // delete
inline constexpr unsigned long SIOCGIFADDR_IN6 = 0xc1206921;
inline constexpr unsigned long SIOCGIFDSTADDR_IN6 = 0xc1206922;
inline constexpr unsigned long SIOCGIFNETMASK_IN6 = 0xc1206925;
inline constexpr unsigned long SIOCGIFAFLAG_IN6 = 0xc1206949;
inline constexpr unsigned long SIOCGIFSTAT_IN6 = 0xc1206953;
inline constexpr unsigned long SIOCGIFSTAT_ICMP6 = 0xc1206954;
inline constexpr unsigned long SIOCSSCOPE6 = 0x81206958;
inline constexpr unsigned long SIOCGSCOPE6 = 0xc1206959;
inline constexpr unsigned long SIOCGSCOPE6DEF = 0xc120695a;
inline constexpr unsigned long SIOCAADDRCTL_POLICY = 0x8048756c;
inline constexpr unsigned long SIOCDADDRCTL_POLICY = 0x8048756d;
inline constexpr uint32_t IN6_REQUEST_PREFIX_FORM = 0x8000;

// Requests of sockets and of the tunnel glue (the control slot of every
// IPv6 user-request table ends here).
int ipv6_control(unsigned long command, void* data, net_interface* interface);
// The control slot of the IPv6 user-request tables (TCP, UDP, raw).
int ipv6_control_request(socket* so, unsigned long command, void* data, net_interface* interface,
                         call_context* context);
int ipv6_address_request(unsigned long command, interface_address_request* request, net_interface* interface);
int ipv6_update_interface_address(net_interface* interface, const ipv6_alias_request* request,
                                  ipv6_interface_address* existing);

// The tunnel glue's part of a new session address: every other IPv6
// address of the interface leaves the lists (and is kept).
void ipv6_retire_other_addresses(net_interface* interface, const ipv6_address& keep);

// Lookups (shared lock inside; records are never freed while reachable).
bool ipv6_any_address();
ipv6_interface_address* ipv6_first_address(net_interface* interface);
// The record whose address (zone embedded as inside the stack) is address.
ipv6_interface_address* ipv6_address_lookup(const ipv6_address& address);
ipv6_interface_address* ipv6_interface_address_by_scope(net_interface* interface, const ipv6_address& destination);
bool ipv6_is_local_network(const ipv6_address& address);

// Calls visit for every address in creation order under the shared lock
// (visit must not take interface_address_lock); stops when it returns
// false.
template <class Visit>
void ipv6_for_each_address(Visit visit);
ipv6_interface_address* ipv6_address_list_head();  // caller holds the lock

// Utilities.
int ipv6_common_prefix_length(const ipv6_address& a, const ipv6_address& b);
void ipv6_prefix_to_mask(ipv6_address* mask, int length);
// Leading one bits, or -1 when a one bit follows a zero bit; reads up to
// end bytes (at most 16).
int ipv6_mask_to_prefix(const ipv6_address& mask, int end = 16);
std::string ipv6_address_to_text(const ipv6_address& address);

// Records ever made (replaced ones included), for tests.
int ipv6_address_record_count();

template <class Visit>
void ipv6_for_each_address(Visit visit) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    for (ipv6_interface_address* r = ipv6_address_list_head(); r; r = r->list_next)
        if (!visit(r)) return;
}

}  // namespace Kstn::System::Net
