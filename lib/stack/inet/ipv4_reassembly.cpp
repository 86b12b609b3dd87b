// IPv4 fragment reassembly. Fragments arrive with their headers as on the
// wire. While a fragment waits, its packet header's protocol-header
// pointer points at its IP header, its data starts after that header, and
// the header's total-length and fragment fields hold the fragment's
// payload length and byte offset (host order: the queue's own bookkeeping,
// never seen outside); more-fragments is mirrored in the chain flag
// M_FRAG. The datagram handed back has a wire-order header again.
//
// ipv4_reassemble runs a fragment through the phases both families share
// (ip_reassembly.h), each saying whether it goes on:
//   take_fragment -> find_queue -> make_room -> open_queue (a new datagram
//   waits there alone) -> congestion_marks -> reject_overlap -> insert
//   -> try_complete
//
// Limits: 256 queues, 128 fragments a datagram, 30 s lifetime, and a
// global cap on the buffers incomplete datagrams hold (the oldest queue is
// evicted first): 256 datagrams of 128 fragments could otherwise hold the
// whole pool, and every connection needs buffers.
#include <cstring>

#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/inet/ip_reassembly.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace Kstn::System::Net {

namespace {

struct ipq : reassembly_queue {
    ipq* next;  // bucket list
    uint32_t bucket;
    uint8_t protocol;
    uint16_t id;  // as on the wire
    mbuf* fragments;  // linked through next_packet, by offset
    uint32_t source, destination;
};

// Buckets and queues are guarded by the table's lock.
reassembly_table table;
zone ipq_zone;
ipq* buckets[ipv4_reassembly_buckets];

ipq* ipq_of(reassembly_queue* q) { return static_cast<ipq*>(q); }

ipv4_header* frag_header(mbuf* m) { return static_cast<ipv4_header*>(mbuf_packet_header(m).protocol_header); }

uint32_t bucket_of(uint32_t source, uint16_t id) {
    const auto* s = reinterpret_cast<const uint8_t*>(&source);
    const auto* i = reinterpret_cast<const uint8_t*>(&id);
    return ((s[0] ^ i[0]) | ((s[1] ^ i[1]) << 8)) & (ipv4_reassembly_buckets - 1);
}

// Frees the queue and its fragments, each counted on `counter` when given.
void ipv4_free_reassembly(ipq* q, std::atomic<uint32_t>* counter) {
    for (ipq** p = &buckets[q->bucket]; *p; p = &(*p)->next) {
        if (*p == q) {
            *p = q->next;
            break;
        }
    }
    reassembly_close(&table, q);
    mbuf* m = q->fragments;
    while (m) {
        mbuf* next = m->next_packet;
        if (counter) count(*counter);
        mbuf_free_chain(m);
        m = next;
    }
    zone_free(&ipq_zone, q);
}

// One fragment on its way through the phases. The chain is the phases'
// until a queue holds it; a phase that drops it counts it and stops.
struct fragment_input {
    mbuf_chain fragment;
    ipv4_header* ip;
    int header_length;
    int offset = 0;  // bytes
    int length = 0;  // payload bytes
    int buffers = 0;
    ipq* q = nullptr;
    mbuf* previous = nullptr;  // the queued fragment it follows, if any

    bool drop() {
        count(ipstat.fragments_dropped);
        fragment.reset();
        return false;
    }
};

// A fragment with more to follow must carry a nonzero multiple of 8
// bytes. It then waits with its data after the header and its length and
// offset in the header's fields.
bool take_fragment(fragment_input& c) {
    mbuf* m = c.fragment.get();
    ipv4_header* ip = c.ip;
    c.length = load_be16(&ip->total_length) - c.header_length;
    uint16_t fragment_field = load_be16(&ip->fragment);
    if (fragment_field & ipv4_fragment_field::more_fragments) {
        if (c.length == 0 || (c.length & 7)) {
            count(ipstat.too_small);
            return c.drop();
        }
        m->flags |= M_FRAG;
    } else {
        m->flags &= ~uint32_t{M_FRAG};
    }
    c.offset = (fragment_field & ipv4_fragment_field::offset_mask) * 8;
    count(ipstat.fragments_received);
    mbuf_packet_header(m).protocol_header = ip;
    m->data += c.header_length;
    m->length -= c.header_length;
    ip->total_length = static_cast<uint16_t>(c.length);
    ip->fragment = static_cast<uint16_t>(c.offset);
    c.buffers = reassembly_buffer_count(m);
    return true;
}

void find_queue(fragment_input& c) {
    const ipv4_header* ip = c.ip;
    ipq* q = buckets[bucket_of(ip->source, ip->id)];
    while (q && !(q->id == ip->id && q->source == ip->source && q->destination == ip->destination &&
                  q->protocol == ip->protocol))
        q = q->next;
    c.q = q;
}

// Under the buffer cap: older datagrams give way (never the one this
// fragment joins).
bool make_room(fragment_input& c) {
    if (reassembly_make_room(&table, c.q, c.buffers,
                             [](reassembly_queue* q) { ipv4_free_reassembly(ipq_of(q), &ipstat.fragments_dropped); }))
        return true;
    return c.drop();
}

// The first fragment of a datagram to arrive opens its queue and waits
// there alone.
bool open_queue(fragment_input& c) {
    if (c.q) return true;
    ipq* q = reassembly_may_open(&table) ? static_cast<ipq*>(zone_alloc(&ipq_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO))
                                         : nullptr;
    if (!q) return c.drop();
    const ipv4_header* ip = c.ip;
    q->bucket = bucket_of(ip->source, ip->id);
    q->next = buckets[q->bucket];
    buckets[q->bucket] = q;
    q->protocol = ip->protocol;
    q->id = ip->id;
    q->source = ip->source;
    q->destination = ip->destination;
    reassembly_open(&table, q);
    mbuf* m = c.fragment.release();
    m->next_packet = nullptr;
    q->fragments = m;
    reassembly_hold(&table, q, c.buffers);
    return false;
}

// Congestion marks against the first fragment's: CE joins only an
// ECN-capable datagram (and marks it CE), not-ECT only a not-ECT one.
bool congestion_marks(fragment_input& c) {
    int ecn = c.ip->tos & 3;
    ipv4_header* first = frag_header(c.q->fragments);
    int first_ecn = first->tos & 3;
    if (ecn == 3) {
        if (first_ecn == 0) return c.drop();
        if (first_ecn != 3) first->tos |= 3;
    }
    if (ecn == 0 && first_ecn != 0) return c.drop();
    return true;
}

// The bytes the fragment shares with the one before it are held already:
// it loses them from its head, or goes when that is all it brings.
bool reject_overlap(fragment_input& c) {
    mbuf* prev = nullptr;
    for (mbuf* p = c.q->fragments; p && frag_header(p)->fragment <= c.offset; p = p->next_packet) prev = p;
    c.previous = prev;
    if (!prev) return true;
    int i = frag_header(prev)->fragment + frag_header(prev)->total_length - c.offset;
    if (i <= 0) return true;
    if (i >= c.length) return c.drop();
    mbuf* m = c.fragment.get();
    mbuf_trim(m, i);
    mbuf_packet_header(m).checksum_flags = 0;
    c.offset += i;
    c.length -= i;
    c.ip->fragment = static_cast<uint16_t>(c.offset);
    c.ip->total_length = static_cast<uint16_t>(c.length);
    return true;
}

// Linked in after its predecessor. The fragments after it that it covers
// give way: one partly covered loses the covered head, one wholly covered
// goes.
void insert(fragment_input& c) {
    ipq* q = c.q;
    mbuf* m = c.fragment.release();
    if (c.previous) {
        m->next_packet = c.previous->next_packet;
        c.previous->next_packet = m;
    } else {
        m->next_packet = q->fragments;
        q->fragments = m;
    }
    reassembly_hold(&table, q, c.buffers);
    int end = c.offset + c.length;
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
        reassembly_let_go(&table, q, reassembly_buffer_count(n));
        count(ipstat.fragments_dropped);
        mbuf_free_chain(n);
        n = next;
    }
}

// The fragments end to end from 0 up to one without more-fragments, or
// the payload bytes they hold so far (-1 at a gap or with more to come).
int contiguous_payload(ipq* q) {
    int next_offset = 0;
    mbuf* last = nullptr;
    for (mbuf* f = q->fragments; f; f = f->next_packet) {
        if (frag_header(f)->fragment != next_offset) return -1;
        next_offset += frag_header(f)->total_length;
        last = f;
    }
    return last && !(last->flags & M_FRAG) ? next_offset : -1;
}

// The whole datagram, once every byte is there: one chain with a wire-order
// header. An incomplete datagram holding more fragments than one may is
// given up; so is a complete one too long for an IPv4 header.
mbuf* try_complete(fragment_input& c) {
    ipq* q = c.q;
    int payload = contiguous_payload(q);
    if (payload < 0) {
        if (reassembly_too_many(&table, q)) ipv4_free_reassembly(q, &ipstat.fragments_dropped);
        return nullptr;
    }
    ipv4_header* first_ip = frag_header(q->fragments);
    int first_hlen = first_ip->header_length();
    if (first_hlen + payload >= 65536) {
        count(ipstat.too_long);
        ipv4_free_reassembly(q, &ipstat.fragments_dropped);
        return nullptr;
    }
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
    store_be16(&first_ip->total_length, static_cast<uint16_t>(first_hlen + payload));
    first_ip->source = q->source;
    first_ip->destination = q->destination;
    first_ip->fragment = 0;
    q->fragments = nullptr;
    ipv4_free_reassembly(q, nullptr);
    whole->data -= first_hlen;
    whole->length += first_hlen;
    whole->flags &= ~uint32_t{M_FRAG};
    mbuf_packet_header(whole).total_length = mbuf_chain_length(whole);
    count(ipstat.reassembled);
    return whole;
}

}  // namespace

void ipv4_reassembly_init() {
    reassembly_table_init(&table, {.queues = ipv4_reassembly_max_queues,
                                   .fragments = -1,
                                   .fragments_per_datagram = ipv4_reassembly_max_fragments,
                                   .buffers = ipv4_reassembly_max_buffers,
                                   .ttl = ipv4_reassembly_ttl});
    zone_create("ipq", sizeof(ipq), nullptr, nullptr, &ipq_zone);
    zone_set_capacity(&ipq_zone, ipv4_reassembly_max_queues);
}

mbuf* ipv4_reassemble(mbuf* m) {
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    fragment_input c{.fragment = mbuf_chain(m), .ip = ip, .header_length = ip->header_length()};
    if (!take_fragment(c)) return nullptr;
    stack_lock_guard g(&table.lock);
    find_queue(c);
    if (!(make_room(c) && open_queue(c) && congestion_marks(c) && reject_overlap(c))) return nullptr;
    insert(c);
    return try_complete(c);
}

void ipv4_slow_timer() {
    stack_lock_guard g(&table.lock);
    auto expire = [](reassembly_queue* q) { ipv4_free_reassembly(ipq_of(q), &ipstat.fragments_timed_out); };
    reassembly_age(&table, expire,
                   [](reassembly_queue* q) { ipv4_free_reassembly(ipq_of(q), &ipstat.fragments_dropped); });
}

void ipv4_drain() {
    stack_lock_guard g(&table.lock);
    reassembly_drain(&table, [](reassembly_queue* q) { ipv4_free_reassembly(ipq_of(q), &ipstat.fragments_dropped); });
}

int ipv4_reassembly_queue_count() {
    stack_lock_guard g(&table.lock);
    return table.queues;
}

int ipv4_reassembly_buffer_count() {
    stack_lock_guard g(&table.lock);
    return table.buffers;
}

}  // namespace Kstn::System::Net
