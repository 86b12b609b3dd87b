// IPv6 start-up and input: header and address checks, the hop-by-hop
// options, and the dispatch loop over the next headers. Every drop frees
// the chain and counts; only the hop-by-hop option cases and a missing
// jumbo option answer with ICMPv6.
#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_buffer.h"

namespace Kstn::System::Net {

// Input and option counters shared by the whole stack, raised through count6.
ipv6_statistics ip6stat;
// Maps a next-header value to its index in ipv6_protocols; filled once by ipv6_init and read by
// the dispatch loop of ipv6_input.
uint8_t ipv6_next_header_index[256];

namespace {

packet_queue ipv6_input_queue;

// Valid only once ipv6_header_check has placed the 40-byte header in the first buffer.
ipv6_header* header_of(mbuf* m) { return reinterpret_cast<ipv6_header*>(m->data); }

// Counts and frees the chain; the caller must not touch m afterwards.
void drop(mbuf* m, ipv6_counter& counter) {
    count6(counter);
    mbuf_free_chain(m);
}

void count_shape(const mbuf* m) {
    if (!m->next) count6(ip6stat.one_buffer);
    else count6(ip6stat.several_buffers);
    if (m->flags & MBUF_EXTERNAL) count6(ip6stat.cluster_buffers);
}

// A small packet of several buffers in one buffer, so that every header is
// read in place. Null (nothing held) when no buffer can be had.
mbuf* make_contiguous(mbuf* m) {
    // A packet that does not fit a header buffer's data area gets a cluster instead.
    int total = mbuf_packet_header(m).total_length;
    mbuf* n = total > MBUF_HEADER_DATA ? mbuf_get_cluster(MT_DATA, MBUF_PACKET_HEADER)
                                       : mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    if (!n) {
        mbuf_free_chain(m);
        return nullptr;
    }
    if (mbuf_copy_data(m, 0, total, n->data) != 0) {
        mbuf_free_chain(n);
        mbuf_free_chain(m);
        return nullptr;
    }
    // The looped, broadcast and multicast flags are carried over because later checks read them
    // (the interface-local multicast check and ipv6_unknown_option). On every failure both chains
    // are freed, so null means nothing is held.
    mbuf_move_packet_header(n, m);
    n->flags |= m->flags & (IPV6_MBUF_LOOPED | IPV6_MBUF_BROADCAST | IPV6_MBUF_MULTICAST);
    n->length = total;
    mbuf_free_chain(m);
    return n;
}

// Always returns true and has always freed the chain; it counts both the stack-wide and the
// per-interface address error.
bool bad_address(mbuf* m, ipv6_interface_data* data) {
    count6(ip6stat.bad_scope);
    count6(data->statistics.address_errors);
    mbuf_free_chain(m);
    return true;
}

}  // namespace

// The acquire load pairs with the store that publishes the interface's IPv6 data; the result is
// null until that data is attached.
ipv6_interface_data* ipv6_data_of(net_interface* ifp) {
    void* d = std::atomic_ref<void*>(ifp->family_data[AF_INET6_FAMILY]).load(std::memory_order_acquire);
    return static_cast<ipv6_interface_data*>(d);
}

// Interface-local and link-local zones default to the interface index; the other scopes keep what
// construction gave them.
void* ipv6_domain_interface_attach(net_interface* ifp) {
    auto* d = tracked_new<ipv6_interface_data>();
    if (!d) return nullptr;
    d->zones[IPV6_SCOPE_INTERFACE_LOCAL] = ifp->index;
    d->zones[IPV6_SCOPE_LINK_LOCAL] = ifp->index;
    return d;
}

void ipv6_domain_interface_detach(net_interface*, void* data) { tracked_delete(static_cast<ipv6_interface_data*>(data)); }

// call_once makes repeated calls harmless. The table is first filled with the index of the raw
// IPv6 socket entry (the last match, or 0 when none), so every next-header value no IPv6 protocol
// claims goes to raw input. Values 0 and 255 are never claimed and keep the raw entry.
void ipv6_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        int raw = 0;
        for (int k = 0; k < ipv6_protocol_count; ++k)
            if (ipv6_protocols[k].protocol == ipv6_nh::raw && ipv6_protocols[k].type == SOCKET_RAW) raw = k;
        std::memset(ipv6_next_header_index, raw, sizeof ipv6_next_header_index);
        for (int k = 0; k < ipv6_protocol_count; ++k) {
            int p = ipv6_protocols[k].protocol;
            if (ipv6_protocols[k].domain && ipv6_protocols[k].domain->family == AF_INET6_FAMILY && p > 0 && p < 255)
                ipv6_next_header_index[p] = static_cast<uint8_t>(k);
        }
        ipv6_scope_init();
        address_selection_init();
        ipv6_reassembly_init();
        packet_queue_init(&ipv6_input_queue, ipv6_input_queue_limit);
        // Without its queue every IPv6 packet would be dropped.
        if (int error = protocol_queue_register(PROTOCOL_QUEUE_IPV6, ipv6_input, &ipv6_input_queue))
            protocol_init_failed(error);
    });
}

// Returns the record pointer stored in the packet's destination tag. It is null when the buffer
// has no packet header, or when the tag is missing, has a nonzero cookie, or is too short for a
// pointer. The pointer is copied out byte by byte.
ipv6_interface_address* ipv6_packet_destination_address(mbuf* m) {
    if (!(m->flags & MBUF_PACKET_HEADER)) return nullptr;
    packet_tag* t = packet_tag_find(m, IPV6_DESTINATION_TAG);
    if (!t || t->cookie != 0 || t->length < sizeof(ipv6_interface_address*)) return nullptr;
    ipv6_interface_address* address;
    std::memcpy(&address, t->data(), sizeof address);
    return address;
}

// Makes the first need bytes lie in the first buffer; on true, *mp may be a new chain. Every false
// path leaves *mp null. Example: need 48, a first buffer of 40 bytes and a total of 100 is pulled
// up when 48 fits MBUF_HEADER_DATA.
bool ipv6_header_check(mbuf** mp, int need) {
    mbuf* m = *mp;
    if (m->length >= need) return true;
    if (need > mbuf_packet_header(m).total_length) {
        count6(ip6stat.too_short);
        net_interface* ifp = mbuf_packet_header(m).receiving_interface;
        if (ipv6_interface_data* d = ifp ? ipv6_data_of(ifp) : nullptr) count6(d->statistics.truncated);
        mbuf_free_chain(m);
        *mp = nullptr;
        return false;
    }
    // The bytes exist but lie in later buffers: pull them up when that is
    // possible, else count the header as too long for us.
    if (m->next && need <= MBUF_HEADER_DATA) {
        *mp = mbuf_pull_up(m, need);
        if (*mp) return true;
    } else {
        mbuf_free_chain(m);
        *mp = nullptr;
    }
    count6(ip6stat.extension_too_long);
    return false;
}

// Checks the header and addresses, embeds the receiving interface's zones, runs the hop-by-hop
// options, fits the chain to the payload length, then hands the packet from handler to handler.
// Every path either frees m or passes it on.
void ipv6_input(mbuf* m) {
    if (!(m->flags & MBUF_PACKET_HEADER)) {
        drop(m, ip6stat.too_short);
        return;
    }
    // A destination tag still on the packet is removed, so ipv6_packet_destination_address sees
    // only one set during this pass.
    if (packet_tag* t = packet_tag_find(m, IPV6_DESTINATION_TAG)) packet_tag_delete(m, t);
    count_shape(m);
    count6(ip6stat.total);
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    ipv6_interface_data* data = ifp ? ipv6_data_of(ifp) : nullptr;
    if (!data) {
        // Frames that come before the interface has its IPv6 data.
        drop(m, ip6stat.no_interface_data);
        return;
    }
    count6(data->statistics.received);
    // A chain shorter than ipv6_contiguous_below is copied into one buffer; when no buffer can be
    // had, the packet is gone and only counted.
    if (m->next && mbuf_packet_header(m).total_length < ipv6_contiguous_below) {
        m = make_contiguous(m);
        if (!m) {
            count6(data->statistics.discarded);
            return;
        }
    }
    if (!ipv6_header_check(&m, IPV6_HEADER_LENGTH)) {
        count6(data->statistics.header_errors);
        return;
    }
    ipv6_header* ip = header_of(m);
    if (ip->version() != 6) {
        count6(ip6stat.bad_version);
        count6(data->statistics.header_errors);
        mbuf_free_chain(m);
        return;
    }
    count6(ip6stat.next_header[ip->next_header]);
    // A multicast source or an unspecified destination is rejected.
    if (ipv6_is_multicast(ip->source) || ipv6_is_unspecified(ip->destination)) {
        bad_address(m, data);
        return;
    }
    // Interface-local multicast (scope 1) is accepted only from the stack's own loopback.
    if (ipv6_is_multicast(ip->destination) && ipv6_multicast_scope(ip->destination) == 1 &&
        !(m->flags & IPV6_MBUF_LOOPED)) {
        bad_address(m, data);
        return;
    }
    if (ipv6_is_v4_mapped(ip->source) || ipv6_is_v4_mapped(ip->destination)) {
        bad_address(m, data);
        return;
    }
    // A zone already in the bytes is no address of the wire's.
    if (ipv6_clear_scope(&ip->source) || ipv6_clear_scope(&ip->destination)) {
        bad_address(m, data);
        return;
    }
    if (ipv6_set_address_scope(&ip->source, ifp, nullptr) != 0 ||
        ipv6_set_address_scope(&ip->destination, ifp, nullptr) != 0) {
        bad_address(m, data);
        return;
    }

    // The payload is kept in 64 bits so that a jumbo length plus 40 cannot overflow the length
    // checks.
    int64_t payload = ip->payload();
    int offset = IPV6_HEADER_LENGTH;
    int next = ip->next_header;
    if (next == ipv6_nh::hop_by_hop) {
        int length = static_cast<int>(payload);
        uint32_t router_alert = 0;
        // On failure, the chain has already been freed or answered with ICMPv6. On success, m may
        // be a new chain, so the header pointer is taken again.
        if (ipv6_hop_by_hop_input(&length, &router_alert, &m, &offset) != 0) return;
        ip = header_of(m);
        payload = static_cast<uint32_t>(length);
        // A zero payload field with no jumbo option to replace it is answered with a parameter
        // problem pointing at byte 4, the payload length field.
        if (ip->payload() == 0 && payload == 0) {
            count6(ip6stat.bad_options);
            count6(data->statistics.discarded);
            count6(data->statistics.header_errors);
            icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, 4);
            return;
        }
        // After the hop-by-hop header, the next header is its first byte and offset lies past it.
        next = m->data[IPV6_HEADER_LENGTH];
    }
    int64_t total = mbuf_packet_header(m).total_length;
    if (total < IPV6_HEADER_LENGTH + payload) {
        count6(ip6stat.too_short);
        count6(data->statistics.truncated);
        mbuf_free_chain(m);
        return;
    }
    // Bytes beyond the header and payload are cut off. Example: total 1500 with payload 1000 keeps
    // 1040, passing 1040 - 1500 = -460 to mbuf_trim.
    if (total > IPV6_HEADER_LENGTH + payload) {
        int keep = static_cast<int>(IPV6_HEADER_LENGTH + payload);
        if (!m->next) {
            m->length = keep;
            mbuf_packet_header(m).total_length = keep;
        } else {
            mbuf_trim(m, keep - static_cast<int>(total));
        }
    }
    ip = header_of(m);
    if (ipv6_is_v4_mapped(ip->source) || ipv6_is_v4_mapped(ip->destination)) {
        bad_address(m, data);
        return;
    }

    count6(ip6stat.delivered);
    count6(data->statistics.delivered);
    // Each handler receives the chain and the offset, may replace or consume them, and returns the
    // next header; ipv6_nh::done ends the loop. At most ipv6_max_headers handlers run, and an
    // offset beyond the packet is dropped.
    for (int headers = 0; next != ipv6_nh::done; ++headers) {
        if (headers >= ipv6_max_headers) {
            drop(m, ip6stat.too_many_headers);
            return;
        }
        if (mbuf_packet_header(m).total_length < offset) {
            drop(m, ip6stat.too_short);
            return;
        }
        protocol_switch& entry = ipv6_protocols[ipv6_next_header_index[next]];
        // Values that no protocol claims already map to the raw entry, so this path needs an entry
        // without an input6 handler.
        if (!entry.input6) {
            // A transport this stack does not carry.
            drop(m, ip6stat.no_transport);
            return;
        }
        next = entry.input6(&m, &offset, next);
    }
}

// The header's length is (byte 1 + 1) * 8; a length byte of 0 gives 8 bytes, 6 of them options
// after the two fixed bytes. On -1, the chain is gone; on success, *offp lies past the header.
int ipv6_hop_by_hop_input(int* payload, uint32_t* router_alert, mbuf** mp, int* offp) {
    int offset = *offp;
    if (!ipv6_header_check(mp, offset + 2)) return -1;
    int length = ((*mp)->data[offset + 1] + 1) * 8;
    if (!ipv6_header_check(mp, offset + length)) return -1;
    mbuf* m = *mp;
    if (ipv6_process_hop_by_hop(m, m->data + offset + 2, length - 2, router_alert, payload) != 0) return -1;
    *offp = offset + length;
    return 0;
}

// Walks the option list. *payload changes only for a jumbo option and *router_alert only for a
// router alert. Every -1 has already freed m or answered it with a parameter problem whose pointer
// is an offset from the start of the packet.
int ipv6_process_hop_by_hop(mbuf* m, uint8_t* options, int length, uint32_t* router_alert, int* payload) {
    ipv6_header* ip = header_of(m);
    bool jumbo_seen = false;
    auto too_small = [&] {
        drop(m, ip6stat.too_small);
        return -1;
    };
    auto problem = [&](int code, const uint8_t* at) {
        icmpv6_error(m, icmpv6_type::parameter_problem, code, static_cast<uint32_t>(at - m->data));
        return -1;
    };
    for (int left = length; left > 0;) {
        uint8_t* opt = options + (length - left);
        int option_length;
        switch (opt[0]) {
        case ipv6_option::pad1:
            option_length = 1;
            break;
        case ipv6_option::padn:
            if (left < 2) return too_small();
            // PadN covers its data length plus the type and length bytes.
            option_length = opt[1] + 2;
            break;
        case ipv6_option::router_alert:
            if (left < 4) return too_small();
            // A router alert must carry exactly 2 data bytes; the error points at the length byte.
            if (opt[1] != 2) return problem(icmpv6_parameter::header, opt + 1);
            *router_alert = load_be16(opt + 2);
            option_length = 4;
            break;
        case ipv6_option::jumbo: {
            if (left < 6) return too_small();
            if (opt[1] != 4) return problem(icmpv6_parameter::header, opt + 1);
            // A jumbo option is allowed only when the header's payload field is zero. A second
            // jumbo option, or a value that would fit the normal field, is rejected with a pointer
            // at the value.
            if (ip->payload() != 0) {
                count6(ip6stat.bad_options);
                return problem(icmpv6_parameter::header, opt);
            }
            uint32_t value = load_be32(opt + 2);
            if (jumbo_seen || value <= IPV6_MAX_PAYLOAD) {
                count6(ip6stat.bad_options);
                return problem(icmpv6_parameter::header, opt + 2);
            }
            jumbo_seen = true;
            // Kept unsigned: the packet-length check widens it to 64 bits.
            *payload = static_cast<int>(value);
            option_length = 6;
            break;
        }
        default: {
            if (left < 2) return too_small();
            // Returns the option's data length to skip, or -1 once the chain has been freed or
            // answered.
            int skip = ipv6_unknown_option(opt, m, static_cast<int>(opt - m->data));
            if (skip < 0) return -1;
            option_length = skip + 2;
            break;
        }
        }
        // An option that claims more bytes than remain is dropped as too small.
        if (option_length > left) return too_small();
        left -= option_length;
    }
    return 0;
}

// The top two bits of the option type choose the action: 00 skips the data, 01 drops silently, 10
// always answers with a parameter problem, and 11 answers only for a unicast destination that did
// not arrive as link broadcast or multicast. offset is the option type's offset in the packet.
int ipv6_unknown_option(const uint8_t* opt, mbuf* m, int offset) {
    switch (opt[0] & 0xc0) {
    case 0x00:
        return opt[1];
    case 0x40:
        mbuf_free_chain(m);
        return -1;
    case 0x80:
        count6(ip6stat.bad_options);
        icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::option, static_cast<uint32_t>(offset));
        return -1;
    default:
        count6(ip6stat.bad_options);
        if (ipv6_is_multicast(header_of(m)->destination) ||
            (m->flags & (IPV6_MBUF_BROADCAST | IPV6_MBUF_MULTICAST))) {
            mbuf_free_chain(m);
        } else {
            icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::option, static_cast<uint32_t>(offset));
        }
        return -1;
    }
}

// Returns the offset just past the header of the given type at offset, with its next header in
// *next. It returns -1 for other types, an offset outside the packet, or bytes that cannot be
// copied. Example: a routing header with length byte 2 spans 24 bytes, and an authentication
// header with length byte 4 spans 24.
int ipv6_next_header(const mbuf* m, int offset, int type, int* next) {
    if (!(m->flags & MBUF_PACKET_HEADER) || offset < 0 || offset > m->body.pkt.header.total_length) return -1;
    uint8_t h[8];
    switch (type) {
    case ipv6_nh::hop_by_hop:
    case ipv6_nh::routing:
    case ipv6_nh::destination:
        if (mbuf_copy_data(m, offset, 2, h) != 0) return -1;
        if (next) *next = h[0];
        return offset + (h[1] + 1) * 8;
    case ipv6_nh::auth:
        if (mbuf_copy_data(m, offset, 2, h) != 0) return -1;
        if (next) *next = h[0];
        return offset + (h[1] + 2) * 4;
    case ipv6_nh::ipv6: {
        uint8_t header[IPV6_HEADER_LENGTH];
        if (mbuf_copy_data(m, offset, IPV6_HEADER_LENGTH, header) != 0) return -1;
        if (next) *next = header[6];
        return offset + IPV6_HEADER_LENGTH;
    }
    case ipv6_nh::fragment:
        if (mbuf_copy_data(m, offset, 8, h) != 0) return -1;
        // A fragment with a nonzero fragment offset is not followed by the next header's bytes, so
        // the walk stops there.
        if ((load_be16(h + 2) & 0xfff8) != 0) return -1;
        if (next) *next = h[0];
        return offset + 8;
    default:
        return -1;
    }
}

// Walks headers from the fixed header until ipv6_next_header fails, at most ipv6_max_headers + 2
// steps. It returns the offset of the last header reached and stores that header's type. The
// result is -1 when not even the fixed header can be read.
int ipv6_last_header(const mbuf* m, int* last) {
    int offset = 0;
    int type = ipv6_nh::ipv6;
    for (int steps = 0; steps <= ipv6_max_headers + 1; ++steps) {
        int next = -1;
        int at = ipv6_next_header(m, offset, type, &next);
        if (at < 0 || at <= offset) break;
        offset = at;
        type = next;
    }
    *last = type;
    return type == ipv6_nh::ipv6 ? -1 : offset;
}

// Queues a path MTU control message on the socket's receive buffer. The message is the first 28
// bytes of the destination, with its zone recovered, followed by the 4-byte MTU, and readers are
// woken. Nothing is queued when the zone cannot be recovered.
void ipv6_notify_path_mtu(inpcb* block, const socket_address_ipv6* destination, const uint32_t* mtu) {
    if (!mtu || !block || !block->so) return;
    socket_address_ipv6 from = *destination;
    if (ipv6_recover_scope(&from) != 0) return;
    uint8_t info[32];
    std::memcpy(info, &from, 28);
    std::memcpy(info + 28, mtu, 4);
    mbuf* control = control_message_create(info, sizeof info, IPV6_PATHMTU_OPT, IPPROTO_IPV6_LEVEL);
    if (!control) return;
    socket* so = block->so;
    socket_buffer* sb = &so->receive;
    // When the buffer takes nothing, the control message is still ours and is freed.
    if (!socket_buffer_append_address(sb, as_socket_address(&from), nullptr, control)) {
        mbuf_free_chain(control);
        return;
    }
    socket_read_wakeup(so);
}

}  // namespace Kstn::System::Net
