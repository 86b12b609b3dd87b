// IPv6 fragment reassembly (RFC 8200 section 4.5). Fragments wait whole
// (IPv6 header, unfragmentable headers, fragment header, data) in a queue
// per (identification, source, destination), ordered by offset, until the
// datagram is complete; it then continues through the dispatch loop with
// the first fragment's next header.
//
// ipv6_fragment_input checks the fragment on its own, then runs it under
// the reassembly lock through the phases both families share
// (ip_reassembly.h), each saying whether it goes on:
//   find_queue -> within_largest_payload -> reject_overlap -> make_room
//   -> make_record -> open_queue -> first_fragment -> congestion_marks
//   -> insert -> try_complete
// Errors found under the lock are sent once it is released: sending takes
// the locks of output.
//
// Limits: queues and queued fragments (a fragment beyond either is
// refused), the clusters incomplete datagrams hold (a share of the pool of
// their own, oldest evicted first), a 60 s lifetime. An overlap discards
// the whole datagram silently; an exact duplicate is dropped alone.
#include <cstring>

#include "lib/stack/inet/ip_reassembly.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace Kstn::System::Net {

namespace {

struct fragment_record {
    fragment_record* next;  // by offset
    mbuf* packet;
    uint32_t flow;    // flow word of the fragment's header (ECN bits 20-21)
    int data_offset;  // behind the fragment header
    int offset;       // fragment offset, bytes
    int length;       // data bytes
    bool more;
    int clusters;
};

struct ip6q : reassembly_queue {
    fragment_record* fragments;
    uint32_t identification;  // as received
    ipv6_address source, destination;
    uint8_t next_header;
    int unfragmentable;  // -1 until the first fragment arrived
};

// Queues and records are guarded by the table's lock.
reassembly_table table;
zone queue_zone;
zone fragment_zone;

ip6q* ip6q_of(reassembly_queue* q) { return static_cast<ip6q*>(q); }

void free_record(fragment_record* f) {
    mbuf_free_chain(f->packet);
    zone_free(&fragment_zone, f);
}

// Errors found under the lock, sent once it is released. Fragments of a
// queue keep their records until then.
struct deferred_errors {
    fragment_record* time_exceeded = nullptr;  // first fragments of datagrams given up
    fragment_record* too_long = nullptr;       // fragments that end past the largest payload
    mbuf* refused = nullptr;                   // the arriving fragment, for the same reason
    uint32_t refused_pointer = 0;

    void send() {
        while (fragment_record* f = time_exceeded) {
            time_exceeded = f->next;
            icmpv6_error(f->packet, icmpv6_type::time_exceeded, 1, 0);
            zone_free(&fragment_zone, f);
        }
        while (fragment_record* f = too_long) {
            too_long = f->next;
            // Pointing at the fragment's own offset field.
            icmpv6_error(f->packet, icmpv6_type::parameter_problem, icmpv6_parameter::header,
                         static_cast<uint32_t>(f->data_offset - 8 + 2));
            zone_free(&fragment_zone, f);
        }
        if (refused) {
            icmpv6_error(refused, icmpv6_type::parameter_problem, icmpv6_parameter::header, refused_pointer);
            refused = nullptr;
        }
    }
};

// Frees a queue with its fragments. With errors given, the first fragment
// waits there to be answered with time exceeded (reassembly).
void ipv6_free_reassembly(ip6q* q, deferred_errors* errors) {
    reassembly_close(&table, q);
    for (fragment_record* f = q->fragments; f;) {
        fragment_record* next = f->next;
        if (errors && f->offset == 0) {
            f->next = errors->time_exceeded;
            errors->time_exceeded = f;
        } else {
            free_record(f);
        }
        f = next;
    }
    zone_free(&queue_zone, q);
}

// A queue given up without a word, its fragments counted dropped.
void discard(ip6q* q) {
    count6(ip6stat.fragments_dropped, static_cast<uint64_t>(q->held_fragments));
    ipv6_free_reassembly(q, nullptr);
}

void overflow(reassembly_queue* q) {
    count6(ip6stat.fragment_overflow);
    discard(ip6q_of(q));
}

// The next-header byte that names the header at offset: the IPv6 header's,
// or that of the extension header ending there.
uint8_t* naming_field(mbuf* m, int offset) {
    if (offset == IPV6_HEADER_LENGTH) return m->data + 6;
    int at = IPV6_HEADER_LENGTH;
    int type = reinterpret_cast<ipv6_header*>(m->data)->next_header;
    while (at < offset && at + 2 <= m->length) {
        int length = type == ipv6_nh::fragment ? 8 : ipv6_extension_length(type, m->data[at + 1]);
        if (at + length == offset) return m->data + at;
        type = m->data[at];
        at += length;
    }
    return nullptr;
}

// Removes the 8-byte fragment header at offset and names next_header in
// its place. False when the buffers cannot be rearranged (m is then freed).
bool remove_fragment_header(mbuf** mp, int offset, uint8_t next_header) {
    mbuf* m = *mp;
    if (m->length >= offset + 8) {
        std::memmove(m->data + 8, m->data, static_cast<size_t>(offset));
        m->data += 8;
        m->length -= 8;
        mbuf_packet_header(m).total_length -= 8;
    } else {
        mbuf* tail = mbuf_split(m, offset, 0);
        if (!tail) {
            mbuf_free_chain(m);
            *mp = nullptr;
            return false;
        }
        mbuf_trim(tail, 8);
        tail->flags &= ~uint32_t{MBUF_PACKET_HEADER};
        mbuf* end = m;
        while (end->next) end = end->next;
        end->next = tail;
        mbuf_packet_header(m).total_length = mbuf_chain_length(m);
    }
    if (uint8_t* field = naming_field(m, offset)) *field = next_header;
    return true;
}

// One fragment on its way through the phases. The packet is the phases'
// until a queue holds it; a phase that drops it counts it and stops.
struct fragment_input {
    mbuf_chain packet;
    int offset;  // of the fragment header
    uint32_t identification;
    int fragment_offset;  // bytes
    int length;           // data bytes
    bool more;
    uint8_t next_header;
    uint32_t flow;
    ipv6_address source, destination;
    int clusters = 0;
    ip6q* q = nullptr;
    fragment_record* record = nullptr;  // its record, until a queue holds it
    deferred_errors& errors;

    bool drop() {
        count6(ip6stat.fragments_dropped);
        packet.reset();
        if (record) zone_free(&fragment_zone, record);
        record = nullptr;
        return false;
    }
};

void find_queue(fragment_input& c) {
    for (reassembly_queue* r = table.newest; r; r = r->older) {
        ip6q* q = ip6q_of(r);
        if (q->identification == c.identification && q->source == c.source && q->destination == c.destination) {
            c.q = q;
            return;
        }
    }
}

// No fragment may end past the largest payload, counted from the end of
// the unfragmentable part once the first fragment told it: the sender
// hears of the fragment's offset field.
bool within_largest_payload(fragment_input& c) {
    int unfragmentable = c.fragment_offset == 0 ? c.offset - IPV6_HEADER_LENGTH : (c.q ? c.q->unfragmentable : -1);
    int end = c.fragment_offset + c.length;
    if ((unfragmentable >= 0 && unfragmentable + end > IPV6_MAX_PAYLOAD) || end > IPV6_MAX_PAYLOAD) {
        c.errors.refused = c.packet.release();
        c.errors.refused_pointer = static_cast<uint32_t>(c.offset + 2);
        return false;
    }
    return true;
}

// An exact duplicate goes alone; any other overlap ends the whole datagram
// (RFC 8200: overlapping fragments are never reassembled).
bool reject_overlap(fragment_input& c) {
    if (!c.q) return true;
    for (fragment_record* f = c.q->fragments; f; f = f->next) {
        if (f->offset == c.fragment_offset && f->length == c.length && f->more == c.more) return c.drop();
        if (f->offset < c.fragment_offset + c.length && c.fragment_offset < f->offset + f->length) {
            discard(c.q);
            c.q = nullptr;
            return c.drop();
        }
    }
    return true;
}

// Beyond the fragment limit the fragment is refused; under the cluster cap
// older datagrams give way (never the one it joins).
bool make_room(fragment_input& c) {
    if (!reassembly_may_hold(&table)) return c.drop();
    c.clusters = reassembly_cluster_count(c.packet.get());
    if (!reassembly_make_room(&table, c.q, c.clusters, overflow)) return c.drop();
    return true;
}

bool make_record(fragment_input& c) {
    c.record = static_cast<fragment_record*>(zone_alloc(&fragment_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
    return c.record ? true : c.drop();
}

// A fragment of a new datagram opens its queue, while one more may be open.
bool open_queue(fragment_input& c) {
    if (c.q) return true;
    auto* q = reassembly_may_open(&table)
                  ? static_cast<ip6q*>(zone_alloc(&queue_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO))
                  : nullptr;
    if (!q) return c.drop();
    q->identification = c.identification;
    q->source = c.source;
    q->destination = c.destination;
    q->unfragmentable = -1;
    reassembly_open(&table, q);
    c.q = q;
    return true;
}

// The first fragment tells where the unfragmentable part ends and what
// follows it. Fragments queued before it that now end past the largest
// payload are answered about their own offset field.
void first_fragment(fragment_input& c) {
    if (c.fragment_offset != 0) return;
    ip6q* q = c.q;
    q->unfragmentable = c.offset - IPV6_HEADER_LENGTH;
    q->next_header = c.next_header;
    fragment_record** link = &q->fragments;
    while (fragment_record* f = *link) {
        if (q->unfragmentable + f->offset + f->length > IPV6_MAX_PAYLOAD) {
            *link = f->next;
            reassembly_let_go(&table, q, f->clusters);
            f->next = c.errors.too_long;
            c.errors.too_long = f;
        } else {
            link = &f->next;
        }
    }
}

// Congestion marks against the first fragment queued: CE joins only an
// ECN-capable datagram (and marks it CE), not-ECT only a not-ECT one.
bool congestion_marks(fragment_input& c) {
    fragment_record* first = c.q->fragments;
    if (!first) return true;
    uint32_t first_ecn = (first->flow >> 20) & 3;
    uint32_t ecn = (c.flow >> 20) & 3;
    if ((ecn == 3 && first_ecn == 0) || (ecn == 0 && first_ecn != 0)) return c.drop();
    if (ecn == 3 && first_ecn != 3) {
        first->flow |= 3u << 20;
        auto* header = reinterpret_cast<ipv6_header*>(first->packet->data);
        header->set_flow(header->flow() | (3u << 20));
    }
    return true;
}

// Into the queue by offset (overlaps were rejected, so it fits a gap).
void insert(fragment_input& c) {
    fragment_record* record = c.record;
    c.record = nullptr;
    record->packet = c.packet.release();
    record->flow = c.flow;
    record->data_offset = c.offset + 8;
    record->offset = c.fragment_offset;
    record->length = c.length;
    record->more = c.more;
    record->clusters = c.clusters;
    fragment_record** link = &c.q->fragments;
    while (*link && (*link)->offset < c.fragment_offset) link = &(*link)->next;
    record->next = *link;
    *link = record;
    reassembly_hold(&table, c.q, c.clusters);
}

// Complete once the first fragment has come and the fragments run end to
// end from 0 to one without more-fragments.
bool complete(const ip6q* q) {
    if (q->unfragmentable < 0) return false;
    int expected = 0;
    const fragment_record* last = nullptr;
    for (const fragment_record* f = q->fragments; f; f = f->next) {
        if (f->offset != expected) return false;
        expected += f->length;
        last = f;
    }
    return last && !last->more;
}

// The whole datagram in the first fragment's packet, each later one's data
// appended, the fragment header taken out and the payload length set. Null
// (the pieces freed) when the buffers cannot be rearranged.
mbuf* join(ip6q* q, int* header_offset, uint8_t* next_header) {
    mbuf* whole = q->fragments->packet;
    *header_offset = q->fragments->data_offset - 8;
    *next_header = q->next_header;
    q->fragments->packet = nullptr;
    for (fragment_record* f = q->fragments->next; f; f = f->next) {
        mbuf* piece = f->packet;
        f->packet = nullptr;
        mbuf_trim(piece, f->data_offset);
        while (packet_tag* t = mbuf_packet_header(piece).tags) packet_tag_delete(piece, t);
        piece->flags &= ~uint32_t{MBUF_PACKET_HEADER};
        mbuf* tail = whole;
        while (tail->next) tail = tail->next;
        tail->next = piece;
    }
    ipv6_address source = q->source, destination = q->destination;
    ipv6_free_reassembly(q, nullptr);
    mbuf_packet_header(whole).total_length = mbuf_chain_length(whole);
    if (!remove_fragment_header(&whole, *header_offset, *next_header)) return nullptr;
    auto* ip = reinterpret_cast<ipv6_header*>(whole->data);
    ip->source = source;
    ip->destination = destination;
    ip->set_payload(
        static_cast<int>(static_cast<int64_t>(mbuf_packet_header(whole).total_length) - IPV6_HEADER_LENGTH));
    return whole;
}

// The datagram, once complete, goes on from the header the fragment
// header stood for; else the fragment waits.
int try_complete(fragment_input& c, mbuf** mp, int* offp) {
    if (!complete(c.q)) return ipv6_nh::done;
    int header_offset = 0;
    uint8_t next = 0;
    mbuf* whole = join(c.q, &header_offset, &next);
    c.q = nullptr;
    if (!whole) {
        count6(ip6stat.fragments_dropped);
        return ipv6_nh::done;
    }
    count6(ip6stat.reassembled);
    *mp = whole;
    *offp = header_offset;
    return next;
}

}  // namespace

void ipv6_reassembly_init() {
    reassembly_table_init(&table, {.queues = ipv6_reassembly_max_queues,
                                   .fragments = ipv6_reassembly_max_fragments,
                                   .fragments_per_datagram = -1,
                                   .buffers = ipv6_reassembly_max_clusters,
                                   .ttl = ipv6_reassembly_ttl});
    zone_create("ip6q", sizeof(ip6q), nullptr, nullptr, &queue_zone);
    zone_set_capacity(&queue_zone, ipv6_reassembly_max_queues);
    // Records held, and as many again waiting outside the lock to carry an
    // error, so that a timer's errors never refuse a fragment input takes.
    zone_create("ip6frag", sizeof(fragment_record), nullptr, nullptr, &fragment_zone);
    zone_set_capacity(&fragment_zone, 2 * ipv6_reassembly_max_fragments);
}

int ipv6_fragment_input(mbuf** mp, int* offp, int) {
    int offset = *offp;
    if (!ipv6_header_check(mp, offset + 8)) return ipv6_nh::done;
    mbuf* m = *mp;
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    const auto* fh = reinterpret_cast<const ipv6_fragment_header*>(m->data + offset);
    if (ip->payload() == 0) {
        icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, static_cast<uint32_t>(offset));
        *mp = nullptr;
        return ipv6_nh::done;
    }
    int length = ip->payload() - (offset + 8 - IPV6_HEADER_LENGTH);
    if (fh->more() && (length & 7)) {
        icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, 4);
        *mp = nullptr;
        return ipv6_nh::done;
    }
    count6(ip6stat.fragments);
    if (fh->offset_bytes() == 0 && !fh->more()) {
        // A whole datagram in one fragment: no queue (RFC 8200 4.5).
        uint8_t next = fh->next_header;
        int payload = ip->payload() - 8;
        if (!remove_fragment_header(mp, offset, next)) {
            count6(ip6stat.fragments_dropped);
            return ipv6_nh::done;
        }
        reinterpret_cast<ipv6_header*>((*mp)->data)->set_payload(payload);
        count6(ip6stat.reassembled);
        return next;
    }
    *mp = nullptr;
    // A fragment without data adds nothing to a datagram, yet would take a
    // record (and maybe a queue) from the pools incomplete datagrams share.
    // Only the last one counts: a sender may end a datagram with an empty
    // fragment where its data ran out (as IPv4 input takes it too).
    if (length < 0 || (length == 0 && fh->more())) {
        count6(ip6stat.fragments_dropped);
        mbuf_free_chain(m);
        return ipv6_nh::done;
    }

    deferred_errors errors;
    fragment_input c{.packet = mbuf_chain(m),
                     .offset = offset,
                     .identification = load_be32(fh->identification),
                     .fragment_offset = fh->offset_bytes(),
                     .length = length,
                     .more = fh->more(),
                     .next_header = fh->next_header,
                     .flow = ip->flow(),
                     .source = ip->source,
                     .destination = ip->destination,
                     .errors = errors};
    int result = ipv6_nh::done;
    {
        stack_lock_guard g(&table.lock);
        find_queue(c);
        if (within_largest_payload(c) && reject_overlap(c) && make_room(c) && make_record(c) && open_queue(c)) {
            first_fragment(c);
            if (congestion_marks(c)) {
                insert(c);
                result = try_complete(c, mp, offp);
            }
        }
    }
    errors.send();
    return result;
}

void ipv6_slow_timer() {
    deferred_errors errors;
    {
        stack_lock_guard g(&table.lock);
        auto expire = [&errors](reassembly_queue* r) {
            ip6q* q = ip6q_of(r);
            count6(ip6stat.fragments_timed_out, static_cast<uint64_t>(q->held_fragments));
            ipv6_free_reassembly(q, &errors);
        };
        reassembly_age(&table, expire, overflow);
    }
    errors.send();
}

void ipv6_drain() {
    // Buffers ran short: give back what incomplete datagrams hold. Their
    // senders learn of it as of a time-out (the error reuses the first
    // fragment's own buffers).
    if (!stack_try_lock(&table.lock)) return;
    deferred_errors errors;
    reassembly_drain(&table, [&errors](reassembly_queue* r) {
        ip6q* q = ip6q_of(r);
        count6(ip6stat.fragments_dropped, static_cast<uint64_t>(q->held_fragments));
        ipv6_free_reassembly(q, &errors);
    });
    stack_unlock(&table.lock);
    errors.send();
}

int ipv6_reassembly_queue_count() {
    stack_lock_guard g(&table.lock);
    return table.queues;
}

int ipv6_reassembly_fragment_count() {
    stack_lock_guard g(&table.lock);
    return table.fragments;
}

int ipv6_reassembly_cluster_count() {
    stack_lock_guard g(&table.lock);
    return table.buffers;
}

}  // namespace Kstn::System::Net
