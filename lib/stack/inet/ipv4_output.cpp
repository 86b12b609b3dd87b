// IPv4 output: completes the header, picks tun0 and its address, completes
// delayed transport checksums, fragments at the MTU and hands each packet
// to the interface's output routine. The chain is consumed in every case.
#include <algorithm>
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"

namespace Kstn::System::Net {

namespace {

// Shared datagram id counter, kept in host order. Each fetch_add hands one caller its own value,
// and the counter wraps at 65536.
std::atomic<uint16_t> ipv4_id{0};

ipv4_header* header_of(mbuf* m) { return reinterpret_cast<ipv4_header*>(m->data); }

// Statistics only, so relaxed ordering is enough. A null address (tun0 with no address, say) skips
// counting instead of failing.
void count_out(interface_address* ia, int bytes) {
    if (!ia) return;
    ia->packets_out.fetch_add(1, std::memory_order_relaxed);
    ia->bytes_out.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

// The field is zeroed first because the checksum covers the field itself. A bare 20-byte header
// takes the fixed-size routine, and a header with options is summed over the chain.
void set_header_checksum(mbuf* m, ipv4_header* ip, int hlen) {
    ip->checksum = 0;
    ip->checksum = hlen == 20 ? ipv4_header_checksum(ip) : internet_checksum_mbuf(m, hlen, 0);
}

}  // namespace

// Seeded at random, not from the clock: a restart must not reuse ids the far end may still be reassembling.
void ipv4_output_init() { ipv4_id.store(static_cast<uint16_t>(stack_random())); }

// Returns the counter's previous value already in network order, so callers can store it straight
// into the header's id field.
uint16_t ipv4_next_id() { return host_to_be16(ipv4_id.fetch_add(1, std::memory_order_relaxed)); }

// Skips whole buffers until offset lands inside one, copies what fits, then continues at offset 0
// of the next. Returns false when the chain ends first. Example: buffers of 10 and 30 bytes,
// offset 9, length 2: one byte lands at the first buffer's end and one at the second's start.
bool mbuf_write_bytes(mbuf* chain, int offset, const void* bytes, int length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (mbuf* m = chain; m && length > 0; m = m->next) {
        if (offset >= m->length) {
            offset -= m->length;
            continue;
        }
        int n = std::min(length, m->length - offset);
        std::memcpy(m->data + offset, in, static_cast<size_t>(n));
        in += n;
        length -= n;
        offset = 0;
    }
    return length == 0;
}

// Sums the transport bytes after the IP header. checksum_data holds the checksum field's offset
// within the transport header. A UDP sum of zero goes out as 0xffff, because zero in that field
// means no checksum.
void ipv4_complete_delayed_checksum(mbuf* chain, int hlen, int total, uint32_t flags) {
    uint16_t sum = internet_checksum_mbuf(chain, total, hlen);
    if ((flags & CSUM_UDP) && sum == 0) sum = 0xffff;
    int at = hlen + static_cast<int>(mbuf_packet_header(chain).checksum_data);
    // The two bytes may lie anywhere in the chain, across a buffer boundary.
    mbuf_write_bytes(chain, at, &sum, 2);
}

// The first 4 option bytes are a first-hop address and the rest are the options. header_length
// stays 0 and m comes back unchanged when there are no option bytes, when the total would not fit
// 16 bits, or when no buffer is free. A nonzero first hop replaces the destination only when
// options are inserted.
mbuf* ipv4_insert_options(mbuf* m, mbuf* options, int* header_length) {
    *header_length = 0;
    int optlen = options->length - 4;
    ipv4_header* ip = header_of(m);
    if (optlen <= 0 || ip->total_length + optlen >= 65536) return m;
    uint32_t first_hop;
    std::memcpy(&first_hop, options->data, 4);
    if (first_hop) ip->destination = first_hop;
    // Fast path: the buffer owns its storage and has room in front. It grows forward, and the
    // 20-byte base header slides down, leaving an optlen-byte gap after it for the options.
    if (!(m->flags & MBUF_EXTERNAL) && mbuf_leading_space(m) >= optlen) {
        m->data -= optlen;
        m->length += optlen;
        std::memmove(m->data, m->data + optlen, 20);
    } else {
        // Slow path: a new first buffer takes over the packet header and holds the base header
        // plus options. The old buffer keeps only the payload.
        mbuf* n = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
        if (!n) return m;
        mbuf_move_packet_header(n, m);
        n->data += 16;
        std::memcpy(n->data, m->data, 20);
        m->data += 20;
        m->length -= 20;
        n->length = 20 + optlen;
        n->next = m;
        m = n;
    }
    // Both lengths grow by optlen. ip is reloaded because the header may now sit in another
    // buffer.
    mbuf_packet_header(m).total_length += optlen;
    ip = header_of(m);
    std::memcpy(m->data + 20, options->data + 4, static_cast<size_t>(optlen));
    *header_length = 20 + optlen;
    ip->set_version_length(20 + optlen);
    ip->total_length = static_cast<uint16_t>(ip->total_length + optlen);
    return m;
}

int ipv4_output(mbuf* m, mbuf* options, route_cache*, int flags, void*, inpcb*) {
    int hlen = 20;
    if (options) {
        int h;
        m = ipv4_insert_options(m, options, &h);
        if (h) hlen = h;
    }
    if (m->length < 20 && !(m = mbuf_pull_up(m, 20))) return STACK_ENOBUFS;
    ipv4_header* ip = header_of(m);
    // Locally built datagrams get their header filled here. The fragment field keeps only
    // don't-fragment, and a fresh id is assigned. Forwarded or raw datagrams keep the header
    // length they carry.
    if (!(flags & (IP_FORWARDING | IP_RAWOUTPUT))) {
        ip->set_version_length(hlen);
        ip->fragment &= ipv4_fragment_field::dont_fragment;
        ip->id = ipv4_next_id();
        count(ipstat.locally_sent);
    } else {
        hlen = ip->header_length();
    }
    // tun0 is the default. IP_ROUTETOIF needs a peer or same-network address and sends with TTL 1.
    // IP_SENDONES needs a matching broadcast address and rewrites the destination to all-ones.
    net_interface* ifp = tun0;
    interface_address* ia = nullptr;
    bool broadcast;
    socket_address_ipv4 dst = make_socket_address_ipv4(ip->destination);
    if (flags & IP_ROUTETOIF) {
        ia = find_interface_peer_address(as_socket_address(&dst));
        if (!ia) ia = find_interface_network(as_socket_address(&dst));
        if (!ia) {
            count(ipstat.no_route);
            mbuf_free_chain(m);
            return STACK_ENETUNREACH;
        }
        ifp = ia->interface;
        ip->ttl = 1;
        broadcast = ipv4_is_broadcast(ip->destination, ifp) != 0;
    } else if (flags & IP_SENDONES) {
        ia = find_interface_broadcast_address(as_socket_address(&dst));
        if (!ia) {
            count(ipstat.no_route);
            mbuf_free_chain(m);
            return STACK_ENETUNREACH;
        }
        ifp = ia->interface;
        ip->destination = 0xffffffffu;
        dst.address = 0xffffffffu;
        ip->ttl = 1;
        broadcast = true;
    } else {
        // The source is tun0's current (after a replace, its only) address.
        ipv4_interface_address* r = ipv4_interface_first_address(ifp);
        ia = r ? &r->ia : nullptr;
        broadcast = ipv4_is_broadcast(ip->destination, ifp) != 0;
    }
    if (!ifp) {
        count(ipstat.no_route);
        mbuf_free_chain(m);
        return STACK_ENETUNREACH;
    }
    if (ip->source == 0 && ia) {
        test_hook_reached(test_hook_point::ipv4_output_source);
        ip->source = interface_address_read(as_ipv4(ia->address)->address);
    }
    // Checked in this order: the interface cannot broadcast (EADDRNOTAVAIL), the caller did not
    // allow it (EACCES), or it exceeds the MTU (EMSGSIZE), since broadcasts are never fragmented.
    if (broadcast) {
        int error = 0;
        if (!(ifp->flags & IFF_BROADCAST_STACK)) error = STACK_EADDRNOTAVAIL;
        else if (!(flags & IP_ALLOWBROADCAST)) error = STACK_EACCES;
        else if (ip->total_length > static_cast<int>(ifp->mtu)) error = STACK_EMSGSIZE;
        if (error) {
            mbuf_free_chain(m);
            return error;
        }
        m->flags |= M_BCAST;
    } else {
        m->flags &= ~uint32_t{M_BCAST};
    }
    // Loopback-network addresses may use only a loopback interface.
    if (!(ifp->flags & IFF_LOOPBACK_STACK) &&
        (ipv4_is_loopback_net(ip->destination) || ipv4_is_loopback_net(ip->source))) {
        count(ipstat.bad_address);
        mbuf_free_chain(m);
        return STACK_EADDRNOTAVAIL;
    }
    packet_header& ph = mbuf_packet_header(m);
    ph.checksum_flags |= CSUM_IP;
    // The delayed checksum is completed once here and its flag cleared, so ipv4_fragment does not
    // repeat it.
    if (ph.checksum_flags & CSUM_DELAY_DATA) {
        ipv4_complete_delayed_checksum(m, hlen, ip->total_length, ph.checksum_flags);
        ph.checksum_flags &= ~uint32_t{CSUM_DELAY_DATA};
    }
    // Total length and fragment field are host order until here. They are swapped just before the
    // header checksum, which must cover wire bytes. Example: MTU 1500 sends 1500 bytes whole but
    // fragments 1501. Forwarded traffic is not counted per address.
    if (ip->total_length <= static_cast<int>(ifp->mtu)) {
        int total = ip->total_length;
        ip->total_length = host_to_be16(ip->total_length);
        ip->fragment = host_to_be16(ip->fragment);
        set_header_checksum(m, ip, hlen);
        if (!(flags & IP_FORWARDING)) count_out(ia, total);
        return ifp->output(ifp, m, as_socket_address(&dst), nullptr);
    }
    if (ip->fragment & ipv4_fragment_field::dont_fragment) {
        count(ipstat.cannot_fragment);
        mbuf_free_chain(m);
        return STACK_EMSGSIZE;
    }
    int error = ipv4_fragment(ip, &m, static_cast<int>(ifp->mtu), 0, ph.checksum_flags);
    // On failure, m may still lead a next_packet list of fragments already built, and each is
    // freed.
    if (error) {
        while (m) {
            mbuf* next = m->next_packet;
            m->next_packet = nullptr;
            mbuf_free_chain(m);
            m = next;
        }
        return error;
    }
    // After the first output error, the remaining fragments are freed unsent. The error is
    // returned, and fragmented is counted only if every send succeeded.
    for (mbuf* next; m; m = next) {
        next = m->next_packet;
        m->next_packet = nullptr;
        if (error) {
            mbuf_free_chain(m);
            continue;
        }
        count_out(ia, mbuf_packet_header(m).total_length);
        error = ifp->output(ifp, m, as_socket_address(&dst), nullptr);
    }
    if (!error) count(ipstat.fragmented);
    return error;
}

// The caller's chain becomes the first fragment, and new fragments follow it through next_packet.
// ip's length and fragment fields are read in host order.
int ipv4_fragment(ipv4_header* ip, mbuf** slot, int mtu, uint32_t offload, uint32_t checksum_flags) {
    mbuf* m0 = *slot;
    int hlen = ip->header_length();
    if (ip->fragment & ipv4_fragment_field::dont_fragment) {
        count(ipstat.cannot_fragment);
        return STACK_EMSGSIZE;
    }
    // Payload per fragment, rounded down to 8 bytes. Example: MTU 1500, hlen 20, total 4000: len
    // 1480. Fragments start at 1500 and 2980, with pieces 1480 and 1020 and offset fields 185 and
    // 370.
    int len = (mtu - hlen) & ~7;
    if (len < 8) return STACK_EMSGSIZE;
    int total = ip->total_length;
    // Completed before any data is copied out, because the sum spans the whole datagram. The
    // offload bit given skips it.
    if ((checksum_flags & CSUM_DELAY_DATA) && !(offload & 0x8)) {
        ipv4_complete_delayed_checksum(m0, hlen, total, checksum_flags);
        mbuf_packet_header(m0).checksum_flags &= ~uint32_t{CSUM_DELAY_DATA};
    }
    // The options that every fragment carries.
    uint8_t copied[40];
    int copied_length = 0;
    // Copies only options with the copied bit, plus NOPs. The scan stops at an end option or a
    // malformed length. hlen is at most 60, so 40 bytes hold them all.
    for (int k = 20; k < hlen;) {
        uint8_t opt = m0->data[k];
        if (opt == ipv4_option::end) break;
        if (opt == ipv4_option::nop) {
            copied[copied_length++] = opt;
            ++k;
            continue;
        }
        int olen = k + 1 < hlen ? m0->data[k + 1] : 0;
        if (olen < 2 || k + olen > hlen) break;
        if (opt & ipv4_option::copied) {
            std::memcpy(copied + copied_length, m0->data + k, static_cast<size_t>(olen));
            copied_length += olen;
        }
        k += olen;
    }
    while (copied_length & 3) copied[copied_length++] = ipv4_option::end;
    int mhlen = 20 + copied_length;

    int fragments = 1;
    int error = 0;
    mbuf** tail = &m0->next_packet;
    uint16_t base_fragment = ip->fragment;
    for (int off = hlen + len; off < total; off += len) {
        mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
        if (!m) {
            count(ipstat.output_dropped);
            error = STACK_ENOBUFS;
            break;
        }
        // Each new fragment inherits the multicast flag.
        m->flags |= (m0->flags & M_MCAST) | M_FRAG;
        m->data += 16;
        std::memcpy(m->data, ip, 20);
        std::memcpy(m->data + 20, copied, static_cast<size_t>(copied_length));
        m->length = mhlen;
        ipv4_header* mh = header_of(m);
        mh->set_version_length(mhlen);
        // The original fragment field plus this piece's offset in 8-byte units. More-fragments is
        // set on all but the last piece.
        uint16_t field = static_cast<uint16_t>(base_fragment + (off - hlen) / 8);
        int piece = len;
        if (off + len >= total) {
            piece = total - off;
            m->flags |= M_LASTFRAG;
        } else {
            field |= ipv4_fragment_field::more_fragments;
        }
        mh->total_length = host_to_be16(static_cast<uint16_t>(mhlen + piece));
        // On copy failure, the header buffer is freed and the loop stops. Fragments already linked
        // stay on m0's list for the caller to free.
        m->next = mbuf_copy(m0, off, piece, 0);
        if (!m->next) {
            mbuf_free_one(m);
            count(ipstat.output_dropped);
            error = STACK_ENOBUFS;
            break;
        }
        mbuf_packet_header(m).total_length = mhlen + piece;
        mbuf_packet_header(m).receiving_interface = nullptr;
        mbuf_packet_header(m).checksum_flags = mbuf_packet_header(m0).checksum_flags;
        mh->fragment = host_to_be16(field);
        if (mbuf_packet_header(m).checksum_flags & CSUM_IP) set_header_checksum(m, mh, mhlen);
        *tail = m;
        tail = &m->next_packet;
        ++fragments;
    }
    if (error) return error;
    // checksum_data now holds the fragment count. The trim shrinks m0 to hlen + len bytes, whose
    // tail the later fragments carry, and the first fragment gets more-fragments.
    m0->flags |= M_FIRSTFRAG | M_FRAG;
    mbuf_packet_header(m0).checksum_data = static_cast<uint32_t>(fragments);
    count(ipstat.output_fragments, static_cast<uint32_t>(fragments));
    mbuf_trim(m0, hlen + len - total);
    ip->total_length = host_to_be16(static_cast<uint16_t>(hlen + len));
    ip->fragment = host_to_be16(static_cast<uint16_t>(ip->fragment | ipv4_fragment_field::more_fragments));
    if (mbuf_packet_header(m0).checksum_flags & CSUM_IP) set_header_checksum(m0, ip, hlen);
    return 0;
}

}  // namespace Kstn::System::Net
