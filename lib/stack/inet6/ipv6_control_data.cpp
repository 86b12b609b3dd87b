// The receive control data of IPv6 sockets: time stamp, packet information,
// hop limit, traffic class and the extension headers the packet came with.
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Extension headers larger than this are not handed up (the control
// message would not fit its buffer).
constexpr int largest_header_message = 2036;

}  // namespace

// Builds the receive control messages for one packet and chains them at *slot in the order time
// stamp, packet information, hop limit, traffic class, hop-by-hop options, then destination
// options and routing headers as they occur. Bits in ignored are masked out of the socket block's
// flags first. The time stamp is built before the header is read, so a packet whose first 40 bytes
// cannot be copied, or whose version is not 6, gets only that message.
void ipv6_save_control(inpcb* block, mbuf* m, mbuf** slot, uint32_t ignored) {
    // Each message is stored at *slot and slot then moves to that message's next field, so the
    // messages chain in creation order. A null message (none wanted, or none could be made) is
    // skipped and leaves the chain as it was.
    auto append = [&slot](mbuf* message) {
        if (!message) return;
        *slot = message;
        slot = &message->next;
    };
    const uint32_t flags = block->flags & ~ignored;
    const int options = block->so ? block->so->options.load() : 0;
    append(control_message_time_stamp(options & socket_option::timestamp));
    ipv6_header ip;
    if (mbuf_copy_data(m, 0, IPV6_HEADER_LENGTH, &ip) != 0 || ip.version() != 6) return;
    // IN6P_RFC2292 selects the older option numbers for every message except the traffic class,
    // which has only one number.
    const bool old_numbers = (flags & IN6P_RFC2292) != 0;
    if (flags & IN6P_PKTINFO) {
        ipv6_packet_info info{};
        // The destination is handed up without the zone the stack embeds in it; the interface
        // index is zero when the packet has no receiving interface.
        info.address = ipv6_without_scope(ip.destination);
        net_interface* ifp = mbuf_packet_header(m).receiving_interface;
        info.interface_index = ifp ? static_cast<uint32_t>(ifp->index) : 0;
        append(control_message_create(&info, sizeof info, old_numbers ? IPV6_2292PKTINFO_OPT : IPV6_PKTINFO_OPT,
                                      IPPROTO_IPV6_LEVEL));
    }
    if (flags & IN6P_HOPLIMIT) {
        const int hop_limit = ip.hop_limit;
        append(control_message_create(&hop_limit, sizeof hop_limit,
                                      old_numbers ? IPV6_2292HOPLIMIT_OPT : IPV6_HOPLIMIT_OPT, IPPROTO_IPV6_LEVEL));
    }
    if (flags & IN6P_TCLASS) {
        const int traffic_class = ip.traffic_class();
        append(control_message_create(&traffic_class, sizeof traffic_class, IPV6_TCLASS_OPT, IPPROTO_IPV6_LEVEL));
    }
    // Extension headers are handed up only where they lie in the first
    // buffer, as input left them.
    auto header_at = [m](int offset, int type, int* length) -> const uint8_t* {
        // Needs the next-header and length bytes inside the first buffer, then the whole header;
        // null means the header runs past m->length.
        if (offset + 2 > m->length) return nullptr;
        *length = ipv6_extension_length(type, m->data[offset + 1]);
        return offset + *length <= m->length ? m->data + offset : nullptr;
    };
    if ((flags & IN6P_HOPOPTS) && ip.next_header == ipv6_nh::hop_by_hop) {
        int length = 0;
        const uint8_t* h = header_at(IPV6_HEADER_LENGTH, ipv6_nh::hop_by_hop, &length);
        if (h && length <= largest_header_message)
            append(control_message_create(h, length, old_numbers ? IPV6_2292HOPOPTS_OPT : IPV6_HOPOPTS_OPT,
                                          IPPROTO_IPV6_LEVEL));
    }
    // Nothing below is needed unless destination options or routing headers are wanted.
    if (!(flags & (IN6P_DSTOPTS | IN6P_RTHDR))) return;
    int next = ip.next_header;
    int offset = IPV6_HEADER_LENGTH;
    // Steps through hop-by-hop, routing, authentication and destination headers from the fixed
    // header, but appends only destination and routing headers. The walk stops at the first other
    // header type or at the first header not wholly inside the first buffer.
    while (next == ipv6_nh::hop_by_hop || next == ipv6_nh::routing || next == ipv6_nh::auth ||
           next == ipv6_nh::destination) {
        int length = 0;
        const uint8_t* h = header_at(offset, next, &length);
        if (!h) return;
        // A header over the size limit is not handed up, but the walk still steps over it.
        if (length <= largest_header_message) {
            if (next == ipv6_nh::destination && (flags & IN6P_DSTOPTS))
                append(control_message_create(h, length, old_numbers ? IPV6_2292DSTOPTS_OPT : IPV6_DSTOPTS_OPT,
                                              IPPROTO_IPV6_LEVEL));
            else if (next == ipv6_nh::routing && (flags & IN6P_RTHDR))
                append(control_message_create(h, length, old_numbers ? IPV6_2292RTHDR_OPT : IPV6_RTHDR_OPT,
                                              IPPROTO_IPV6_LEVEL));
        }
        // Each of these header types starts with its next-header byte.
        next = h[0];
        offset += length;
    }
}

}  // namespace Kstn::System::Net
