// IPv6 fragment reassembly (RFC 8200 section 4.5). Fragments wait whole
// (IPv6 header, unfragmentable headers, fragment header, data) in a queue
// per (identification, source, destination), ordered by offset, until the
// datagram is complete; it then continues through the dispatch loop with
// the first fragment's next header.
//
// Limits: queues and queued fragments (a fragment beyond either is
// refused), the clusters incomplete datagrams hold (a share of the pool of
// their own, oldest evicted first), a 60 s lifetime. An overlap
// discards the whole datagram silently; an exact duplicate is dropped
// alone. Errors about fragments are sent after the lock is released.
#include <cstring>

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

struct reassembly_queue {
    reassembly_queue* newer;  // age list: newest at the head
    reassembly_queue* older;
    fragment_record* fragments;
    uint32_t identification;  // as received
    ipv6_address source, destination;
    uint8_t next_header;
    uint8_t ttl;
    int unfragmentable;  // -1 until the first fragment arrived
    int fragment_count;
    int clusters;
};

// All guarded by reassembly_lock.
stack_mutex reassembly_lock;
zone queue_zone;
zone fragment_zone;
reassembly_queue* newest;
reassembly_queue* oldest;
int queue_count;
int fragment_total;
int cluster_total;

int clusters_of(const mbuf* m) {
    int n = 0;
    for (; m; m = m->next)
        if (m->flags & MBUF_EXTERNAL) ++n;
    return n;
}

// Packets to answer once the lock is released: a list through
// next_packet with the error's parameters kept in the packet header.
struct pending_error {
    mbuf* packet;
    int type, code;
    uint32_t parameter;
};
struct pending_errors {
    pending_error items[8];
    int count = 0;
    mbuf* overflow = nullptr;  // freed without answer
    void add(mbuf* m, int type, int code, uint32_t parameter) {
        if (count < 8) {
            items[count++] = {m, type, code, parameter};
        } else {
            m->next_packet = overflow;
            overflow = m;
        }
    }
    void send() {
        for (int k = 0; k < count; ++k) icmpv6_error(items[k].packet, items[k].type, items[k].code, items[k].parameter);
        while (overflow) {
            mbuf* next = overflow->next_packet;
            overflow->next_packet = nullptr;
            mbuf_free_chain(overflow);
            overflow = next;
        }
    }
};

void unlink_queue(reassembly_queue* q) {
    if (q->newer) q->newer->older = q->older;
    else newest = q->older;
    if (q->older) q->older->newer = q->newer;
    else oldest = q->newer;
    --queue_count;
    fragment_total -= q->fragment_count;
    cluster_total -= q->clusters;
}

// Frees a queue and its fragments; with errors given, the first fragment
// is answered with time exceeded (reassembly).
void free_queue(reassembly_queue* q, pending_errors* errors) {
    unlink_queue(q);
    for (fragment_record* f = q->fragments; f;) {
        fragment_record* next = f->next;
        if (errors && f->offset == 0) {
            errors->add(f->packet, icmpv6_type::time_exceeded, 1, 0);
        } else {
            mbuf_free_chain(f->packet);
        }
        zone_free(&fragment_zone, f);
        f = next;
    }
    zone_free(&queue_zone, q);
}

void evict_oldest(reassembly_queue* keep) {
    reassembly_queue* q = oldest;
    while (q && q == keep) q = q->newer;
    if (!q) return;
    count6(ip6stat.fragment_overflow);
    count6(ip6stat.fragments_dropped, static_cast<uint64_t>(q->fragment_count));
    free_queue(q, nullptr);
}

int drop_fragment(mbuf* m) {
    count6(ip6stat.fragments_dropped);
    mbuf_free_chain(m);
    return ipv6_nh::done;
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

}  // namespace

void ipv6_reassembly_init() {
    stack_mutex_init(&reassembly_lock);
    zone_create("ip6q", sizeof(reassembly_queue), nullptr, nullptr, &queue_zone);
    zone_set_capacity(&queue_zone, ipv6_reassembly_max_queues);
    zone_create("ip6frag", sizeof(fragment_record), nullptr, nullptr, &fragment_zone);
    zone_set_capacity(&fragment_zone, ipv6_reassembly_max_fragments);
}

int ipv6_fragment_input(mbuf** mp, int* offp, int) {
    int offset = *offp;
    if (!ipv6_header_check(mp, offset + 8)) return ipv6_nh::done;
    mbuf* m = *mp;
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    const auto* fh = reinterpret_cast<const ipv6_fragment_header*>(m->data + offset);
    if (ip->payload() == 0) {
        icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, static_cast<uint32_t>(offset));
        return ipv6_nh::done;
    }
    int fragment_offset = fh->offset_bytes();
    bool more = fh->more();
    int length = ip->payload() - (offset + 8 - IPV6_HEADER_LENGTH);
    if (more && (length & 7)) {
        icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, 4);
        return ipv6_nh::done;
    }
    count6(ip6stat.fragments);
    if (fragment_offset == 0 && !more) {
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
    if (length <= 0) return drop_fragment(m);

    pending_errors errors;
    int result = ipv6_nh::done;
    {
        stack_lock_guard g(&reassembly_lock);
        reassembly_queue* q = newest;
        uint32_t identification = load_be32(fh->identification);
        while (q && !(q->identification == identification && q->source == ip->source &&
                      q->destination == ip->destination))
            q = q->older;
        int unfragmentable = fragment_offset == 0 ? offset - IPV6_HEADER_LENGTH : (q ? q->unfragmentable : -1);
        if ((unfragmentable >= 0 && unfragmentable + fragment_offset + length > IPV6_MAX_PAYLOAD) ||
            fragment_offset + length > IPV6_MAX_PAYLOAD) {
            errors.add(m, icmpv6_type::parameter_problem, icmpv6_parameter::header, static_cast<uint32_t>(offset + 2));
            m = nullptr;
        }
        if (m && q) {
            // An exact duplicate goes alone; any other overlap ends the
            // whole datagram (RFC 8200: overlapping fragments are never
            // reassembled).
            for (fragment_record* f = q->fragments; f && m; f = f->next) {
                if (f->offset == fragment_offset && f->length == length && f->more == more) {
                    drop_fragment(m);
                    m = nullptr;
                } else if (f->offset < fragment_offset + length && fragment_offset < f->offset + f->length) {
                    count6(ip6stat.fragments_dropped, static_cast<uint64_t>(q->fragment_count));
                    free_queue(q, nullptr);
                    q = nullptr;
                    drop_fragment(m);
                    m = nullptr;
                    break;
                }
            }
        }
        int clusters = m ? clusters_of(m) : 0;
        if (m) {
            while (cluster_total + clusters > ipv6_reassembly_max_clusters && oldest && (oldest != q || oldest->newer))
                evict_oldest(q);
            if (fragment_total >= ipv6_reassembly_max_fragments ||
                cluster_total + clusters > ipv6_reassembly_max_clusters) {
                drop_fragment(m);
                m = nullptr;
            }
        }
        if (m && !q) {
            q = queue_count < ipv6_reassembly_max_queues
                    ? static_cast<reassembly_queue*>(zone_alloc(&queue_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO))
                    : nullptr;
            if (!q) {
                drop_fragment(m);
                m = nullptr;
            } else {
                q->identification = identification;
                q->source = ip->source;
                q->destination = ip->destination;
                q->ttl = ipv6_reassembly_ttl;
                q->unfragmentable = -1;
                q->older = newest;
                if (newest) newest->newer = q;
                else oldest = q;
                newest = q;
                ++queue_count;
            }
        }
        auto* record = m ? static_cast<fragment_record*>(zone_alloc(&fragment_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO))
                         : nullptr;
        if (m && !record) {
            drop_fragment(m);
            m = nullptr;
        }
        if (m && fragment_offset == 0) {
            q->unfragmentable = offset - IPV6_HEADER_LENGTH;
            q->next_header = fh->next_header;
            // Fragments already queued that would now pass the largest
            // payload are answered about their own offset field.
            fragment_record** link = &q->fragments;
            while (*link) {
                fragment_record* f = *link;
                if (q->unfragmentable + f->offset + f->length > IPV6_MAX_PAYLOAD) {
                    *link = f->next;
                    --q->fragment_count;
                    --fragment_total;
                    q->clusters -= f->clusters;
                    cluster_total -= f->clusters;
                    errors.add(f->packet, icmpv6_type::parameter_problem, icmpv6_parameter::header,
                               static_cast<uint32_t>(f->data_offset - 8 + 2));
                    zone_free(&fragment_zone, f);
                } else {
                    link = &f->next;
                }
            }
        }
        if (m && q->fragments) {
            // Explicit congestion marks against the first fragment queued.
            uint32_t first_ecn = (q->fragments->flow >> 20) & 3;
            uint32_t ecn = (ip->flow() >> 20) & 3;
            bool refuse = (ecn == 3 && first_ecn == 0) || (ecn == 0 && first_ecn != 0);
            if (refuse) {
                zone_free(&fragment_zone, record);
                drop_fragment(m);
                m = nullptr;
            } else if (ecn == 3 && first_ecn != 3) {
                q->fragments->flow |= 3u << 20;
                auto* first = reinterpret_cast<ipv6_header*>(q->fragments->packet->data);
                first->set_flow(first->flow() | (3u << 20));
            }
        }
        if (m) {
            record->packet = m;
            record->flow = ip->flow();
            record->data_offset = offset + 8;
            record->offset = fragment_offset;
            record->length = length;
            record->more = more;
            record->clusters = clusters;
            fragment_record** link = &q->fragments;
            while (*link && (*link)->offset < fragment_offset) link = &(*link)->next;
            record->next = *link;
            *link = record;
            ++q->fragment_count;
            ++fragment_total;
            q->clusters += clusters;
            cluster_total += clusters;

            // Complete?
            int expected = 0;
            const fragment_record* last = nullptr;
            for (const fragment_record* f = q->fragments; f; f = f->next) {
                if (f->offset != expected) {
                    last = nullptr;
                    break;
                }
                expected += f->length;
                last = f;
            }
            if (last && !last->more && q->unfragmentable >= 0) {
                mbuf* whole = q->fragments->packet;
                int header_offset = q->fragments->data_offset - 8;
                for (fragment_record* f = q->fragments->next; f; f = f->next) {
                    mbuf* piece = f->packet;
                    mbuf_trim(piece, f->data_offset);
                    while (packet_tag* t = mbuf_packet_header(piece).tags) packet_tag_delete(piece, t);
                    piece->flags &= ~uint32_t{MBUF_PACKET_HEADER};
                    mbuf* tail = whole;
                    while (tail->next) tail = tail->next;
                    tail->next = piece;
                    f->packet = nullptr;
                }
                q->fragments->packet = nullptr;
                uint8_t next = q->next_header;
                ipv6_address source = q->source, destination = q->destination;
                free_queue(q, nullptr);
                mbuf_packet_header(whole).total_length = mbuf_chain_length(whole);
                if (remove_fragment_header(&whole, header_offset, next)) {
                    auto* wip = reinterpret_cast<ipv6_header*>(whole->data);
                    wip->source = source;
                    wip->destination = destination;
                    int64_t payload = static_cast<int64_t>(mbuf_packet_header(whole).total_length) - IPV6_HEADER_LENGTH;
                    wip->set_payload(static_cast<int>(payload));
                    count6(ip6stat.reassembled);
                    *mp = whole;
                    *offp = header_offset;
                    result = next;
                } else {
                    count6(ip6stat.fragments_dropped);
                }
            }
        }
    }
    errors.send();
    if (result == ipv6_nh::done) *mp = nullptr;
    return result;
}

void ipv6_slow_timer() {
    pending_errors errors;
    {
        stack_lock_guard g(&reassembly_lock);
        for (reassembly_queue* q = oldest; q;) {
            reassembly_queue* newer = q->newer;
            if (--q->ttl == 0) {
                count6(ip6stat.fragments_timed_out, static_cast<uint64_t>(q->fragment_count));
                free_queue(q, &errors);
            }
            q = newer;
        }
        while (queue_count > ipv6_reassembly_max_queues && oldest) evict_oldest(nullptr);
    }
    errors.send();
}

void ipv6_drain() {
    // Buffers ran short: give back what incomplete datagrams hold. Their
    // senders learn of it as of a time-out (the error reuses the first
    // fragment's own buffers).
    if (!stack_try_lock(&reassembly_lock)) return;
    pending_errors errors;
    while (oldest) {
        count6(ip6stat.fragments_dropped, static_cast<uint64_t>(oldest->fragment_count));
        free_queue(oldest, &errors);
    }
    stack_unlock(&reassembly_lock);
    errors.send();
}

int ipv6_reassembly_queue_count() {
    stack_lock_guard g(&reassembly_lock);
    return queue_count;
}

int ipv6_reassembly_fragment_count() {
    stack_lock_guard g(&reassembly_lock);
    return fragment_total;
}

int ipv6_reassembly_cluster_count() {
    stack_lock_guard g(&reassembly_lock);
    return cluster_total;
}

}  // namespace Kstn::System::Net
