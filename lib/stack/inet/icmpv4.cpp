// ICMPv4 input, errors and reflection.
#include "lib/stack/inet/icmpv4.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

// Counters shared by input, error generation and reflection; each update goes through count() on
// the atomic fields.
icmpv4_statistics icmpstat;
const uint32_t mtu_plateaus[13] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1280, 1006, 508, 296, 68, 0};

namespace {

// Each reply kind has its own window, so echo requests do not use up the timestamp replies. Both
// records start with a window start of zero, which response_rate_check treats as no window yet.
response_rate_limit ping_limit{"icmp ping response", {0}, {0}};
response_rate_limit timestamp_limit{"icmp tstamp response", {0}, {0}};

// The packet begins with its IPv4 header, so the data pointer is read as one; that header must be
// contiguous in the first buffer.
ipv4_header* header_of(mbuf* m) { return reinterpret_cast<ipv4_header*>(m->data); }

// ICMP types 0, 8, 9, 10 and 13 to 18 count as informational here. icmpv4_error sends a
// non-redirect error about an ICMP packet only when the quoted type is in this set.
bool informational(int type) {
    switch (type) {
    case 0: case 8: case 9: case 10: case 13: case 14: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

// Destinations that echo and timestamp requests are not answered for:
// all-ones, tun0's broadcasts and multicast. The IP destination is what
// counts: in PPP mode no link-level broadcast mark ever exists.
bool broadcast_destination(mbuf* m, uint32_t destination) {
    // Link-level marks are checked first. A packet with neither mark still counts as broadcast
    // when its IP destination is all-ones, a group address, or a broadcast address of the
    // receiving interface (tun0 when none was recorded).
    if (m->flags & (M_BCAST | M_MCAST)) return true;
    if (destination == 0xffffffffu || ipv4_is_multicast(destination)) return true;
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    if (!ifp) ifp = tun0;
    return ipv4_broadcast_lookup(destination, ifp) != nullptr;
}

// Turns a received error into a control event for the protocol named in the quoted header. After
// the 8-byte ICMP header it needs a quoted IPv4 header of at least 20 bytes plus 8 bytes of its
// payload; for example, qhlen 24 needs icmplen of at least 40. Anything shorter is counted as bad
// length and dropped.
void deliver(mbuf_chain m, int hlen, int icmplen, int event) {
    const uint8_t* icp = m->data + hlen;
    if (icmplen < icmp_error_min_length) {
        count(icmpstat.bad_length);
        return;
    }
    auto* quoted = reinterpret_cast<ipv4_header*>(const_cast<uint8_t*>(icp) + 8);
    int qhlen = quoted->header_length();
    if (qhlen < 20 || icmplen < 8 + qhlen + 8) {
        count(icmpstat.bad_length);
        return;
    }
    // The transports read ports and sequence numbers from the quote: make
    // the whole quoted header and the 8 bytes after it contiguous.
    if (m->length < hlen + 8 + qhlen + 8) {
        // Pull-up may return a different first buffer, so the quote pointer is recomputed from the
        // new data below; a null result means the chain is gone.
        m.reset(mbuf_pull_up(m.release(), hlen + 8 + qhlen + 8));
        if (!m) {
            count(icmpstat.too_short);
            return;
        }
        quoted = reinterpret_cast<ipv4_header*>(m->data + hlen + 8);
    }
    // A quote addressed to a group is counted as bad code and not passed on.
    if (ipv4_is_multicast(quoted->destination)) {
        count(icmpstat.bad_code);
        return;
    }
    // The protocol map turns the quoted protocol number into an index into the switch. Entries
    // without control_input get no event.
    protocol_switch& p = ipv4_protocols[ipv4_protocol_map[quoted->protocol]];
    if (p.control_input) {
        socket_address_ipv4 dst = make_socket_address_ipv4(quoted->destination);
        p.control_input(event, as_socket_address(&dst), quoted);
    }
}

}  // namespace

// Uses fixed windows of hz ticks. The first call in a new window, or with no window yet, tries to
// claim it by compare-exchange; if it wins, it restarts the count at 1 and allows the reply. All
// other calls add one and allow while the sum stays under limit. With limit 200, the calls counted
// 1 to 199 pass and the 200th is refused. A thread that loses the exchange falls through and is
// counted in the window the winner opened.
int response_rate_check(response_rate_limit* r, int limit) {
    uint32_t now = stack_ticks();
    int64_t start = r->window_start.load(std::memory_order_relaxed);
    // Unsigned subtraction keeps the elapsed tick count correct across a wrap of the tick counter.
    if (start == 0 || now - static_cast<uint32_t>(start) >= static_cast<uint32_t>(hz)) {
        const int64_t fresh = rate_window_start(now);
        if (r->window_start.compare_exchange_strong(start, fresh, std::memory_order_relaxed)) {
            r->count.store(1, std::memory_order_relaxed);
            return 1;
        }
    }
    int c = r->count.fetch_add(1, std::memory_order_relaxed) + 1;
    return c < limit ? 1 : 0;
}

// Takes the millisecond clock modulo 86 400 000 (one day) and stores it in network order, ready to
// be copied into a timestamp reply.
uint32_t icmpv4_milliseconds_today() { return host_to_be32(static_cast<uint32_t>(stack_clock_ms() % 86400000u)); }

// Checks length and checksum and counts the type. It then either hands an error to the quoted
// protocol, feeds a redirect to the route table, or turns an echo or timestamp request into its
// reply in place and sends it back through icmpv4_reflect.
void icmpv4_input(mbuf* chain, const ip_delivery& packet) {
    mbuf_chain m(chain);
    int hlen = packet.header_length;
    int icmplen = packet.payload_length;
    if (icmplen < icmp_min_length) {
        count(icmpstat.too_short);
        return;
    }
    // Only the ICMP header and, for errors, the minimum quoted part must be contiguous; a shorter
    // message is pulled up whole, so icmplen 8 needs hlen + 8.
    int need = hlen + std::min(icmplen, icmp_error_min_length);
    if (m->length < need) {
        m.reset(mbuf_pull_up(m.release(), need));
        if (!m) {
            count(icmpstat.too_short);
            return;
        }
    }
    ipv4_header* ip = header_of(m.get());
    // The checksum covers the icmplen bytes that follow the IP header; a correct message sums to
    // zero.
    if (internet_checksum_mbuf(m.get(), hlen + icmplen, hlen) != 0) {
        count(icmpstat.bad_checksum);
        return;
    }
    auto* icp = reinterpret_cast<icmp_header*>(m->data + hlen);
    // Types above icmp_max_type would index past the 41-entry histograms, so they are dropped
    // before counting.
    if (icp->type > icmp_max_type) return;
    count(icmpstat.input_histogram[icp->type]);
    int code = icp->code;
    auto bad_code = [] { count(icmpstat.bad_code); };
    switch (icp->type) {
    case icmp_type::unreachable: {
        // Codes 2 and 3 become event 11, code 4 event 5, codes 9, 10 and 13 event 21, and every
        // other code up to 15 event 8. ipv4_control_error later maps 11 and 21 to connection
        // refused, 5 to message size and 8 to host unreachable.
        if (code > 15) return bad_code();
        int event = 8;
        if (code == 2 || code == 3) event = 11;
        else if (code == 4) event = 5;
        else if (code == 9 || code == 10 || code == 13) event = 21;
        deliver(std::move(m), hlen, icmplen, event);
        return;
    }
    case icmp_type::time_exceeded:
        if (code > 1) return bad_code();
        // Code 0 gives event 18 and code 1 gives event 19.
        deliver(std::move(m), hlen, icmplen, 18 + code);
        return;
    case icmp_type::parameter_problem:
        if (code > 1) return bad_code();
        deliver(std::move(m), hlen, icmplen, 20);
        return;
    case icmp_type::source_quench:
        if (code) return bad_code();
        deliver(std::move(m), hlen, icmplen, 4);
        return;
    case icmp_type::echo:
        // Requests to broadcast or group destinations are counted and dropped without a reply.
        if (broadcast_destination(m.get(), ip->destination)) {
            count(icmpstat.broadcast_echo);
            return;
        }
        // The type is rewritten before the rate check; a suppressed reply is dropped, so the
        // rewrite is never sent.
        icp->type = icmp_type::echo_reply;
        if (!response_rate_check(&ping_limit, icmp_reply_rate_limit)) {
            count(icmpstat.rate_limited);
            return;
        }
        break;
    case icmp_type::timestamp: {
        if (broadcast_destination(m.get(), ip->destination)) {
            count(icmpstat.broadcast_timestamp);
            return;
        }
        // A timestamp message carries three 32-bit times after the 8-byte header. The receive and
        // transmit fields at ICMP offsets 12 and 16 both get the current time, and the originate
        // field at offset 8 goes back as it came.
        if (icmplen < icmp_timestamp_length) {
            count(icmpstat.bad_length);
            return;
        }
        icp->type = icmp_type::timestamp_reply;
        uint32_t now = icmpv4_milliseconds_today();
        std::memcpy(m->data + hlen + 12, &now, 4);
        std::memcpy(m->data + hlen + 16, &now, 4);
        if (!response_rate_check(&timestamp_limit, icmp_reply_rate_limit)) {
            count(icmpstat.rate_limited);
            return;
        }
        break;
    }
    case icmp_type::redirect: {
        if (code > 3) return bad_code();
        if (icmplen < icmp_error_min_length) {
            count(icmpstat.bad_length);
            return;
        }
        // The quoted header begins right after the 8-byte ICMP header; its destination is the host
        // whose route the redirect is about.
        const auto* quoted = reinterpret_cast<const ipv4_header*>(m->data + hlen + 8);
        const int qhlen = quoted->header_length();
        if (qhlen < 20 || icmplen < 8 + qhlen + 8) {
            count(icmpstat.bad_length);
            return;
        }
        // The table decides whether the sender may move us (and counts
        // what it refuses); redirects change no transport's state.
        socket_address_ipv4 destination = make_socket_address_ipv4(quoted->destination);
        uint32_t new_gateway;  // network order
        // The new gateway is the second word of the ICMP header and stays in network order as
        // received.
        std::memcpy(&new_gateway, m->data + hlen + 4, 4);
        socket_address_ipv4 gateway = make_socket_address_ipv4(new_gateway);
        socket_address_ipv4 source = make_socket_address_ipv4(ip->source);
        // Asks for a host route through the new gateway. A nonzero result means the table refused
        // the change; the control broadcast below is sent in either case.
        if (route_redirect(as_socket_address(&destination), as_socket_address(&gateway), nullptr,
                           route_flag::gateway | route_flag::host, as_socket_address(&source)) != 0)
            count(icmpstat.redirects_ignored);
        protocol_control_broadcast(15, as_socket_address(&destination));
        return;
    }
    default:
        return;
    }
    // Back out in host order, as output takes it.
    ip->total_length = static_cast<uint16_t>(hlen + icmplen);
    count(icmpstat.replies);
    count(icmpstat.output_histogram[icp->type]);
    // Ownership passes to icmpv4_reflect, which either sends the chain or frees it.
    icmpv4_reflect(m.release());
}

// Builds an error about an offending packet and sends it back to that packet's source through
// icmpv4_reflect. Nothing is sent for a non-first fragment, a link broadcast or multicast, or a
// first buffer shorter than the header plus 8 bytes. Nothing is sent either for an ICMP packet
// whose quoted type is not informational, unless the error itself is a redirect.
void icmpv4_error(mbuf* offending, int type, int code, uint32_t gateway, int mtu) {
    mbuf_chain n(offending);
    if (type != icmp_type::redirect) count(icmpstat.errors);
    ipv4_header* oip = header_of(n.get());
    int oiphlen = oip->header_length();
    // Masking off the two flag bits leaves the fragment offset and the reserved bit. Any nonzero
    // remainder sends no error.
    if (load_be16(&oip->fragment) & ~(ipv4_fragment_field::more_fragments | ipv4_fragment_field::dont_fragment))
        return;
    if (n->flags & (M_BCAST | M_MCAST)) return;
    if (n->length < oiphlen + 8) return;
    if (oip->protocol == IPPROTO_ICMP_STACK && type != icmp_type::redirect && !informational(n->data[oiphlen])) {
        count(icmpstat.old_icmp);
        return;
    }
    int total = load_be16(&oip->total_length);
    int packet_length = mbuf_packet_header(n.get()).total_length;
    int quote = 8;
    // For TCP the whole TCP header, options included, is quoted. Its data-offset nibble at byte 12
    // gives the length: a value of 8 means 32 bytes, so with a 20-byte IP header quote becomes 32
    // and icmpelen 52 if the packet is that long.
    if (oip->protocol == IPPROTO_TCP_STACK) {
        if (n->length < oiphlen + 20) {
            if (n->next) {
                // The pull-up is capped at the packet length, and at least 13 bytes of TCP header
                // must then be present to read the data offset.
                n.reset(mbuf_pull_up(n.release(), std::min(oiphlen + 20, packet_length)));
                if (!n || n->length < oiphlen + 13) return;
                oip = header_of(n.get());
            }
        }
        if (n->length >= oiphlen + 13) {
            int thlen = (n->data[oiphlen + 12] >> 4) * 4;
            // A data offset below 5 words, or one larger than the IP total length allows, sends no
            // error.
            if (thlen < 20 || total < oiphlen + thlen) return;
            quote = std::max(thlen, std::min(8, total - oiphlen));
            if (n->length < oiphlen + quote) {
                n.reset(mbuf_pull_up(n.release(), oiphlen + quote));
                if (!n) return;
            }
            oip = header_of(n.get());
        }
    }
    // The quote never exceeds the received packet; below 20 bytes there is no whole IP header to
    // quote.
    int icmpelen = std::min(oiphlen + quote, packet_length);
    if (icmpelen < 20) return;
    // 28 bytes are set aside for the new 20-byte IP header and 8-byte ICMP header. A plain header
    // buffer is used when everything fits, otherwise a cluster.
    mbuf* m = (icmpelen + 28 < MBUF_HEADER_DATA) ? mbuf_get(MT_DATA, MBUF_PACKET_HEADER)
                                                 : mbuf_get_cluster(MT_DATA, MBUF_PACKET_HEADER);
    if (!m) return;
    int room = mbuf_area_size(m) - 28;
    icmpelen = std::min(icmpelen, room);
    int icmplen = 8 + icmpelen;
    // The ICMP part is placed at the end of the buffer with its length rounded up to 4, leaving
    // room in front for the IP header. For example, icmpelen 49 gives icmplen 57, and the data
    // starts 60 bytes before the end.
    m->data = mbuf_area_end(m) - ((icmplen + 3) & ~3);
    m->length = icmplen;
    auto* icp = reinterpret_cast<icmp_header*>(m->data);
    std::memset(icp, 0, 8);
    icp->type = static_cast<uint8_t>(type);
    if (type == icmp_type::redirect) {
        icp->u.gateway = gateway;
    } else if (type == icmp_type::parameter_problem) {
        // For a parameter problem the caller's code carries the pointer byte, and the code
        // actually sent is 0.
        icp->u.pointer = static_cast<uint8_t>(code);
        code = 0;
    } else if (type == icmp_type::unreachable && code == 4 && mtu) {
        store_be16(&icp->u.frag.mtu, static_cast<uint16_t>(mtu));
    }
    icp->code = static_cast<uint8_t>(code);
    // Types above icmp_max_type are still sent but not counted, since the histogram has 41 slots.
    if (type <= icmp_max_type) count(icmpstat.output_histogram[type]);
    mbuf_copy_data(n.get(), 0, icmpelen, m->data + 8);
    // The quote is the offending packet as received; the IP header in front
    // is made from its header (host order, as output takes it).
    m->data -= 20;
    m->length += 20;
    // Copying the offending header keeps its source and destination. icmpv4_reflect swaps them, so
    // the error goes to the offending packet's source, and the carried-over receiving interface
    // guides its choice of reply source.
    std::memcpy(m->data, oip, 20);
    ipv4_header* ip = header_of(m);
    mbuf_packet_header(m).total_length = m->length;
    mbuf_packet_header(m).receiving_interface = mbuf_packet_header(n.get()).receiving_interface;
    ip->total_length = static_cast<uint16_t>(m->length);
    ip->set_version_length(20);
    ip->protocol = IPPROTO_ICMP_STACK;
    ip->tos = 0;
    // The quote has already been copied out, so the offending chain is released before the reply
    // leaves.
    n.reset();
    icmpv4_reflect(m);
}

// Turns a packet around: it swaps the addresses, picks a source address, keeps only the options
// that are echoed back, recomputes the ICMP checksum and passes the packet to ipv4_output. The
// total length must be in host order on entry. m is consumed on every path.
void icmpv4_reflect(mbuf* m) {
    ipv4_header* ip = header_of(m);
    uint32_t src = be32_to_host(ip->source);
    if ((src & 0xe0000000u) == 0xe0000000u || (src >> 24) == 0) {
        count(icmpstat.bad_return_address);
        mbuf_free_chain(m);
        return;
    }
    uint32_t received_destination = ip->destination;
    ip->destination = ip->source;
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    uint32_t reply_source = 0;
    // The reply source is the request's own destination if it is one of ours. Otherwise it is the
    // interface address matching a broadcast destination, then the address on the route back, then
    // tun0's first address.
    if (ipv4_address_lookup(received_destination)) {
        reply_source = received_destination;
    } else if (ipv4_interface_address* b = ipv4_broadcast_lookup(received_destination, ifp)) {
        reply_source = interface_address_read(b->address.address);
    } else if (interface_address* ia = ipv4_route_to(ip->destination)) {
        reply_source = interface_address_read(as_ipv4(ia->address)->address);
    } else if (ipv4_interface_address* first = ipv4_interface_first_address(tun0)) {
        // No route table entry exists on a point-to-point tunnel: replies
        // leave through tun0 from its current address, as all output does.
        reply_source = interface_address_read(first->address.address);
    } else {
        count(icmpstat.no_route);
        mbuf_free_chain(m);
        return;
    }
    ip->source = reply_source;
    ip->ttl = ipv4_default_ttl;
    int hlen = ip->header_length();
    mbuf* options = nullptr;
    if (hlen > 20) {
        // ipv4_source_route supplies the reversed source route if the packet carried one.
        // Otherwise a zeroed 4-byte first-hop slot is made, the same layout ipv4_set_options
        // builds in front of its options.
        options = ipv4_source_route(m);
        if (!options && (options = mbuf_get(MT_DATA, 0))) {
            std::memset(options->data, 0, 4);
            options->length = 4;
        }
        if (options) {
            const uint8_t* cp = m->data + 20;
            // Walks the received options. End stops the walk, nop takes one byte, and every other
            // option needs a length byte of at least 2 that stays inside the header. A malformed
            // option ends the walk rather than dropping the reply.
            for (int k = 0; k < hlen - 20;) {
                uint8_t opt = cp[k];
                if (opt == ipv4_option::end) break;
                int olen = 1;
                if (opt != ipv4_option::nop) {
                    if (k + 1 >= hlen - 20) break;
                    olen = cp[k + 1];
                    if (olen < 2 || k + olen > hlen - 20) break;
                }
                // Only record-route, timestamp and security options are echoed, and only while the
                // 4-byte slot plus options stay within 44 bytes, the slot plus the 40-byte IP
                // options maximum.
                if ((opt == ipv4_option::record_route || opt == ipv4_option::timestamp ||
                     opt == ipv4_option::security) &&
                    options->length + olen <= 44) {
                    std::memcpy(options->data + options->length, cp + k, static_cast<size_t>(olen));
                    options->length += olen;
                }
                k += olen;
            }
            while ((options->length - 4) & 3) options->data[options->length++] = ipv4_option::end;
            // Padding uses end bytes up to a multiple of 4. A result holding only the slot carries
            // nothing, so no options buffer is passed to output.
            if (options->length == 4) {
                mbuf_free_chain(options);
                options = nullptr;
            }
        }
        // Strip the options from the packet.
        int olen = hlen - 20;
        // The 20-byte base header moves forward over the options and the packet shrinks by their
        // length; for example, hlen 28 drops 8 bytes. total_length is in host order here, so plain
        // subtraction works.
        ip->total_length = static_cast<uint16_t>(ip->total_length - olen);
        std::memmove(m->data + olen, m->data, 20);
        m->data += olen;
        m->length -= olen;
        mbuf_packet_header(m).total_length -= olen;
        ip = header_of(m);
        ip->set_version_length(20);
        hlen = 20;
    }
    // Tags whose id lacks bit 0x800 are deleted; next is read first because the current tag is
    // deleted.
    for (packet_tag* t = mbuf_packet_header(m).tags; t;) {
        packet_tag* next = t->next;
        if (!(t->id & 0x800)) packet_tag_delete(m, t);
        t = next;
    }
    m->flags &= ~uint32_t{M_BCAST | M_MCAST};
    auto* icp = reinterpret_cast<icmp_header*>(m->data + hlen);
    icp->checksum = 0;
    // The checksum field is zeroed first so its old value does not enter the sum, which covers
    // from hlen to total_length.
    icp->checksum = internet_checksum_mbuf(m, ip->total_length, hlen);
    mbuf_packet_header(m).receiving_interface = nullptr;
    // The reply leaves with no receiving interface and a cleared fragment field, flags included.
    ip->fragment = 0;
    ipv4_output(m, options, nullptr, 0, nullptr, nullptr);
    // The options buffer stays owned here and is freed after output.
    if (options) mbuf_free_chain(options);
}

}  // namespace Kstn::System::Net
