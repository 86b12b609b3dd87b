// Protocol domains and their protocol_switch tables, and the
// user_request_table through which the socket layer reaches a protocol.
//
// Start-up: domain_init links "internet" and "internet6", fills every
// entry's empty request slots with the defaults and runs each entry's init
// in table order (ipv4_init, then tcp_init; entries whose protocol is not
// built have none), then arms the fast (200 ms) and slow (500 ms) protocol
// timers. The tables never change
// afterwards and are read without a lock.
#pragma once

#include <cstdint>

#include "lib/stack/kern/timer.h"

namespace Kstn::System::Net {

struct mbuf;
struct socket;
struct socket_address;
struct socket_option_request;
struct io_transfer;
struct call_context;
struct file_status;
struct net_interface;
struct protocol_domain;
struct ip_delivery;

inline constexpr int AF_INET_STACK = 2;
inline constexpr int AF_INET6_STACK = 23;

enum socket_type : int16_t {
    SOCKET_NONE = 0,
    SOCKET_STREAM = 1,
    SOCKET_DATAGRAM = 2,
    SOCKET_RAW = 3,
};

enum protocol_switch_flags : int16_t {
    PR_ATOMIC = 0x1,
    PR_ADDR = 0x2,
    PR_CONNREQUIRED = 0x4,
    PR_WANTRCVD = 0x8,
    PR_IMPLOPCL = 0x20,
    PR_LASTHDR = 0x40,
};

struct user_request_table {
    int (*abort)(socket* so) = nullptr;
    int (*accept)(socket* so, socket_address** address) = nullptr;
    int (*attach)(socket* so, int protocol, call_context* context) = nullptr;
    int (*bind)(socket* so, socket_address* address, call_context* context) = nullptr;
    int (*connect)(socket* so, socket_address* address, call_context* context) = nullptr;
    int (*connect2)(socket* so1, socket* so2) = nullptr;
    int (*control)(socket* so, unsigned long command, void* data, net_interface* interface,
                   call_context* context) = nullptr;
    int (*detach)(socket* so) = nullptr;
    int (*disconnect)(socket* so) = nullptr;
    int (*listen)(socket* so, call_context* context) = nullptr;
    int (*peeraddr)(socket* so, socket_address** address) = nullptr;
    int (*rcvd)(socket* so, int flags) = nullptr;
    int (*rcvoob)(socket* so, mbuf* m, int flags) = nullptr;
    int (*send)(socket* so, int flags, mbuf* data, socket_address* address, mbuf* control,
                call_context* context) = nullptr;
    int (*sense)(socket* so, file_status* status) = nullptr;
    int (*shutdown)(socket* so) = nullptr;
    int (*sockaddr)(socket* so, socket_address** address) = nullptr;
    int (*send_path)(socket* so, socket_address* address, io_transfer* io, mbuf* data, mbuf* control, int flags,
                     call_context* context) = nullptr;
    int (*receive_path)(socket* so, socket_address** address, io_transfer* io, mbuf** data, mbuf** control,
                        int* flags) = nullptr;
    int (*poll)(socket* so, int events, void* credentials, call_context* context) = nullptr;
    void (*label)(socket* so) = nullptr;
};

// The default of every slot the socket layer does not supply.
template <class... A>
int request_not_supported(A...) {
    return 45;  // EOPNOTSUPP
}
void request_label_none(socket* so);

// Defaults that belong to the socket layer (request_sense, socket_send,
// socket_receive, socket_poll). It registers them before domain_init; slots
// stay empty while none are registered.
struct socket_layer_defaults {
    int (*sense)(socket* so, file_status* status);
    int (*send_path)(socket* so, socket_address* address, io_transfer* io, mbuf* data, mbuf* control, int flags,
                     call_context* context);
    int (*receive_path)(socket* so, socket_address** address, io_transfer* io, mbuf** data, mbuf** control,
                        int* flags);
    int (*poll)(socket* so, int events, void* credentials, call_context* context);
};
void protocol_set_socket_layer_defaults(const socket_layer_defaults& defaults);

extern user_request_table unsupported_user_requests;

// One protocol of a domain. Tables name the slots they fill; the rest stay
// empty (null, 0).
struct protocol_switch {
    int16_t type = 0;
    protocol_domain* domain = nullptr;
    int16_t protocol = 0;
    int16_t flags = 0;
    // A received packet (headers as on the wire) and what input found out
    // about it; the transport takes the chain.
    void (*input)(mbuf* chain, const ip_delivery& packet) = nullptr;
    int (*output)(mbuf* chain, socket* so, socket_address* destination, mbuf* control) = nullptr;
    void (*control_input)(int command, socket_address* address, void* extra) = nullptr;
    int (*control_output)(socket* so, socket_option_request* request) = nullptr;
    void* reserved = nullptr;
    void (*init)() = nullptr;
    void (*fast_timer)() = nullptr;
    void (*slow_timer)() = nullptr;
    void (*drain)() = nullptr;
    user_request_table* requests = nullptr;
    // IPv6 upper-layer input: the packet and the offset of the entry's
    // header by pointer (reassembly replaces both); returns the next header
    // to process, or 257 once the packet is consumed.
    int (*input6)(mbuf** chain, int* offset, int next_header) = nullptr;
};

struct protocol_domain {
    int family = 0;
    const char* name = nullptr;
    void (*init)() = nullptr;
    void (*externalize)() = nullptr;
    void (*dispose)() = nullptr;
    protocol_switch* protocols = nullptr;
    protocol_switch* protocols_end = nullptr;
    protocol_domain* next = nullptr;
    int (*route_head_attach)(void** head, int offset_bits) = nullptr;
    int route_key_offset_bits = 0;
    int max_route_key_length = 0;
    void* (*interface_attach)(net_interface* interface) = nullptr;
    void (*interface_detach)(net_interface* interface, void* data) = nullptr;
};

inline constexpr int ipv4_protocol_count = 5;
inline constexpr int ipv6_protocol_count = 6;
extern protocol_switch ipv4_protocols[ipv4_protocol_count];
extern protocol_switch ipv6_protocols[ipv6_protocol_count];
extern protocol_domain internet_domain;
extern protocol_domain internet6_domain;

// Head of the domain list and the start-up state (0 before, 1 while the
// domains are added, 2 after), both under domain_list_lock.
extern protocol_domain* domain_list;
extern int domain_startup_state;

extern timer_callout protocol_fast_callout;
extern timer_callout protocol_slow_callout;

// 0, or the first error an init entry told: a protocol that could not
// start leaves the stack unable to work, and the start fails.
int domain_init();
// Called by an init entry that cannot start its protocol.
void protocol_init_failed(int error);
void domain_add(protocol_domain* domain);
void protocol_fill_default_requests(protocol_switch* entry, protocol_domain* domain);
protocol_switch* protocol_find(int family, int protocol, int type);
// The first entry of the family's domain whose type is nonzero and equals
// type (socket creation with protocol 0).
protocol_switch* protocol_find_by_type(int family, int type);
void protocol_control_broadcast(int command, socket_address* address);
void protocol_fast_timer(void* argument);
void protocol_slow_timer(void* argument);
// Stops both protocol timers, then destroys them (stack stop).
void domain_stop_timers();

}  // namespace Kstn::System::Net
