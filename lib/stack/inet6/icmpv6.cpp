// ICMPv6 input, errors and reflection.
#include "lib/stack/inet6/icmpv6.h"

#include <algorithm>
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

icmpv6_statistics icmp6stat;

namespace {

// One window of at most icmpv6_error_rate_limit errors a second, shared by
// every thread that sends errors (atomic).
response_rate_limit error_limit{"icmpv6 error", {0}, {0}};

// Assumes the IPv6 header sits at the start of the first buffer; callers check this with
// ipv6_header_check first.
ipv6_header* header_of(mbuf* m) { return reinterpret_cast<ipv6_header*>(m->data); }

// Counts the drop and then frees the whole chain.
void drop(mbuf* m, ipv6_counter& counter) {
    count6(counter);
    mbuf_free_chain(m);
}

ipv6_interface_data* data_of_packet(mbuf* m) {
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    return ifp ? ipv6_data_of(ifp) : nullptr;
}

// The global per-type counter is always bumped. The per-interface counters are bumped only when
// the receiving interface has IPv6 data, and types below 128 also count there as errors.
void count_received(mbuf* m, int type) {
    count6(icmp6stat.received[type]);
    ipv6_interface_data* d = data_of_packet(m);
    if (!d) return;
    count6(d->icmp.in_messages);
    if (type < 128) count6(d->icmp.in_errors);
    switch (type) {
    case icmpv6_type::unreachable: count6(d->icmp.in_unreachable); break;
    case icmpv6_type::packet_too_big: count6(d->icmp.in_packet_too_big); break;
    case icmpv6_type::time_exceeded: count6(d->icmp.in_time_exceeded); break;
    case icmpv6_type::parameter_problem: count6(d->icmp.in_parameter_problem); break;
    case icmpv6_type::echo_request: count6(d->icmp.in_echo); break;
    case icmpv6_type::echo_reply: count6(d->icmp.in_echo_reply); break;
    case 133: count6(d->icmp.in_router_solicit); break;
    case 134: count6(d->icmp.in_router_advert); break;
    case 135: count6(d->icmp.in_neighbor_solicit); break;
    case 136: count6(d->icmp.in_neighbor_advert); break;
    case icmpv6_type::redirect: count6(d->icmp.in_redirect); break;
    case 130: count6(d->icmp.in_mld_query); break;
    case 131: count6(d->icmp.in_mld_report); break;
    case 132: count6(d->icmp.in_mld_done); break;
    default: break;
    }
}

// Control command of a received error, or -1 for a bad code.
int command_of(int type, int code) {
    switch (type) {
    case icmpv6_type::unreachable: {
        // Unreachable codes 0 to 4 map to commands by position; any other code returns -1 and the
        // message is dropped as a bad code.
        static const int commands[5] = {8, 10, 20, 6, 11};
        return code >= 0 && code < 5 ? commands[code] : -1;
    }
    case icmpv6_type::packet_too_big:
        return 5;
    case icmpv6_type::time_exceeded:
        return code == 0 ? 18 : code == 1 ? 19 : -1;
    case icmpv6_type::parameter_problem:
        return code == 0 ? 20 : code == 1 ? 10 : code == 2 ? 20 : -1;
    default:
        // icmpv6_input only asks about types below 128, so an unlisted error type still gets
        // command 22 rather than being dropped.
        return 22;  // other error types (below 128)
    }
}

void echo_reply(mbuf* m, int offset) {
    // A request with an unspecified source is freed without bumping any counter.
    if (ipv6_is_unspecified(header_of(m)->source)) {
        // Nowhere to answer (and no source to answer from).
        mbuf_free_chain(m);
        return;
    }
    // The request becomes the reply in place: nothing else holds it.
    auto* icmp = reinterpret_cast<icmpv6_header*>(m->data + offset);
    icmp->type = icmpv6_type::echo_reply;
    icmp->code = 0;
    count6(icmp6stat.reflected);
    count6(icmp6stat.sent[icmpv6_type::echo_reply]);
    icmpv6_reflect(m, offset);
}

}  // namespace

// Returns ipv6_nh::done on every path. Echo requests are answered in place, other informational
// types are counted and freed, and errors go to icmpv6_notify_error.
int icmpv6_input(mbuf** mp, int* offp, int) {
    int offset = *offp;
    if (!ipv6_header_check(mp, offset + 8)) return ipv6_nh::done;
    mbuf* m = *mp;
    // The message runs to the end of the packet: a total of 72 with an offset of 40 gives 32
    // bytes.
    int length = mbuf_packet_header(m).total_length - offset;
    if (length < 8) {
        drop(m, icmp6stat.too_short);
        return ipv6_nh::done;
    }
    // A checksum over an intact message, including its stored checksum, comes out 0.
    if (ipv6_upper_checksum(m, ipv6_nh::icmpv6, offset, length) != 0) {
        drop(m, icmp6stat.bad_checksum);
        return ipv6_nh::done;
    }
    const auto* icmp = reinterpret_cast<const icmpv6_header*>(m->data + offset);
    int type = icmp->type;
    int code = icmp->code;
    count_received(m, type);
    if (type == icmpv6_type::echo_request) {
        if (code != 0) {
            drop(m, icmp6stat.bad_code);
            return ipv6_nh::done;
        }
        echo_reply(m, offset);
        return ipv6_nh::done;
    }
    // All other informational types, echo replies among them, are freed here. A nonzero echo-reply
    // code only bumps bad_code.
    if (type >= 128) {
        if (type == icmpv6_type::echo_reply && code != 0) count6(icmp6stat.bad_code);
        mbuf_free_chain(m);
        return ipv6_nh::done;
    }
    int command = command_of(type, code);
    if (command < 0) {
        drop(m, icmp6stat.bad_code);
        return ipv6_nh::done;
    }
    // A 0 result means the quote was handed to the protocol, and the chain is freed here. On -1
    // the chain is not freed here.
    if (icmpv6_notify_error(&m, offset, length, command) == 0) mbuf_free_chain(m);
    return ipv6_nh::done;
}

// Needs the ICMPv6 header and the whole quoted IPv6 header, so length must be at least 8 plus
// IPV6_HEADER_LENGTH. Returns -1 after a drop or a failed header check, and 0 once the protocol's
// control_input has been given the chance to run.
int icmpv6_notify_error(mbuf** mp, int offset, int length, int command) {
    if (length < 8 + IPV6_HEADER_LENGTH) {
        drop(*mp, icmp6stat.too_short);
        return -1;
    }
    if (!ipv6_header_check(mp, offset + 8 + IPV6_HEADER_LENGTH)) return -1;
    mbuf* m = *mp;
    const auto* icmp = reinterpret_cast<const icmpv6_header*>(m->data + offset);
    const auto* quoted = reinterpret_cast<const ipv6_header*>(m->data + offset + 8);
    int quoted_offset = offset + 8 + IPV6_HEADER_LENGTH;
    int next = quoted->next_header;
    ipv6_address final_destination = quoted->destination;
    // Walk the quoted extension headers to the upper layer; each must lie
    // in the first buffer.
    for (;;) {
        if (next == ipv6_nh::hop_by_hop || next == ipv6_nh::destination || next == ipv6_nh::auth ||
            next == ipv6_nh::routing) {
            // Two checks are made: first the next-header and length bytes, then the whole header,
            // whose size ipv6_extension_length derives from h[1]. m and h are reloaded after each
            // check because the check may change the chain.
            if (!ipv6_header_check(mp, quoted_offset + 2)) return -1;
            m = *mp;
            const uint8_t* h = m->data + quoted_offset;
            int header_length = ipv6_extension_length(next, h[1]);
            if (!ipv6_header_check(mp, quoted_offset + header_length)) return -1;
            m = *mp;
            h = m->data + quoted_offset;
            // A type-0 routing header with segments left names the final
            // destination last; such headers are still walked in quotes.
            if (next == ipv6_nh::routing && h[2] == 0 && h[3] != 0 && h[1] != 0 && (h[1] & 1) == 0) {
                int addresses = h[1] / 2;
                std::memcpy(final_destination.bytes, h + 8 + 16 * (addresses - 1), 16);
            }
            next = h[0];
            quoted_offset += header_length;
            continue;
        }
        if (next == ipv6_nh::fragment) {
            if (!ipv6_header_check(mp, quoted_offset + 8)) return -1;
            m = *mp;
            const auto* f = reinterpret_cast<const ipv6_fragment_header*>(m->data + quoted_offset);
            // next keeps the fragment header's number, so the dispatch below goes to that
            // protocol-switch entry.
            if (f->offset_bytes() != 0) break;  // no upper-layer header in this piece
            next = f->next_header;
            quoted_offset += 8;
            continue;
        }
        break;
    }
    // Both pointers are reloaded because the header checks above may have moved the data.
    icmp = reinterpret_cast<const icmpv6_header*>(m->data + offset);
    quoted = reinterpret_cast<const ipv6_header*>(m->data + offset + 8);
    // Addresses of the quote as the wire had them, without zones.
    socket_address_ipv6 destination = make_socket_address_ipv6(ipv6_without_scope(final_destination));
    socket_address_ipv6 source = make_socket_address_ipv6(ipv6_without_scope(quoted->source));
    // Only the flow label is kept, without the traffic class, and it is stored in network order in
    // the source address.
    uint32_t flow = quoted->flow() & IPV6_FLOW_LABEL_MASK;
    source.flow_info = host_to_be32(flow);
    ipv6_control_parameters parameters{m, icmp, quoted, quoted_offset, &source, &destination, 0, next};
    // For packet-too-big the 32-bit word (the MTU) is passed as the argument; for other types the
    // argument stays 0.
    if (icmp->type == icmpv6_type::packet_too_big) parameters.argument = load_be32(icmp->word);
    protocol_switch& entry = ipv6_protocols[ipv6_next_header_index[next]];
    if (entry.control_input) entry.control_input(command, as_socket_address(&destination), &parameters);
    return 0;
}

// MTUs below icmpv6_min_reported_mtu are ignored and give 0. Values between that and IPV6_MIN_MTU
// are raised to IPV6_MIN_MTU. A change is counted only when ipv6_record_path_mtu reports one.
// Returns the MTU actually used.
uint32_t icmpv6_path_mtu_update(const tcp_connection_key& key, uint32_t mtu) {
    if (mtu < static_cast<uint32_t>(icmpv6_min_reported_mtu)) return 0;
    // RFC 8201: below the minimum the path is taken as 1280 and nothing
    // fragments (RFC 8021 retired the atomic-fragment response).
    if (mtu < static_cast<uint32_t>(IPV6_MIN_MTU)) mtu = IPV6_MIN_MTU;
    if (ipv6_record_path_mtu(key, mtu)) count6(icmp6stat.path_mtu_changes);
    return mtu;
}

// Does nothing for a null interface or one without IPv6 data. Type-specific counters exist only
// for the types listed.
void icmpv6_count_sent(net_interface* ifp, int type, int code) {
    ipv6_interface_data* d = ifp ? ipv6_data_of(ifp) : nullptr;
    if (!d) return;
    count6(d->icmp.out_messages);
    if (type < 128) count6(d->icmp.out_errors);
    switch (type) {
    case icmpv6_type::unreachable:
        count6(d->icmp.out_unreachable);
        if (code == 1) count6(d->icmp.out_prohibited);
        break;
    case icmpv6_type::packet_too_big: count6(d->icmp.out_packet_too_big); break;
    case icmpv6_type::time_exceeded: count6(d->icmp.out_time_exceeded); break;
    case icmpv6_type::parameter_problem: count6(d->icmp.out_parameter_problem); break;
    case icmpv6_type::echo_reply: count6(d->icmp.out_echo_reply); break;
    default: break;
    }
}

// The per-code arrays are indexed only within their ranges; out-of-range codes and unlisted types
// count as other.
void icmpv6_count_error(int type, int code) {
    switch (type) {
    case icmpv6_type::unreachable:
        if (code >= 0 && code < 5) count6(icmp6stat.unreachable[code]);
        else count6(icmp6stat.other);
        return;
    case icmpv6_type::packet_too_big:
        count6(icmp6stat.packet_too_big);
        return;
    case icmpv6_type::time_exceeded:
        if (code == 0 || code == 1) count6(icmp6stat.time_exceeded[code]);
        else count6(icmp6stat.other);
        return;
    case icmpv6_type::parameter_problem:
        if (code >= 0 && code < 3) count6(icmp6stat.parameter_problem[code]);
        else count6(icmp6stat.other);
        return;
    case icmpv6_type::redirect:
        count6(icmp6stat.redirect);
        return;
    default:
        count6(icmp6stat.other);
    }
}

// Counts every request, including ones suppressed below. Every path either frees m or passes it on
// to icmpv6_reflect.
void icmpv6_error(mbuf* m, int type, int code, uint32_t parameter) {
    count6(icmp6stat.errors);
    icmpv6_count_error(type, code);
    if (m->flags & IPV6_MBUF_NO_ERROR_REPLY) {
        drop(m, icmp6stat.errors_for_packet);
        return;
    }
    if (!ipv6_header_check(&m, IPV6_HEADER_LENGTH)) return;
    ipv6_header* ip = header_of(m);
    bool link_cast = (m->flags & (IPV6_MBUF_BROADCAST | IPV6_MBUF_MULTICAST)) != 0;
    // No error goes back for packets sent to a link broadcast, a link multicast or an IPv6
    // multicast destination. The exceptions are packet-too-big and parameter-problem for an
    // unrecognised option.
    if ((link_cast || ipv6_is_multicast(ip->destination)) && type != icmpv6_type::packet_too_big &&
        !(type == icmpv6_type::parameter_problem && code == icmpv6_parameter::option)) {
        mbuf_free_chain(m);
        return;
    }
    // An unspecified or multicast source leaves no single host to reply to.
    if (ipv6_is_unspecified(ip->source) || ipv6_is_multicast(ip->source)) {
        mbuf_free_chain(m);
        return;
    }
    int last = -1;
    int last_offset = ipv6_last_header(m, &last);
    // No error is sent about an ICMPv6 error (type below 128) or a redirect. A packet whose type
    // byte cannot be copied is dropped as well.
    if (last == ipv6_nh::icmpv6 && last_offset >= 0) {
        uint8_t quoted_type = 0;
        if (mbuf_copy_data(m, last_offset, 1, &quoted_type) != 0) {
            drop(m, icmp6stat.errors_for_packet);
            return;
        }
        if (quoted_type < 128 || quoted_type == icmpv6_type::redirect) {
            drop(m, icmp6stat.errors_for_packet);
            return;
        }
    }
    // One window shared by every sender; the limit is passed plus one.
    if (!response_rate_check(&error_limit, icmpv6_error_rate_limit + 1)) {
        drop(m, icmp6stat.rate_limited);
        return;
    }
    int length = mbuf_packet_header(m).total_length;
    // The quote is cut down to icmpv6_max_quote by passing a negative count, so a packet 100 bytes
    // over passes -100.
    if (length > icmpv6_max_quote) mbuf_trim(m, icmpv6_max_quote - length);
    // The scoped addresses are saved before the quote's copies are cleared, so the new header
    // still carries them.
    ipv6_address source = ip->source;
    ipv6_address destination = ip->destination;
    // The quote carries the addresses as the wire had them.
    ipv6_clear_scope(&ip->source);
    ipv6_clear_scope(&ip->destination);
    // Room for a new IPv6 header plus the 8-byte ICMPv6 header, made contiguous by the pull-up.
    m = mbuf_prepend_room(m, IPV6_HEADER_LENGTH + 8, 0);
    if (!m) return;
    if (m->length < IPV6_HEADER_LENGTH + 8 && !(m = mbuf_pull_up(m, IPV6_HEADER_LENGTH + 8))) return;
    ip = header_of(m);
    // Only the addresses, type, code and parameter are filled in here; icmpv6_reflect sets the
    // rest and swaps the addresses.
    std::memset(ip, 0, IPV6_HEADER_LENGTH + 8);
    ip->source = source;
    ip->destination = destination;
    auto* icmp = reinterpret_cast<icmpv6_header*>(m->data + IPV6_HEADER_LENGTH);
    icmp->type = static_cast<uint8_t>(type);
    icmp->code = static_cast<uint8_t>(code);
    store_be32(icmp->word, parameter);
    mbuf_packet_header(m).receiving_interface = nullptr;
    count6(icmp6stat.sent[type]);
    icmpv6_reflect(m, IPV6_HEADER_LENGTH);
}

// Expects the IPv6 header at the start and the ICMPv6 message at offset. An offset smaller than
// the header frees the packet.
void icmpv6_reflect(mbuf* m, int offset) {
    if (offset < IPV6_HEADER_LENGTH) {
        mbuf_free_chain(m);
        return;
    }
    // Any extension headers between are removed. The header is saved, the first offset bytes are
    // trimmed, and the header is put back, so an offset of 48 removes 8 bytes.
    if (offset > IPV6_HEADER_LENGTH) {
        // Only the IPv6 header goes back in front of the ICMPv6 message.
        ipv6_header saved;
        std::memcpy(&saved, m->data, sizeof saved);
        mbuf_trim(m, offset);
        m = mbuf_prepend_room(m, IPV6_HEADER_LENGTH, 0);
        if (!m) return;
        std::memcpy(m->data, &saved, sizeof saved);
    }
    if (m->length < IPV6_HEADER_LENGTH + 8 && !(m = mbuf_pull_up(m, IPV6_HEADER_LENGTH + 8))) return;
    ipv6_header* ip = header_of(m);
    // Type and code are read now so that the per-interface send can be counted once output has
    // chosen an interface.
    int type = m->data[IPV6_HEADER_LENGTH];
    int code = m->data[IPV6_HEADER_LENGTH + 1];
    ip->next_header = ipv6_nh::icmpv6;
    // The reply goes to the original source. The old destination becomes the source only when it
    // is one of our addresses that is neither anycast nor not ready. Otherwise a source is
    // selected for the new destination, and the packet is dropped if none is found.
    ipv6_address old_destination = ip->destination;
    ip->destination = ip->source;
    ipv6_interface_address* ours =
        ipv6_is_multicast(old_destination) ? nullptr : ipv6_address_lookup(old_destination);
    if (ours && !(interface_address_read(ours->address_flags) & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY))) {
        ip->source = old_destination;
    } else {
        socket_address_ipv6 to = make_socket_address_ipv6(ip->destination);
        ipv6_address chosen;
        if (ipv6_select_source_address(to, nullptr, nullptr, nullptr, &chosen) != 0) {
            mbuf_free_chain(m);
            return;
        }
        ip->source = chosen;
    }
    // The version/flow word is reset to IPV6_VERSION_WORD, dropping the request's traffic class
    // and flow label, and the hop limit is set to the default.
    ip->set_flow(IPV6_VERSION_WORD);
    ip->hop_limit = ipv6_default_hop_limit;
    int length = mbuf_packet_header(m).total_length;
    ip->set_payload(length - IPV6_HEADER_LENGTH);
    auto* icmp = reinterpret_cast<icmpv6_header*>(m->data + IPV6_HEADER_LENGTH);
    // The checksum field is zeroed before the sum is computed, and the sum is stored as returned.
    icmp->checksum[0] = icmp->checksum[1] = 0;
    uint16_t sum = ipv6_upper_checksum(m, ipv6_nh::icmpv6, IPV6_HEADER_LENGTH, length - IPV6_HEADER_LENGTH);
    std::memcpy(icmp->checksum, &sum, 2);
    // The received packet's cast flags and interface are cleared so output does not act on them.
    m->flags &= ~uint32_t{IPV6_MBUF_BROADCAST | IPV6_MBUF_MULTICAST};
    mbuf_packet_header(m).receiving_interface = nullptr;
    net_interface* ifp = nullptr;
    // ipv6_output reports the interface it used through ifp, and the send is counted only when one
    // was set.
    ipv6_output(m, nullptr, nullptr, 0, nullptr, &ifp, nullptr);
    if (ifp) icmpv6_count_sent(ifp, type, code);
}

}  // namespace Kstn::System::Net
