// The stack's network interface record and its companions: the interface
// list and index table, creation and attachment of tun0, the address
// lookups that IPv4 and routing use, the link state and the packet queue.
//
// Addresses: an interface's address list, the IPv4 address list and the
// IPv4 address hash are read by input, output and timer threads while the
// connecting thread installs a session address, so all of them are guarded
// by interface_address_lock (shared for lookups, exclusive for changes),
// and so are the fields of the address records. Records are never freed
// while reachable: a replaced address is unlinked and kept, because
// lookups hand out pointers without a reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "lib/stack/event/event_list.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/net/packet_queue.h"

namespace Kstn::System::Net {

struct mbuf;
struct socket_address;
struct net_interface;
struct rtentry;
struct route_request_info;

enum interface_flag : uint32_t {
    IFF_UP_STACK = 0x1,
    IFF_BROADCAST_STACK = 0x2,
    IFF_LOOPBACK_STACK = 0x8,
    IFF_POINTOPOINT_STACK = 0x10,
    IFF_NOARP_STACK = 0x80,
    IFF_PROMISC_STACK = 0x100,
    IFF_SIMPLEX_STACK = 0x800,
    IFF_PPROMISC_STACK = 0x20000,  // permanently promiscuous
    IFF_MONITOR_STACK = 0x40000,
};

// Driver flags of an interface.
inline constexpr uint32_t IFF_DRV_RUNNING_STACK = 0x40;

enum link_state : uint8_t {
    LINK_STATE_UNKNOWN = 0,
    LINK_STATE_DOWN = 1,
    LINK_STATE_UP = 2,
};

inline constexpr int AF_LINK_STACK = 18;
inline constexpr int AF_MAX_STACK = 37;

// An address of an interface; the IPv4 record extends it (first member).
struct interface_address {
    socket_address* address;
    socket_address* destination;  // peer on point-to-point, broadcast otherwise
    socket_address* netmask;
    net_interface* interface;
    interface_address* next;  // interface's list; guarded by interface_address_lock
    std::atomic<int> reference_count;
    void (*route_request)(int command, rtentry* route, route_request_info* info);
    uint32_t flags;
    uint32_t metric;
    bool linked;  // on the interface's list
    std::atomic<uint64_t> packets_in, bytes_in, packets_out, bytes_out;
};

using interface_output_routine = int (*)(net_interface* interface, mbuf* chain, socket_address* destination,
                                         rtentry* route);

struct interface_counters {
    std::atomic<uint32_t> packets_in, input_errors, packets_out, output_errors, collisions, bytes_in, bytes_out,
        multicasts_in, multicasts_out, input_queue_drops, unknown_protocol;
};

struct net_interface {
    // The link layer's record (Ethernet's ethernet_link in hub mode), through
    // which it reads the hardware address; none on tun0 as built.
    void* link_layer_data;
    net_interface* list_next;  // interface_list, guarded by interface_address_lock
    char name[16];
    const char* driver_name;
    int unit;
    interface_address* addresses;  // link-level first, then IPv4 and IPv6
    event_note_list link_events;    // notes of the link-event filter; event_list_default_lock
    int promiscuous_count;
    uint16_t index;
    // Changed by the interface requests of sockets (under giant_lock)
    // while input and output read it.
    std::atomic<uint32_t> flags;
    uint32_t capabilities, enabled_capabilities;
    uint8_t type;
    uint8_t physical;
    uint8_t address_length;
    uint8_t header_length;
    std::atomic<uint8_t> link_state;
    uint8_t data_length;
    uint32_t mtu;
    uint32_t metric;
    uint32_t baud_rate;
    interface_counters counters;
    int64_t epoch;
    timeval last_change;
    interface_output_routine output;
    // The driver's own requests (none on tun0): a stack_errno.
    int (*ioctl)(net_interface* interface, unsigned long command, void* request);
    uint32_t driver_flags;
    packet_queue send_queue;
    // Per-family data (IPv6's), made when the interface is attached and
    // published with release order; read with acquire order.
    void* family_data[AF_MAX_STACK];
    stack_mutex family_data_lock;
    stack_mutex address_lock;  // per-interface changes (ioctl routine path)
    std::atomic<bool> attached;  // set once, under interface_address_lock
};

// Guards interface_list, every interface's address list and the IPv4
// address list and hash. Never destroyed.
std::shared_mutex& interface_address_lock();

// A copy of a field of an address record, taken under
// interface_address_lock. Set-address, an add with a new mask and a re-add
// with other flags rewrite a record in place (holding the lock
// exclusively), while readers keep the records lookups handed them: what
// they take from one after the lookup, they take through this.
template <class T>
T interface_address_read(const T& field) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    return field;
}

struct interface_index_entry {
    net_interface* interface;
    interface_address* link_address;
};

// The attached interfaces in attach order (guarded by interface_address_lock).
extern net_interface* interface_list;
// The stack's only interface, made by create_tunnel_interface.
extern net_interface* tun0;

// Called once by stack_init: the interface list and index table, and tun0
// with the output routine of the mode.
void create_tunnel_interface(int hub, interface_output_routine output);
net_interface* interface_alloc(uint8_t type);
// Joins the interface to interface_list (idempotent) and gives it the
// domains' per-interface data. False when its link-level address (then it
// is not joined) or some data could not be made; a later call tries again.
bool interface_attach(net_interface* interface);
bool interface_attach_domains(net_interface* interface);
// Tests: of the next allocations at attach (the link-level address, then
// each domain's per-interface data), skip pass and the count after them
// fail as if memory had run out.
void interface_fail_attach_allocations_for_tests(int count, int skip = 0);
net_interface* interface_by_index(int index);
// Whether any interface is on interface_list (tun0 once it is attached).
bool interface_any_attached();

// Lookups; each takes interface_address_lock shared and returns a record
// without a reference (records are never freed while reachable).
interface_address* find_interface_address(const socket_address* address);
interface_address* find_interface_broadcast_address(const socket_address* address);
interface_address* find_interface_peer_address(const socket_address* address);
interface_address* find_interface_network(const socket_address* address);
interface_address* find_address_on_interface(const socket_address* address, net_interface* interface);
net_interface* interface_find_by_name(const char* name);

// Whole-record comparison over the length byte of the first.
bool socket_address_equal(const socket_address* a, const socket_address* b);

// Route-request hook of a link-level address: a route added on it moves to
// the interface's address for its destination (and that address's hook).
void link_route_request(int command, rtentry* route, route_request_info* info);

void interface_address_add_ref(interface_address* ia);
void interface_address_release(interface_address* ia);

// Link state: set up by tunnel address installation (no event), down at
// session loss with hint 2 posted on the interface's link-event list.
void interface_set_link_state(net_interface* interface, link_state state, long hint);

// Clears up, stamps the time, tells every protocol (event 0) per address
// and empties the send queue.
void interface_down(net_interface* interface);
// Sets up, stamps the time and tells every protocol (event 2) per address.
void interface_up(net_interface* interface);
// The interface's link-level address (first on its list), or null before
// it is attached.
interface_address* interface_link_address(net_interface* interface);
// A copy of the interface's link-level address (its name, then its
// hardware address) into out, when the interface is attached, its index
// names it and the address takes at most room bytes: the address's
// length, else 0. A rename or a new hardware address rewrites the record
// in place under interface_address_lock, so it is copied under that lock.
int interface_copy_link_address(const net_interface* interface, void* out, int room);

}  // namespace Kstn::System::Net
