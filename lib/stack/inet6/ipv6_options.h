// IPv6 packet options (sticky ones set with socket options, per-send ones
// from control data), the IPv6-level socket options and the checksum-offset
// option of raw IPv6 sockets.
//
// No extension header can be set on this stack: hop-by-hop and destination
// options need a privilege no caller has, next hops need one too, and the
// only routing header the options accept, type 0, is deprecated (RFC 5095)
// and refused. So a record never holds a header and output never inserts
// one; the header options read back as empty.
//
// Everything here runs under the control block's lock.
#pragma once

#include <cstdint>

#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

struct mbuf;
struct socket;
struct socket_option_request;
struct inpcb;

// Option numbers of level 41.
enum ipv6_option_name : int {
    IPV6_UNICAST_HOPS_OPT = 4,
    IPV6_PORTRANGE_OPT = 14,
    IPV6_2292PKTINFO_OPT = 19,
    IPV6_2292HOPLIMIT_OPT = 20,
    IPV6_2292NEXTHOP_OPT = 21,
    IPV6_2292HOPOPTS_OPT = 22,
    IPV6_2292DSTOPTS_OPT = 23,
    IPV6_2292RTHDR_OPT = 24,
    IPV6_2292PKTOPTIONS_OPT = 25,
    IPV6_CHECKSUM_OPT = 26,
    IPV6_V6ONLY_OPT = 27,
    IPV6_FAITH_OPT = 29,
    IPV6_RTHDRDSTOPTS_OPT = 35,
    IPV6_RECVPKTINFO_OPT = 36,
    IPV6_RECVHOPLIMIT_OPT = 37,
    IPV6_RECVRTHDR_OPT = 38,
    IPV6_RECVHOPOPTS_OPT = 39,
    IPV6_RECVDSTOPTS_OPT = 40,
    IPV6_RECVRTHDRDSTOPTS_OPT = 41,
    IPV6_USE_MIN_MTU_OPT = 42,
    IPV6_RECVPATHMTU_OPT = 43,
    IPV6_PATHMTU_OPT = 44,
    IPV6_PKTINFO_OPT = 46,
    IPV6_HOPLIMIT_OPT = 47,
    IPV6_NEXTHOP_OPT = 48,
    IPV6_HOPOPTS_OPT = 49,
    IPV6_DSTOPTS_OPT = 50,
    IPV6_RTHDR_OPT = 51,
    IPV6_RECVTCLASS_OPT = 57,
    IPV6_AUTOFLOWLABEL_OPT = 59,
    IPV6_TCLASS_OPT = 61,
    IPV6_DONTFRAG_OPT = 62,
    IPV6_PREFER_TEMPADDR_OPT = 63,
};

inline constexpr int IPPROTO_IPV6_LEVEL = 41;
inline constexpr int IPPROTO_ICMPV6_LEVEL = 58;
inline constexpr uint32_t IPV6_OPTIONS_DONT_FRAGMENT = 4;

struct ipv6_packet_info {
    ipv6_address address;
    uint32_t interface_index;
};
static_assert(sizeof(ipv6_packet_info) == 20);

struct ipv6_packet_options {
    int32_t hop_limit = -1;
    bool has_packet_info = false;
    ipv6_packet_info packet_info{};
    int32_t traffic_class = -1;
    int32_t minimum_mtu = -1;  // -1 multicast only, 0 never, 1 always
    int32_t prefer_temporary = -1;
    uint32_t flags = 0;
};

void ipv6_clear_packet_options(ipv6_packet_options* options, int option);
int ipv6_copy_packet_options(ipv6_packet_options* to, const ipv6_packet_options* from);
// A new sticky record that copies from (or a fresh one); null when memory
// runs out.
ipv6_packet_options* ipv6_new_packet_options(const ipv6_packet_options* from = nullptr);
void ipv6_free_packet_options(ipv6_packet_options* options);

int ipv6_set_packet_option(int option, const void* value, int length, ipv6_packet_options* options,
                           bool privileged, bool sticky, bool from_control, int protocol);
int ipv6_set_sticky_option(int option, const void* value, int length, ipv6_packet_options** slot,
                           bool privileged, int protocol);
int ipv6_get_sticky_option(const ipv6_packet_options* options, int option, socket_option_request* request);
int ipv6_packet_options_from_control(mbuf* control, ipv6_packet_options* options,
                                     const ipv6_packet_options* sticky, bool privileged, int protocol);
int ipv6_replace_sticky_options(ipv6_packet_options** slot, mbuf* buffer, socket* so);

// The control-output entry of IPv6 sockets (TCP passes level 41 here).
int ipv6_socket_options(socket* so, socket_option_request* request);
// Checksum offset of raw IPv6 sockets (option 26).
int ipv6_raw_checksum_option(socket* so, socket_option_request* request);

}  // namespace Kstn::System::Net
