// TCP over IPv6: the input entry, the segment parser and builder.
#include "lib/stack/tcp/tcp_ipv6.h"

#include <cstring>

#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_mss.h"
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

// Looks up the host-cache MTU for a destination, using a key that holds only the IPv6 marker and
// the foreign address (ports and local address zero); 0 means nothing has been learned.
uint32_t learned_path_mtu(const ipv6_address& destination) {
    // Until a path reported an MTU, output need not look each packet's
    // destination up.
    if (!hostcache_has_mtus()) return 0;
    tcp_connection_key key{};
    key.ipv6 = 1;
    std::memcpy(key.foreign_address, destination.bytes, 16);
    return hostcache_get_mtu(key);
}

// Records only reductions. A reported MTU at or above the route's MTU, or at or above the one
// already cached, is ignored and returns false. For example, with a route of 1500 and a cache of
// 1400, a report of 1280 is stored and returns true, while a report of 1400 returns false.
bool record_path_mtu(const tcp_connection_key& key, uint32_t mtu) {
    uint32_t path = tcp_max_mtu(key);
    if (path != 0 && mtu >= path) return false;
    uint32_t cached = hostcache_get_mtu(key);
    if (cached != 0 && mtu >= cached) return false;
    hostcache_update_mtu(key, mtu);
    return true;
}

}  // namespace

// The lookup and record pair above, which IPv6 output and ICMPv6 reach the host cache through.
const ipv6_path_mtu_hooks tcp6_path_mtu_hooks{learned_path_mtu, record_path_mtu};

// Takes the chain from the caller: *mp is cleared before anything else, and the result is done on
// every path. offset is where the TCP header starts, past any extension headers.
int tcp6_input(mbuf** mp, int* offp, int) {
    int offset = *offp;
    mbuf* m = *mp;
    *mp = nullptr;
    // The header must lie in the first buffer, as IPv6 input arranges it.
    if (m->length < offset + tcp_header_size) {
        // A packet too short for a TCP header is counted both as received and as too short before
        // being freed.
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
    // The TCP length is the packet's total minus the headers before it: a total of 80 with an
    // offset of 40 leaves 40 bytes of segment.
    d.payload_length = mbuf_packet_header(m).total_length - offset;
    d.ttl = ip->hop_limit;
    d.tos = static_cast<uint8_t>(ip->traffic_class());
    tcp_input(m, d);
    return ipv6_nh::done;
}

uint16_t tcp_segment_checksum(const tcp_connection_key& key, const uint8_t* segment, int length) {
    uint32_t sum = internet_checksum_buffer(segment, length);
    if (!key.ipv6) {
        // 6 is TCP's protocol number. It shares one 32-bit word with the length because both are
        // 16-bit words of the pseudo header, and a one's-complement sum adds them the same either
        // way.
        sum += internet_checksum_pseudo_header(tcp_key_local_ipv4(key), tcp_key_foreign_ipv4(key),
                                               host_to_be32(static_cast<uint32_t>(length + 6)));
        return static_cast<uint16_t>(~checksum_fold16(sum));
    }
    // The 40-byte IPv6 pseudo header: source, destination, a 32-bit length, then three zero bytes
    // and the next header. The addresses have their scope removed first, so the key's scoped form
    // does not enter the sum.
    alignas(4) uint8_t pseudo[40] = {};
    ipv6_address local = ipv6_without_scope(address_of(key.local_address));
    ipv6_address foreign = ipv6_without_scope(address_of(key.foreign_address));
    std::memcpy(pseudo, local.bytes, 16);
    std::memcpy(pseudo + 16, foreign.bytes, 16);
    store_be32(pseudo + 32, static_cast<uint32_t>(length));
    pseudo[39] = ipv6_nh::tcp;
    // Each partial sum is folded to 16 bits before the two are added, so the 32-bit accumulator
    // cannot overflow. The final fold and complement give the checksum.
    sum = checksum_fold16(sum) + checksum_fold16(internet_checksum_buffer(pseudo, sizeof pseudo));
    return static_cast<uint16_t>(~checksum_fold16(sum));
}


}  // namespace Kstn::System::Net
