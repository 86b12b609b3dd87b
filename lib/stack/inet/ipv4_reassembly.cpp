// IPv4 fragment reassembly. Fragments arrive with their headers as on the
// wire. While a fragment waits, its packet header's protocol-header
// pointer points at its IP header, its data starts after that header, and
// the header's total-length and fragment fields hold the fragment's
// payload length and byte offset (host order: the queue's own bookkeeping,
// never seen outside); more-fragments is mirrored in the chain flag
// M_FRAG. The datagram handed back has a wire-order header again.
//
// Limits: 256 queues, 128 fragments a datagram, 30 s lifetime, and a
// global cap on the buffers incomplete datagrams hold (the oldest queue is
// evicted first), so that fragments cannot exhaust the shared buffers.
#include <cstring>

#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace Kstn::System::Net {

namespace {

struct ipq {
    ipq* next;  // bucket list
    ipq* older;  // age list, oldest at age_head
    ipq* newer;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t id;  // as on the wire
    mbuf* fragments;
    uint32_t source, destination;
    int fragment_count;
    int buffers;  // mbufs held by this queue's fragments
    uint32_t bucket;
};

// All guarded by reassembly_lock.
stack_mutex reassembly_lock;
zone ipq_zone;
ipq* buckets[ipv4_reassembly_buckets];
ipq* age_head;  // oldest
ipq* age_tail;  // newest
int live_queues;
int held_buffers;

ipv4_header* frag_header(mbuf* m) { return static_cast<ipv4_header*>(mbuf_packet_header(m).protocol_header); }

int buffer_count(const mbuf* m) {
    int n = 0;
    for (; m; m = m->next) ++n;
    return n;
}

uint32_t bucket_of(uint32_t source, uint16_t id) {
    const auto* s = reinterpret_cast<const uint8_t*>(&source);
    const auto* i = reinterpret_cast<const uint8_t*>(&id);
    return ((s[0] ^ i[0]) | ((s[1] ^ i[1]) << 8)) & (ipv4_reassembly_buckets - 1);
}

void free_queue(ipq* q, std::atomic<uint32_t>* counter) {
    for (ipq** p = &buckets[q->bucket]; *p; p = &(*p)->next) {
        if (*p == q) {
            *p = q->next;
            break;
        }
    }
    if (q->older) q->older->newer = q->newer; else age_head = q->newer;
    if (q->newer) q->newer->older = q->older; else age_tail = q->older;
    mbuf* m = q->fragments;
    while (m) {
        mbuf* next = m->next_packet;
        if (counter) count(*counter);
        mbuf_free_chain(m);
        m = next;
    }
    held_buffers -= q->buffers;
    --live_queues;
    zone_free(&ipq_zone, q);
}

void drop_fragment(mbuf* m, ipq* q) {
    count(ipstat.fragments_dropped);
    if (q) q->fragment_count -= 1;
    mbuf_free_chain(m);
}

}  // namespace

void ipv4_reassembly_init() {
    stack_mutex_init(&reassembly_lock);
    zone_create("ipq", sizeof(ipq), nullptr, nullptr, &ipq_zone);
    zone_set_capacity(&ipq_zone, ipv4_reassembly_max_queues);
}

mbuf* ipv4_reassemble(mbuf* m) {
    ipv4_header* ip = reinterpret_cast<ipv4_header*>(m->data);
    int hlen = ip->header_length();
    stack_lock_guard g(&reassembly_lock);
    uint16_t wire_id = ip->id;
    uint32_t b = bucket_of(ip->source, wire_id);
    ipq* q = buckets[b];
    while (q && !(q->id == wire_id && q->source == ip->source && q->destination == ip->destination &&
                  q->protocol == ip->protocol))
        q = q->next;

    int length = load_be16(&ip->total_length) - hlen;
    uint16_t fragment_field = load_be16(&ip->fragment);
    if (fragment_field & ipv4_fragment_field::more_fragments) {
        if (length == 0 || (length & 7)) {
            count(ipstat.too_small);
            mbuf_free_chain(m);
            return nullptr;
        }
        m->flags |= M_FRAG;
    } else {
        m->flags &= ~uint32_t{M_FRAG};
    }
    int offset = (fragment_field & ipv4_fragment_field::offset_mask) * 8;
    count(ipstat.fragments_received);
    mbuf_packet_header(m).protocol_header = ip;
    m->data += hlen;
    m->length -= hlen;
    ip->total_length = static_cast<uint16_t>(length);
    ip->fragment = static_cast<uint16_t>(offset);

    int buffers = buffer_count(m);
    // Keep the buffers held by incomplete datagrams under the cap: evict
    // the oldest queues (never the one this fragment joins).
    while (held_buffers + buffers > ipv4_reassembly_max_buffers && age_head && age_head != q)
        free_queue(age_head, &ipstat.fragments_dropped);
    if (held_buffers + buffers > ipv4_reassembly_max_buffers) {
        // Not yet counted in its queue: the queue's count stays.
        drop_fragment(m, nullptr);
        return nullptr;
    }

    if (!q) {
        q = static_cast<ipq*>(zone_alloc(&ipq_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
        if (!q) {
            drop_fragment(m, nullptr);
            return nullptr;
        }
        q->bucket = b;
        q->next = buckets[b];
        buckets[b] = q;
        q->older = age_tail;
        if (age_tail) age_tail->newer = q; else age_head = q;
        age_tail = q;
        ++live_queues;
        q->fragment_count = 1;
        q->ttl = ipv4_reassembly_ttl;
        q->protocol = ip->protocol;
        q->id = wire_id;
        q->source = ip->source;
        q->destination = ip->destination;
        q->fragments = m;
        m->next_packet = nullptr;
        q->buffers = buffers;
        held_buffers += buffers;
        return nullptr;
    }
    q->fragment_count += 1;

    // ECN against the first fragment.
    int ecn = ip->tos & 3;
    int first_ecn = frag_header(q->fragments)->tos & 3;
    if (ecn == 3) {
        if (first_ecn == 0) {
            drop_fragment(m, q);
            return nullptr;
        }
        if (first_ecn != 3) frag_header(q->fragments)->tos |= 3;
    }
    if (ecn == 0 && first_ecn != 0) {
        drop_fragment(m, q);
        return nullptr;
    }

    // The first queued fragment that begins after this one.
    mbuf* prev = nullptr;
    mbuf* p = q->fragments;
    while (p && frag_header(p)->fragment <= offset) {
        prev = p;
        p = p->next_packet;
    }
    if (prev) {
        int i = frag_header(prev)->fragment + frag_header(prev)->total_length - offset;
        if (i > 0) {
            if (i >= ip->total_length) {
                drop_fragment(m, q);
                return nullptr;
            }
            mbuf_trim(m, i);
            mbuf_packet_header(m).checksum_flags = 0;
            offset += i;
            ip->fragment = static_cast<uint16_t>(offset);
            ip->total_length = static_cast<uint16_t>(ip->total_length - i);
        }
    }
    if (prev) {
        m->next_packet = prev->next_packet;
        prev->next_packet = m;
    } else {
        m->next_packet = q->fragments;
        q->fragments = m;
    }
    q->buffers += buffers;
    held_buffers += buffers;
    // Following fragments this one overlaps: the first-arrived data is kept
    // only where this one does not cover it.
    int end = offset + ip->total_length;
    for (mbuf* n = m->next_packet; n && end > frag_header(n)->fragment;) {
        ipv4_header* nh = frag_header(n);
        int i = end - nh->fragment;
        if (i < nh->total_length) {
            nh->total_length = static_cast<uint16_t>(nh->total_length - i);
            nh->fragment = static_cast<uint16_t>(nh->fragment + i);
            mbuf_trim(n, i);
            mbuf_packet_header(n).checksum_flags = 0;
            break;
        }
        mbuf* next = n->next_packet;
        m->next_packet = next;
        int nb = buffer_count(n);
        q->buffers -= nb;
        held_buffers -= nb;
        drop_fragment(n, q);
        n = next;
    }

    // Complete?
    int next_offset = 0;
    mbuf* last = nullptr;
    for (mbuf* f = q->fragments; f; f = f->next_packet) {
        if (frag_header(f)->fragment != next_offset) {
            last = nullptr;
            next_offset = -1;
            break;
        }
        next_offset += frag_header(f)->total_length;
        last = f;
    }
    if (next_offset < 0 || !last || (last->flags & M_FRAG)) {
        if (q->fragment_count > ipv4_reassembly_max_fragments) free_queue(q, &ipstat.fragments_dropped);
        return nullptr;
    }
    ipv4_header* first_ip = frag_header(q->fragments);
    int first_hlen = first_ip->header_length();
    if (first_hlen + next_offset >= 65536) {
        count(ipstat.too_long);
        free_queue(q, &ipstat.fragments_dropped);
        return nullptr;
    }

    // Join the fragments.
    mbuf* whole = q->fragments;
    mbuf* rest = whole->next_packet;
    whole->next_packet = nullptr;
    uint32_t flags = mbuf_packet_header(whole).checksum_flags;
    uint64_t data = mbuf_packet_header(whole).checksum_data;
    while (rest) {
        mbuf* next = rest->next_packet;
        rest->next_packet = nullptr;
        flags &= mbuf_packet_header(rest).checksum_flags;
        data += mbuf_packet_header(rest).checksum_data;
        // The later fragments lose their packet headers inside the chain.
        while (packet_tag* t = mbuf_packet_header(rest).tags) packet_tag_delete(rest, t);
        rest->flags &= ~uint32_t{MBUF_PACKET_HEADER};
        mbuf* tail = whole;
        while (tail->next) tail = tail->next;
        tail->next = rest;
        rest = next;
    }
    mbuf_packet_header(whole).checksum_flags = flags;
    data = (data & 0xffff) + (data >> 16);
    mbuf_packet_header(whole).checksum_data = static_cast<uint32_t>(data);
    store_be16(&first_ip->total_length, static_cast<uint16_t>(first_hlen + next_offset));
    first_ip->source = q->source;
    first_ip->destination = q->destination;
    first_ip->fragment = 0;
    q->fragments = nullptr;
    free_queue(q, nullptr);
    whole->data -= first_hlen;
    whole->length += first_hlen;
    whole->flags &= ~uint32_t{M_FRAG};
    mbuf_packet_header(whole).total_length = mbuf_chain_length(whole);
    count(ipstat.reassembled);
    return whole;
}

void ipv4_slow_timer() {
    stack_lock_guard g(&reassembly_lock);
    for (ipq* q = age_head; q;) {
        ipq* newer = q->newer;
        if (--q->ttl == 0) free_queue(q, &ipstat.fragments_timed_out);
        q = newer;
    }
}

void ipv4_drain() {
    stack_lock_guard g(&reassembly_lock);
    while (age_head) free_queue(age_head, &ipstat.fragments_dropped);
}

int ipv4_reassembly_queue_count() {
    stack_lock_guard g(&reassembly_lock);
    return live_queues;
}

int ipv4_reassembly_buffer_count() {
    stack_lock_guard g(&reassembly_lock);
    return held_buffers;
}

}  // namespace Kstn::System::Net
