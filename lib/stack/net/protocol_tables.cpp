// The protocol tables of the two domains. Each entry's request table and
// routines are filled in by its protocol; entries whose protocol is not
// built yet carry only their type, number and flags, so that lookups work
// and socket creation on them fails cleanly (no attach request).
#include "lib/stack/net/protocol_switch.h"

#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/tcp/tcp_requests.h"
#include "lib/stack/tcp/tcp_subr.h"

namespace Kstn::System::Net {

namespace {

// One request table per entry; empty slots get the defaults at start-up.
user_request_table ipv4_udp_requests{};
user_request_table ipv4_raw_requests{};
user_request_table ipv4_icmp_requests{};
user_request_table ipv6_udp_requests{};
user_request_table ipv6_tcp_requests{};
user_request_table ipv6_icmp_requests{};

}  // namespace

user_request_table unsupported_user_requests{};

protocol_switch ipv4_protocols[ipv4_protocol_count] = {
    {SOCKET_NONE, &internet_domain, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ipv4_init, nullptr,
     ipv4_slow_timer, ipv4_drain, &unsupported_user_requests},
    {SOCKET_DATAGRAM, &internet_domain, 17, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &ipv4_udp_requests},
    {SOCKET_STREAM, &internet_domain, 6, PR_CONNREQUIRED | PR_IMPLOPCL | PR_WANTRCVD, tcp_input, nullptr,
     tcp_control_input, tcp_socket_options, nullptr, tcp_init, nullptr, tcp_slow_timer, tcp_drain_request_entry,
     &tcp_user_requests},
    {SOCKET_RAW, &internet_domain, 255, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, &ipv4_raw_requests},
    {SOCKET_RAW, &internet_domain, 1, PR_ATOMIC | PR_ADDR | PR_LASTHDR, icmpv4_input, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, &ipv4_icmp_requests},
};

protocol_switch ipv6_protocols[ipv6_protocol_count] = {
    {SOCKET_NONE, &internet6_domain, 41, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, &unsupported_user_requests},
    {SOCKET_DATAGRAM, &internet6_domain, 17, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &ipv6_udp_requests},
    // No implied open/close on the IPv6 TCP entry.
    {SOCKET_STREAM, &internet6_domain, 6, PR_CONNREQUIRED | PR_WANTRCVD, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, &ipv6_tcp_requests},
    {SOCKET_RAW, &internet6_domain, 255, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &unsupported_user_requests},
    {SOCKET_RAW, &internet6_domain, 58, PR_ATOMIC | PR_ADDR | PR_LASTHDR, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, &ipv6_icmp_requests},
    {SOCKET_RAW, &internet6_domain, 44, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, &unsupported_user_requests},
};

protocol_domain internet_domain = {
    AF_INET_STACK, "internet", nullptr, nullptr, nullptr, ipv4_protocols, ipv4_protocols + ipv4_protocol_count,
    nullptr, nullptr, 32, 16, nullptr, nullptr};

protocol_domain internet6_domain = {
    AF_INET6_STACK, "internet6", nullptr, nullptr, nullptr, ipv6_protocols, ipv6_protocols + ipv6_protocol_count,
    nullptr, nullptr, 64, 28, nullptr, nullptr};

}  // namespace Kstn::System::Net
