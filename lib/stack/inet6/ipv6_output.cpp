// IPv6 output: completes the header, picks the path MTU, fragments when
// the packet does not fit and hands each packet to tun0's output routine.
// The chain is consumed in every case. Embedded zone ids leave the header
// here, so the wire never sees them.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"

namespace Kstn::System::Net {

namespace {

ipv6_header* header_of(mbuf* m) { return reinterpret_cast<ipv6_header*>(m->data); }

int fail(mbuf* m, int error, ipv6_counter* counter = nullptr) {
    if (counter) count6(*counter);
    mbuf_free_chain(m);
    return error;
}

void count_out(const ipv6_address& source, int bytes) {
    if (ipv6_interface_address* r = ipv6_address_lookup(source)) {
        r->ia.packets_out.fetch_add(1, std::memory_order_relaxed);
        r->ia.bytes_out.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    }
}

void free_packets(mbuf* m) {
    while (m) {
        mbuf* next = m->next_packet;
        m->next_packet = nullptr;
        mbuf_free_chain(m);
        m = next;
    }
}

// Splits m (header without extension headers, unfragmentable part 40
// bytes) into pieces linked through next_packet. 0 or an error (the
// pieces made so far are freed; m stays the caller's).
int make_fragments(mbuf* m, uint32_t mtu, mbuf** pieces, ipv6_interface_data* data) {
    constexpr int unfragmentable = IPV6_HEADER_LENGTH;
    int total = mbuf_packet_header(m).total_length;
    int limit = static_cast<int>(std::min<uint32_t>(mtu, IPV6_MAX_PAYLOAD));
    int size = (limit - unfragmentable - 8) & ~7;
    if (size < 8) return STACK_EMSGSIZE;
    if (total > ipv6_max_fragments_per_packet * (limit - unfragmentable)) {
        count6(ip6stat.output_dropped);
        return STACK_ENOBUFS;
    }
    ipv6_header* ip = header_of(m);
    uint8_t next_header = ip->next_header;
    uint32_t identification = ipv6_fragment_identification();
    mbuf* first = nullptr;
    mbuf** tail = &first;
    int error = 0;
    for (int position = unfragmentable; position < total; position += size) {
        int piece = std::min(size, total - position);
        bool last = position + piece >= total;
        mbuf* f = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
        if (!f) {
            error = STACK_ENOBUFS;
            break;
        }
        f->data += max_link_header;
        std::memcpy(f->data, ip, IPV6_HEADER_LENGTH);
        auto* fh = reinterpret_cast<ipv6_fragment_header*>(f->data + IPV6_HEADER_LENGTH);
        fh->next_header = next_header;
        fh->reserved = 0;
        store_be16(fh->offset_flags, static_cast<uint16_t>((position - unfragmentable) | (last ? 0 : 1)));
        store_be32(fh->identification, identification);
        f->length = IPV6_HEADER_LENGTH + 8;
        ipv6_header* fip = header_of(f);
        fip->next_header = ipv6_nh::fragment;
        fip->set_payload(piece + 8);
        f->next = mbuf_copy(m, position, piece, 0);
        if (!f->next) {
            mbuf_free_chain(f);
            error = STACK_ENOBUFS;
            break;
        }
        mbuf_packet_header(f).total_length = IPV6_HEADER_LENGTH + 8 + piece;
        *tail = f;
        tail = &f->next_packet;
        count6(ip6stat.fragments_created);
        if (data) count6(data->statistics.fragments_created);
    }
    if (error) {
        count6(ip6stat.output_dropped);
        free_packets(first);
        return error;
    }
    *pieces = first;
    return 0;
}

}  // namespace

uint32_t ipv6_fragment_identification() {
    uint32_t id = 0;
    stack_secret(&id, sizeof id);
    return id;
}

uint32_t ipv6_random_flow_label() {
    uint32_t label = 0;
    stack_secret(&label, sizeof label);
    return label & IPV6_FLOW_LABEL_MASK;
}

uint16_t ipv6_pseudo_checksum(const ipv6_address& source, const ipv6_address& destination, const mbuf* chain,
                              int next_header, int offset, int length) {
    alignas(4) uint8_t pseudo[40] = {};
    ipv6_address s = ipv6_without_scope(source);
    ipv6_address d = ipv6_without_scope(destination);
    std::memcpy(pseudo, s.bytes, 16);
    std::memcpy(pseudo + 16, d.bytes, 16);
    store_be32(pseudo + 32, static_cast<uint32_t>(length));
    pseudo[39] = static_cast<uint8_t>(next_header);
    uint64_t sum = checksum_fold16(internet_checksum_buffer(pseudo, sizeof pseudo));
    sum += static_cast<uint16_t>(~internet_checksum_mbuf(chain, offset + length, offset));
    return static_cast<uint16_t>(~checksum_fold16(sum));
}

uint16_t ipv6_upper_checksum(const mbuf* chain, int next_header, int offset, int length) {
    ipv6_header header;
    if (mbuf_copy_data(chain, 0, IPV6_HEADER_LENGTH, &header) != 0) return 0xffff;
    return ipv6_pseudo_checksum(header.source, header.destination, chain, next_header, offset, length);
}

namespace {
std::atomic<const ipv6_path_mtu_hooks*> path_mtu_hooks{nullptr};
}  // namespace

void ipv6_set_path_mtu_hooks(const ipv6_path_mtu_hooks* hooks) {
    path_mtu_hooks.store(hooks, std::memory_order_release);
}

uint32_t ipv6_learned_path_mtu(const ipv6_address& destination) {
    const ipv6_path_mtu_hooks* hooks = path_mtu_hooks.load(std::memory_order_acquire);
    return hooks ? hooks->learned(destination) : 0;
}

bool ipv6_record_path_mtu(const tcp_connection_key& key, uint32_t mtu) {
    const ipv6_path_mtu_hooks* hooks = path_mtu_hooks.load(std::memory_order_acquire);
    return hooks && hooks->record(key, mtu);
}

int ipv6_path_mtu(net_interface* ifp, const ipv6_address& destination, uint32_t* mtu, bool* always_fragment) {
    if (always_fragment) *always_fragment = false;
    if (!ifp) return STACK_EHOSTUNREACH;
    // No route table: the interface's MTU, lowered by what a Packet Too Big
    // taught, and never below the IPv6 minimum (RFC 8201).
    uint32_t value = ifp->mtu;
    uint32_t learned = ipv6_learned_path_mtu(ipv6_without_scope(destination));
    if (learned != 0 && learned < value) value = learned;
    if (value < static_cast<uint32_t>(IPV6_MIN_MTU)) value = IPV6_MIN_MTU;
    *mtu = value;
    return 0;
}

int ipv6_output(mbuf* m, ipv6_packet_options* options, route_cache*, int flags, void*, net_interface** ifp_out,
                inpcb* block) {
    if (ifp_out) *ifp_out = nullptr;
    if (m->length < IPV6_HEADER_LENGTH && !(m = mbuf_pull_up(m, IPV6_HEADER_LENGTH))) return STACK_ENOBUFS;
    ipv6_header* ip = header_of(m);
    int64_t payload = static_cast<int64_t>(mbuf_packet_header(m).total_length) - IPV6_HEADER_LENGTH;
    if (payload > IPV6_MAX_PAYLOAD) {
        // Only a jumbo option could carry it, and a jumbo packet is never
        // fragmented: no MTU of this stack's interface fits one.
        return fail(m, STACK_EMSGSIZE, &ip6stat.output_dropped);
    }
    ip->set_payload(static_cast<int>(payload));
    if ((ipv6_is_unspecified(ip->source) && !(flags & IPV6_OUTPUT_UNSPECIFIED_SOURCE)) ||
        ipv6_is_multicast(ip->source))
        return fail(m, STACK_EOPNOTSUPP, &ip6stat.bad_scope);
    count6(ip6stat.locally_sent);
    bool multicast = ipv6_is_multicast(ip->destination);
    if (options && options->traffic_class >= 0) {
        uint32_t flow = ip->flow();
        uint32_t tc = static_cast<uint32_t>(options->traffic_class);
        if (!(flow & 0x0fc00000u)) flow |= (tc & 0xfc) << 20;
        if (!(flow & 0x00300000u)) flow |= (tc & 0x03) << 20;
        ip->set_flow(flow);
    }
    if (options && options->hop_limit >= 0) ip->hop_limit = static_cast<uint8_t>(options->hop_limit);
    else if (multicast) ip->hop_limit = ipv6_default_multicast_hops;

    net_interface* ifp = tun0;
    if (!ifp || !ifp->attached.load()) return fail(m, STACK_EHOSTUNREACH, &ip6stat.no_route);
    if (ifp_out) *ifp_out = ifp;
    ipv6_interface_data* data = ipv6_data_of(ifp);
    if (data) count6(data->statistics.output_requests);
    if (!multicast) m->flags &= ~uint32_t{IPV6_MBUF_BROADCAST | IPV6_MBUF_MULTICAST};

    uint32_t mtu = 0;
    bool always_fragment = false;
    if (int error = ipv6_path_mtu(ifp, ip->destination, &mtu, &always_fragment)) return fail(m, error);
    int minimum_policy = options ? options->minimum_mtu : -1;
    if (mtu > static_cast<uint32_t>(IPV6_MIN_MTU) &&
        ((flags & IPV6_OUTPUT_MINIMUM_MTU) || minimum_policy == 1 || (multicast && minimum_policy != 0)))
        mtu = IPV6_MIN_MTU;

    // The wire and the interface see the addresses without zones.
    ipv6_address source = ip->source;
    ipv6_clear_scope(&ip->source);
    ipv6_clear_scope(&ip->destination);
    socket_address_ipv6 destination = make_socket_address_ipv6(ip->destination);
    int total = mbuf_packet_header(m).total_length;
    bool fits = static_cast<uint32_t>(total) <= mtu && total <= static_cast<int>(ifp->mtu);

    // Checked against the path MTU too: a packet the path is known not to
    // carry would be lost on the way, and the sender asked to hear of that.
    if (options && (options->flags & IPV6_OPTIONS_DONT_FRAGMENT) && !(fits && !always_fragment)) {
        // Told to the sender's own block only: notifying every block of the
        // destination would take list locks under the caller's block lock.
        if (block && (block->flags & IN6P_MTU)) ipv6_notify_path_mtu(block, &destination, &mtu);
        return fail(m, STACK_EMSGSIZE);
    }
    if (fits && !always_fragment) {
        count_out(source, total);
        return ifp->output(ifp, m, as_socket_address(&destination), nullptr);
    }
    // The path MTU is never below the minimum, but a link's may be: IPv6
    // fragments for no link under 1280 (such a link fragments below IPv6).
    if (ifp->mtu < static_cast<uint32_t>(IPV6_MIN_MTU)) {
        if (data) count6(data->statistics.fragments_failed);
        return fail(m, STACK_EMSGSIZE, &ip6stat.fragmentation_failed);
    }
    mbuf* pieces = nullptr;
    int error = make_fragments(m, std::min<uint32_t>(mtu, ifp->mtu), &pieces, data);
    mbuf_free_chain(m);
    if (error) {
        if (data) count6(data->statistics.fragments_failed);
        if (error == STACK_EMSGSIZE) count6(ip6stat.fragmentation_failed);
        return error;
    }
    while (pieces) {
        mbuf* next = pieces->next_packet;
        pieces->next_packet = nullptr;
        if (error) {
            mbuf_free_chain(pieces);
        } else {
            count_out(source, mbuf_packet_header(pieces).total_length);
            error = ifp->output(ifp, pieces, as_socket_address(&destination), nullptr);
        }
        pieces = next;
    }
    if (!error) {
        count6(ip6stat.fragmented);
        if (data) count6(data->statistics.fragments_ok);
    }
    return error;
}

}  // namespace Kstn::System::Net
