// IPv4 input: header checks, options, the is-it-ours decision, reassembly
// and delivery to the transport by protocol number. Every drop frees the
// chain and counts; only option errors answer with ICMP.
#include <cstring>
#include <mutex>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/port_randomization.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"

namespace Kstn::System::Net {

// Per-counter IPv4 input statistics, bumped with count() at each outcome of ipv4_input and at
// option errors.
ipv4_statistics ipstat;
// Protocol number to index in ipv4_protocols, filled once by ipv4_init; a number with no entry of
// its own points at the raw entry (protocol 255, SOCKET_RAW), or at index 0 when there is none.
uint8_t ipv4_protocol_map[256];

void ipv4_reassembly_init();
void inpcb_register_socket_ops();
void ipv4_output_init();

namespace {

// Handed to protocol_queue_register with ipv4_input as its handler.
packet_queue ipv4_input_queue;

ipv4_header* header_of(mbuf* m) { return reinterpret_cast<ipv4_header*>(m->data); }

}  // namespace

// Runs its body once however often it is called. The queue is registered last, after the map,
// reassembly and the other parts input relies on are set up.
void ipv4_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ipv4_address_init();
        int raw = -1;
        // The loop does not stop at a match, so the last raw entry in the table wins.
        for (int k = 0; k < ipv4_protocol_count; ++k)
            if (ipv4_protocols[k].protocol == 255 && ipv4_protocols[k].type == SOCKET_RAW) raw = k;
        std::memset(ipv4_protocol_map, raw < 0 ? 0 : raw, sizeof ipv4_protocol_map);
        for (int k = 0; k < ipv4_protocol_count; ++k) {
            int p = ipv4_protocols[k].protocol;
            // Protocols 0 and 255 keep the raw default; a later entry with the same number
            // overwrites an earlier one, e.g. an entry at index 3 for protocol 6 makes map[6] = 3.
            if (p != 0 && p != 255 && p < 256) ipv4_protocol_map[p] = static_cast<uint8_t>(k);
        }
        ipv4_reassembly_init();
        inpcb_register_socket_ops();
        inpcb_start_port_randomization();
        ipv4_output_init();
        packet_queue_init(&ipv4_input_queue, ipv4_input_queue_limit);
        // Without its queue every IPv4 packet would be dropped.
        if (int error = protocol_queue_register(PROTOCOL_QUEUE_IPV4, ipv4_input, &ipv4_input_queue))
            protocol_init_failed(error);
    });
}

// Returns the interface address of the route toward the address; the route reference is released
// before returning, so the caller holds no route.
interface_address* ipv4_route_to(uint32_t address) {
    socket_address_ipv4 key = make_socket_address_ipv4(address);
    rtentry* rt = route_lookup(as_socket_address(&key), 0, 0);
    if (!rt) return nullptr;
    interface_address* ia = rt->address;
    route_release(rt);
    return ia;
}

// Always answers null.
mbuf* ipv4_source_route(mbuf*) { return nullptr; }

void ipv4_input(mbuf* packet) {
    // Freed on every way out unless handed on.
    mbuf_chain chain(packet);
    count(ipstat.total);
    // A chain without a packet header, or shorter than the 20-byte fixed header, is dropped.
    if (!(chain->flags & MBUF_PACKET_HEADER) || mbuf_packet_header(chain.get()).total_length < 20) {
        count(ipstat.too_short);
        return;
    }
    // The fixed header must sit in the first mbuf; the pull-up takes the chain and a null result
    // leaves nothing to free.
    if (chain->length < 20) {
        chain.reset(mbuf_pull_up(chain.release(), 20));
        if (!chain) {
            count(ipstat.too_small);
            return;
        }
    }
    // Points into the first mbuf's data, so it is taken again after each step that may rebuild the
    // chain.
    ipv4_header* ip = header_of(chain.get());
    if (ip->version() != 4) {
        count(ipstat.bad_version);
        return;
    }
    int hlen = ip->header_length();
    if (hlen < 20) {
        count(ipstat.bad_header_length);
        return;
    }
    // Options spilling past the first mbuf are pulled up only when the packet holds hlen bytes; if
    // it does not, the length test below drops it.
    if (hlen > chain->length) {
        if (hlen <= mbuf_packet_header(chain.get()).total_length) chain.reset(mbuf_pull_up(chain.release(), hlen));
        if (!chain || hlen > chain->length) {
            count(ipstat.bad_header_length);
            return;
        }
        ip = header_of(chain.get());
    }
    net_interface* ifp = mbuf_packet_header(chain.get()).receiving_interface;
    // Loopback-net source or destination addresses are accepted only from a loopback interface; a
    // packet with no receiving interface counts as not from loopback.
    bool loopback = ifp && (ifp->flags & IFF_LOOPBACK_STACK);
    if (!loopback && (ipv4_is_loopback_net(ip->source) || ipv4_is_loopback_net(ip->destination))) {
        count(ipstat.bad_address);
        return;
    }
    uint32_t cf = mbuf_packet_header(chain.get()).checksum_flags;
    bool valid;
    // When the driver has already checked the header, its verdict is used; otherwise a sum of 0
    // over the header means valid.
    if (cf & CSUM_IP_CHECKED) {
        valid = (cf & CSUM_IP_VALID) != 0;
    } else {
        valid = (hlen == 20 ? ipv4_header_checksum(ip) : internet_checksum_mbuf(chain.get(), hlen, 0)) == 0;
    }
    if (!valid) {
        count(ipstat.bad_checksum);
        return;
    }
    int total = load_be16(&ip->total_length);
    if (total < hlen) {
        count(ipstat.bad_length);
        return;
    }
    // The link may deliver fewer bytes than the header claims (dropped) or more (trimmed to the
    // header's length).
    int packet_length = mbuf_packet_header(chain.get()).total_length;
    if (packet_length < total) {
        count(ipstat.too_short);
        return;
    }
    if (packet_length > total) {
        if (chain->length == packet_length) {
            chain->length = total;
            mbuf_packet_header(chain.get()).total_length = total;
        } else {
            // Passes the negative difference, e.g. 1400 - 1500 = -100.
            mbuf_trim(chain.get(), total - packet_length);
        }
    }
    // On an option error the options step answers and takes the chain.
    if (hlen > 20 && ipv4_process_options(chain.get())) {
        chain.release();
        return;
    }
    ip = header_of(chain.get());

    bool link_cast = (chain->flags & (M_BCAST | M_MCAST)) != 0;
    ipv4_interface_address* matched = nullptr;
    bool ours = false;
    // With no IPv4 address installed every link-unicast packet is taken; otherwise any installed
    // address (on any interface), then the receiving interface's broadcasts, then all-ones or
    // zero. Anything else is dropped, since this host never forwards.
    if (!ipv4_any_address() && !link_cast) {
        ours = true;
    } else if ((matched = ipv4_address_lookup(ip->destination))) {
        ours = true;
    } else if ((matched = ipv4_broadcast_lookup(ip->destination, ifp))) {
        ours = true;
    } else if (ip->destination == 0xffffffffu || ip->destination == 0) {
        ours = true;
    }
    if (!ours) {
        count(ipstat.cannot_forward);
        return;
    }
    // Per-address counters are kept only for a matched record; bytes are counted per fragment,
    // before reassembly.
    if (matched) {
        matched->ia.packets_in.fetch_add(1, std::memory_order_relaxed);
        matched->ia.bytes_in.fetch_add(static_cast<uint64_t>(total), std::memory_order_relaxed);
    }
    // Any fragment, first or later, goes to reassembly; null means it is held or dropped, and a
    // completed datagram's header, length and total are read again.
    if (load_be16(&ip->fragment) & (ipv4_fragment_field::more_fragments | ipv4_fragment_field::offset_mask)) {
        chain.reset(ipv4_reassemble(chain.release()));
        if (!chain) return;
        ip = header_of(chain.get());
        hlen = ip->header_length();
        total = load_be16(&ip->total_length);
    }
    // Counted before the protocol check, so an unknown protocol is counted both here and as
    // unknown.
    count(ipstat.delivered);
    protocol_switch& p = ipv4_protocols[ipv4_protocol_map[ip->protocol]];
    if (!p.input) {
        count(ipstat.unknown_protocol);
        return;
    }
    // The payload length excludes the header, e.g. total 60, hlen 24 gives 36.
    p.input(chain.release(), ipv4_delivery(*ip, hlen, total - hlen));
}

// Walks the options after the fixed header, rewriting record-route and timestamp options in place.
// Returns 1 when it has consumed the chain (an ICMP error through fail, or a free), else 0. For
// parameter problems the code is the header offset of the faulty byte: at+1 the option's length,
// at+2 its pointer.
int ipv4_process_options(mbuf* chain) {
    ipv4_header* ip = header_of(chain);
    uint8_t* base = chain->data;
    uint8_t* cp = base + 20;
    int left = ip->header_length() - 20;
    net_interface* ifp = mbuf_packet_header(chain).receiving_interface;
    int type = icmp_type::parameter_problem, code = 0;
    auto fail = [&](int t, int c) {
        type = t;
        code = c;
        count(ipstat.bad_options);
        icmpv4_error(chain, type, code, 0, 0);
        return 1;
    };
    // The loop step advances by each option's length; end stops the walk and nop is one byte.
    for (int length; left > 0; left -= length, cp += length) {
        uint8_t opt = cp[0];
        if (opt == ipv4_option::end) break;
        if (opt == ipv4_option::nop) {
            length = 1;
            continue;
        }
        int at = static_cast<int>(cp - base);
        if (left < 2) return fail(icmp_type::parameter_problem, at + 1);
        length = cp[1];
        // Length must cover its type and length bytes and fit in what is left, e.g. 6 bytes left
        // with length 8 fails.
        if (length < 2 || length > left) return fail(icmp_type::parameter_problem, at + 1);
        switch (opt) {
        case ipv4_option::loose_source_route:
        // A source-routed packet is never delivered: a pointer past the last slot answers
        // unreachable code 5, and otherwise addresses remain to visit and it is dropped.
        case ipv4_option::strict_source_route: {
            if (length < 3) return fail(icmp_type::parameter_problem, at + 1);
            int off = cp[2];
            if (off < 4) return fail(icmp_type::parameter_problem, at + 2);
            socket_address_ipv4 dst = make_socket_address_ipv4(ip->destination);
            if (!find_interface_address(as_socket_address(&dst))) return fail(icmp_type::unreachable, 5);
            if (off - 1 > length - 4) return fail(icmp_type::unreachable, 5);
            // Addresses still to visit: this host never forwards.
            count(ipstat.cannot_forward);
            mbuf_free_chain(chain);
            return 1;
        }
        // A full option (pointer past the last slot) is left alone. For length 11 and pointer 4,
        // the address goes to option bytes 3..6 with pointer 8, then 7..10 with pointer 12; after
        // that it is full.
        case ipv4_option::record_route: {
            if (length < 3) return fail(icmp_type::parameter_problem, at + 2);
            int off = cp[2];
            if (off < 4) return fail(icmp_type::parameter_problem, at + 2);
            if (off - 1 > length - 4) break;
            socket_address_ipv4 dst = make_socket_address_ipv4(ip->destination);
            interface_address* ia = find_interface_address(as_socket_address(&dst));
            if (!ia) ia = ipv4_route_to(ip->destination);
            if (!ia) return fail(icmp_type::unreachable, 1);
            const uint32_t recorded = interface_address_read(as_ipv4(ia->address)->address);
            std::memcpy(cp + off - 1, &recorded, 4);
            cp[2] = static_cast<uint8_t>(off + 4);
            break;
        }
        case ipv4_option::timestamp: {
            if (length < 4 || length > 40) return fail(icmp_type::parameter_problem, at + 1);
            int off = cp[2];
            if (off < 5) return fail(icmp_type::parameter_problem, at + 1);
            // No room for an entry: the overflow count in the high nibble of byte 3 goes up, and
            // wrapping from 15 to 0 is a parameter problem.
            if (off > length - 4) {
                int overflow = ((cp[3] >> 4) + 1) & 0xf;
                cp[3] = static_cast<uint8_t>((cp[3] & 0x0f) | (overflow << 4));
                if (overflow == 0) return fail(icmp_type::parameter_problem, at + 2);
                break;
            }
            int room = length - (off - 1);
            switch (cp[3] & 0x0f) {
            case 0:
                break;
            case 1: {
                if (room < 8) return fail(icmp_type::parameter_problem, at + 2);
                socket_address_ipv4 dst = make_socket_address_ipv4(ip->destination);
                interface_address* ia = ifp ? find_address_on_interface(as_socket_address(&dst), ifp) : nullptr;
                // Continue skips to the next option without stamping, since the loop step still
                // advances.
                if (!ia) continue;
                const uint32_t stamped = interface_address_read(as_ipv4(ia->address)->address);
                std::memcpy(cp + off - 1, &stamped, 4);
                off += 4;
                break;
            }
            case 3: {
                if (room < 8) return fail(icmp_type::parameter_problem, at + 2);
                uint32_t a;
                std::memcpy(&a, cp + off - 1, 4);
                if (!ipv4_is_local_address(a)) continue;
                off += 4;
                break;
            }
            default:
                return fail(icmp_type::parameter_problem, at + 3);
            }
            // The time goes after any address, e.g. flag 1 with pointer 5: address at option byte
            // 4, time at byte 8, pointer 13.
            uint32_t now = icmpv4_milliseconds_today();
            std::memcpy(cp + off - 1, &now, 4);
            cp[2] = static_cast<uint8_t>(off + 4);
            break;
        }
        // Unknown options are passed over.
        default:
            break;
        }
    }
    return 0;
}

}  // namespace Kstn::System::Net
