// TCP over IPv6: the input entry, the segment parser and builder.
#include "lib/stack/tcp/tcp_ipv6.h"

#include <cstring>

#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

namespace {

ipv6_address address_of(const uint8_t bytes[16]) {
    ipv6_address a;
    std::memcpy(a.bytes, bytes, 16);
    return a;
}

}  // namespace

int tcp6_input(mbuf** mp, int* offp, int) {
    int offset = *offp;
    mbuf* m = *mp;
    *mp = nullptr;
    // The header must lie in the first buffer, as IPv6 input arranges it.
    if (m->length < offset + tcp_header_size) {
        tcp_count(tcpstat.received_total);
        tcp_count(tcpstat.too_short);
        mbuf_free_chain(m);
        return ipv6_nh::done;
    }
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    ip_delivery d{};
    std::memcpy(d.source.bytes, ip->source.bytes, 16);
    std::memcpy(d.destination.bytes, ip->destination.bytes, 16);
    d.header_length = offset;
    d.payload_length = mbuf_packet_header(m).total_length - offset;
    d.ttl = ip->hop_limit;
    d.tos = static_cast<uint8_t>(ip->traffic_class());
    tcp_input(m, d);
    return ipv6_nh::done;
}

uint16_t tcp_segment_checksum(const tcp_connection_key& key, const uint8_t* segment, int length) {
    uint32_t sum = internet_checksum_buffer(segment, length);
    if (!key.ipv6) {
        sum += internet_checksum_pseudo_header(tcp_key_local_ipv4(key), tcp_key_foreign_ipv4(key),
                                               host_to_be32(static_cast<uint32_t>(length + 6)));
        return static_cast<uint16_t>(~checksum_fold16(sum));
    }
    alignas(4) uint8_t pseudo[40] = {};
    ipv6_address local = ipv6_without_scope(address_of(key.local_address));
    ipv6_address foreign = ipv6_without_scope(address_of(key.foreign_address));
    std::memcpy(pseudo, local.bytes, 16);
    std::memcpy(pseudo + 16, foreign.bytes, 16);
    store_be32(pseudo + 32, static_cast<uint32_t>(length));
    pseudo[39] = ipv6_nh::tcp;
    sum = checksum_fold16(sum) + checksum_fold16(internet_checksum_buffer(pseudo, sizeof pseudo));
    return static_cast<uint16_t>(~checksum_fold16(sum));
}

bool tcp_parse_ipv6_segment(mbuf* m, const ip_delivery& delivery, tcp_segment* s) {
    *s = tcp_segment{};
    tcp_count(tcpstat.received_total);
    const int header_length = delivery.header_length;
    const int tcp_length = delivery.payload_length;
    if (tcp_length < tcp_header_size || mbuf_packet_header(m).total_length < header_length + tcp_length) {
        tcp_count(tcpstat.too_short);
        mbuf_free_chain(m);
        return false;
    }
    ipv6_address source = address_of(delivery.source.bytes);
    ipv6_address destination = address_of(delivery.destination.bytes);
    if (ipv6_pseudo_checksum(source, destination, m, ipv6_nh::tcp, header_length, tcp_length) != 0) {
        tcp_count(tcpstat.bad_checksum);
        mbuf_free_chain(m);
        return false;
    }
    // Nobody can be answered at the unspecified address.
    if (ipv6_is_unspecified(source)) {
        mbuf_free_chain(m);
        return false;
    }
    tcp_header th;
    mbuf_copy_data(m, header_length, tcp_header_size, &th);
    int offset = tcp_header_length(th);
    if (offset < tcp_header_size || offset > tcp_length) {
        tcp_count(tcpstat.bad_offset);
        mbuf_free_chain(m);
        return false;
    }
    s->key = tcp_key_ipv6(source.bytes, th.source_port, destination.bytes, th.destination_port);
    s->seq = load_be32(&th.sequence);
    s->ack = load_be32(&th.acknowledgement);
    s->flags = th.flags & 0x3f;
    s->window = load_be16(&th.window);
    s->urgent = load_be16(&th.urgent);
    s->ttl = delivery.ttl;
    if (offset > tcp_header_size) {
        // The options lie in the first buffer, as IPv6 input arranges
        // small packets; a larger one may have them further on.
        uint8_t options[tcp_max_options];
        mbuf_copy_data(m, header_length + tcp_header_size, offset - tcp_header_size, options);
        tcp_parse_options(options, offset - tcp_header_size, (s->flags & tcp_flag::syn) != 0, &s->options);
        s->has_options = true;
    }
    s->length = tcp_length - offset;
    if (s->length > 0) {
        mbuf_trim(m, header_length + offset);
        s->data = m;
    } else {
        mbuf_free_chain(m);
    }
    return true;
}

mbuf* tcp_build_ipv6_segment(const tcp_connection_key& key, uint8_t hop_limit, uint32_t flow, tcp_seq seq,
                             tcp_seq ack, uint8_t flags, uint16_t window, uint16_t urgent,
                             const tcp_option_request* options, mbuf* data) {
    mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    if (!m) {
        mbuf_free_chain(data);
        return nullptr;
    }
    int option_length = options ? tcp_options_length(*options) : 0;
    int header_length = IPV6_HEADER_LENGTH + tcp_header_size + option_length;
    m->data = mbuf_area_start(m) + max_link_header;
    std::memset(m->data, 0, static_cast<size_t>(header_length));
    auto* ip = reinterpret_cast<ipv6_header*>(m->data);
    auto* th = reinterpret_cast<tcp_header*>(m->data + IPV6_HEADER_LENGTH);
    int data_length = data ? mbuf_chain_length(data) : 0;
    ip->set_flow(IPV6_VERSION_WORD | (flow & ~IPV6_VERSION_MASK));
    ip->next_header = ipv6_nh::tcp;
    ip->hop_limit = hop_limit;
    std::memcpy(ip->source.bytes, key.local_address, 16);
    std::memcpy(ip->destination.bytes, key.foreign_address, 16);
    th->source_port = key.local_port;
    th->destination_port = key.foreign_port;
    store_be32(&th->sequence, seq);
    store_be32(&th->acknowledgement, ack);
    th->data_offset = static_cast<uint8_t>(((tcp_header_size + option_length) / 4) << 4);
    th->flags = flags;
    store_be16(&th->window, window);
    store_be16(&th->urgent, urgent);
    if (options) tcp_build_options(*options, m->data + IPV6_HEADER_LENGTH + tcp_header_size, option_length);
    m->length = header_length;
    m->next = data;
    int tcp_length = tcp_header_size + option_length + data_length;
    mbuf_packet_header(m).total_length = IPV6_HEADER_LENGTH + tcp_length;
    ip->set_payload(tcp_length);
    uint16_t sum = ipv6_pseudo_checksum(ip->source, ip->destination, m, ipv6_nh::tcp, IPV6_HEADER_LENGTH, tcp_length);
    std::memcpy(&th->checksum, &sum, 2);
    return m;
}

}  // namespace Kstn::System::Net
