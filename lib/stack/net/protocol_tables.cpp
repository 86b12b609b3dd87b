// The protocol tables of the two domains. Each entry names its protocol's
// routines and request table; the slots it leaves empty get the defaults
// at start-up.
#include "lib/stack/net/protocol_switch.h"

#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_route.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/raw/raw_protocol.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_ipv6.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/udp/udp_protocol.h"

namespace Kstn::System::Net {

// Two protocol arrays and the two domain records that own them refer to each other: every entry
// points back at its domain, and each domain spans its array from protocols up to protocols_end.
// The first entry of each array has SOCKET_NONE and carries the network layer's init, slow-timer
// and drain routines rather than socket input. The later entries serve sockets by type and
// protocol number. The request table defined here sets no slot, and it goes to entries that take
// no socket requests of their own.
user_request_table unsupported_user_requests{};

// Five entries: the base IPv4 entry, UDP, TCP, the catch-all raw entry at 255 and ICMPv4 at 1.
// Aggregate initialization leaves any entry beyond the initializers zeroed, and more initializers
// than ipv4_protocol_count will not compile. The ICMPv4 entry has no init or control input of its
// own and shares the raw options and request table.
protocol_switch ipv4_protocols[ipv4_protocol_count] = {
    {.type = SOCKET_NONE,
     .domain = &internet_domain,
     .protocol = 0,
     .init = ipv4_init,
     .slow_timer = ipv4_slow_timer,
     .drain = ipv4_drain,
     .requests = &unsupported_user_requests},
    {.type = SOCKET_DATAGRAM,
     .domain = &internet_domain,
     .protocol = 17,
     .flags = PR_ATOMIC | PR_ADDR,
     .input = udp_input,
     .control_input = udp_control_input,
     .control_output = udp_control_output,
     .init = udp_init,
     .requests = &udp_user_requests},
    {.type = SOCKET_STREAM,
     .domain = &internet_domain,
     .protocol = 6,
     .flags = PR_CONNREQUIRED | PR_IMPLOPCL | PR_WANTRCVD,
     .input = tcp_input,
     .control_input = tcp_control_input,
     .control_output = tcp_socket_options,
     .init = tcp_init,
     .slow_timer = tcp_slow_timer,
     .drain = tcp_drain_request_entry,
     .requests = &tcp_user_requests},
    {.type = SOCKET_RAW,
     .domain = &internet_domain,
     .protocol = 255,
     .flags = PR_ATOMIC | PR_ADDR,
     .input = raw_input,
     .control_input = raw_control_input,
     .control_output = raw_socket_options,
     .init = raw_init,
     .requests = &raw_user_requests},
    {.type = SOCKET_RAW,
     .domain = &internet_domain,
     .protocol = 1,
     .flags = PR_ATOMIC | PR_ADDR | PR_LASTHDR,
     .input = icmpv4_input,
     .control_output = raw_socket_options,
     .requests = &raw_user_requests},
};

// These entries fill input6 where the IPv4 ones fill input. The UDP and TCP entries set no init or
// slow timer here, and the TCP entry shares its options and drain routine with the IPv4 one. The
// last entry sends fragment headers to ipv6_fragment_input and refuses sockets.
protocol_switch ipv6_protocols[ipv6_protocol_count] = {
    {.type = SOCKET_NONE,
     .domain = &internet6_domain,
     .protocol = 41,
     .init = ipv6_init,
     .slow_timer = ipv6_slow_timer,
     .drain = ipv6_drain,
     .requests = &unsupported_user_requests},
    {.type = SOCKET_DATAGRAM,
     .domain = &internet6_domain,
     .protocol = 17,
     .flags = PR_ATOMIC | PR_ADDR,
     .control_input = udp6_control_input,
     .control_output = ipv6_socket_options,
     .requests = &udp6_user_requests,
     .input6 = udp6_input},
    // No implied open/close on the IPv6 TCP entry.
    {.type = SOCKET_STREAM,
     .domain = &internet6_domain,
     .protocol = 6,
     .flags = PR_CONNREQUIRED | PR_WANTRCVD,
     .control_input = tcp6_control_input,
     .control_output = tcp_socket_options,
     .drain = tcp_drain_request_entry,
     .requests = &tcp6_user_requests,
     .input6 = tcp6_input},
    // Raw IPv6 sockets exist only for ICMPv6: this entry refuses them.
    {.type = SOCKET_RAW,
     .domain = &internet6_domain,
     .protocol = 255,
     .flags = PR_ATOMIC | PR_ADDR,
     .output = raw6_output,
     .control_input = raw6_control_input,
     .control_output = raw6_socket_options,
     .requests = &unsupported_user_requests,
     .input6 = raw6_input},
    {.type = SOCKET_RAW,
     .domain = &internet6_domain,
     .protocol = 58,
     .flags = PR_ATOMIC | PR_ADDR | PR_LASTHDR,
     .output = raw6_output,
     .control_input = raw6_control_input,
     .control_output = raw6_socket_options,
     .requests = &raw6_user_requests,
     .input6 = icmpv6_input},
    {.type = SOCKET_RAW,
     .domain = &internet6_domain,
     .protocol = 44,
     .flags = PR_ATOMIC | PR_ADDR,
     .requests = &unsupported_user_requests,
     .input6 = ipv6_fragment_input},
};

// The maximum route key length of 16 matches the 16-byte address that raw IPv4 bind and connect
// require. This domain attaches a route head but sets no interface hooks.
protocol_domain internet_domain = {
    .family = AF_INET_STACK,
    .name = "internet",
    .protocols = ipv4_protocols,
    .protocols_end = ipv4_protocols + ipv4_protocol_count,
    .route_head_attach = ipv4_route_head_init,
    .route_key_offset_bits = 32,
    .max_route_key_length = 16,
};

// 28 is the IPv6 socket-address length that raw IPv6 bind and connect require. Unlike the IPv4
// domain, it sets interface attach and detach hooks and no route head routine.
protocol_domain internet6_domain = {
    .family = AF_INET6_STACK,
    .name = "internet6",
    .protocols = ipv6_protocols,
    .protocols_end = ipv6_protocols + ipv6_protocol_count,
    .route_key_offset_bits = 64,
    .max_route_key_length = 28,
    .interface_attach = ipv6_domain_interface_attach,
    .interface_detach = ipv6_domain_interface_detach,
};

}  // namespace Kstn::System::Net
