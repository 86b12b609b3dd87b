// The reassembly queue.
#include "lib/stack/tcp/tcp_reass.h"

#include <atomic>
#include <mutex>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

namespace {

// Shared by all connections. Its capacity is set once in tcp_reass_init.
zone reass_zone{};
// Entries queued across all connections, checked against tcp_reassembly_capacity.
std::atomic<int> queued{0};

// back holds the address of the pointer that points at q, so unlinking the head needs no special
// case. The data chain is left to the caller.
void entry_free(tcpcb* tp, tcpreass* q) {
    if (q->next) q->next->back = q->back;
    *q->back = q->next;
    tp->reassembly_length -= 1;
    queued.fetch_sub(1, std::memory_order_relaxed);
    zone_free(&reass_zone, q);
}

void insert_after(tcpcb* tp, tcpreass* previous, tcpreass* q) {
    tcpreass** slot = previous ? &previous->next : &tp->reassembly_queue;
    q->next = *slot;
    if (q->next) q->next->back = &q->next;
    *slot = q;
    q->back = slot;
}

// Cuts `count` sequence numbers from the front of a segment's data. A
// byte taken out of the data counts in the sequence space but leaves no
// data byte to cut.
void trim_front(mbuf* data, int32_t* taken_out, int count) {
    // For example, with taken_out 3 and count 5, the removed byte lies inside the cut, so only 4
    // data bytes go and taken_out becomes -1. With taken_out 7 it becomes 2, and all 5 bytes go.
    int bytes = count;
    if (*taken_out >= 0) {
        if (*taken_out < count) {
            bytes -= 1;
            *taken_out = -1;
        } else {
            *taken_out -= count;
        }
    }
    mbuf_trim(data, bytes);
}

}  // namespace

void tcp_reass_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel_init();
        zone_create("tcpreass", sizeof(tcpreass), nullptr, nullptr, &reass_zone);
        zone_set_capacity(&reass_zone, tcp_reassembly_capacity);
    });
}

int tcp_reass_global_count() { return queued.load(std::memory_order_relaxed); }

int tcp_reassemble(tcpcb* tp, const tcp_reass_segment* segment, int* length, mbuf* data, const tcp_reass_sink& sink) {
    tcp_reass_init();
    if (segment) {
        tcp_seq sequence = segment->sequence;
        int len = *length;
        int32_t taken_out = segment->taken_out;
        // The limits apply only to out-of-order segments. The next expected segment is refused
        // only if no entry can be allocated.
        if (sequence != tp->receive_next &&
            (queued.load(std::memory_order_relaxed) + 1 >= tcp_reassembly_capacity ||
             tp->reassembly_length >= tcp_reassembly_per_connection)) {
            tcp_count(tcpstat.reassembly_overflows);
            tcp_count(tcpstat.reassembly_memory_drops);
            mbuf_free_chain(data);
            *length = 0;
            return 0;
        }
        auto* q = static_cast<tcpreass*>(zone_alloc(&reass_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
        if (!q) {
            tcp_count(tcpstat.reassembly_memory_drops);
            mbuf_free_chain(data);
            *length = 0;
            return 0;
        }
        queued.fetch_add(1, std::memory_order_relaxed);
        tp->reassembly_length += 1;

        // The last entry that starts at or before the new segment.
        tcpreass* previous = nullptr;
        for (tcpreass* p = tp->reassembly_queue; p && seq_leq(p->sequence, sequence); p = p->next) previous = p;
        bool duplicate = false;
        if (previous) {
            // For example, if the previous entry is at 1000 with 500 bytes and the new segment is
            // at 1200 with 400, the overlap is 300: the new segment becomes 1500 with 100 bytes. A
            // segment at 1100 with 300 bytes lies wholly inside and is dropped.
            int overlap = seq_diff(previous->sequence + static_cast<uint32_t>(previous->length), sequence);
            if (overlap > 0) {
                if (overlap >= len) {
                    tcp_count(tcpstat.duplicate_packets);
                    tcp_count(tcpstat.duplicate_bytes, static_cast<uint32_t>(len));
                    mbuf_free_chain(data);
                    // The entry was already counted, so the counts are undone along with the free.
                    tp->reassembly_length -= 1;
                    queued.fetch_sub(1, std::memory_order_relaxed);
                    zone_free(&reass_zone, q);
                    duplicate = true;
                } else {
                    trim_front(data, &taken_out, overlap);
                    sequence += static_cast<uint32_t>(overlap);
                    len -= overlap;
                }
            }
        }
        if (!duplicate) {
            // Later entries the new segment covers: trim a partial one, drop
            // whole ones.
            tcpreass* next = previous ? previous->next : tp->reassembly_queue;
            while (next) {
                // covered is the new segment's end minus the next entry's start.
                int covered = seq_diff(sequence + static_cast<uint32_t>(len), next->sequence);
                if (covered <= 0) break;
                if (covered < next->length) {
                    next->sequence += static_cast<uint32_t>(covered);
                    next->length -= covered;
                    trim_front(next->data, &next->taken_out, covered);
                    break;
                }
                tcpreass* after = next->next;
                mbuf_free_chain(next->data);
                entry_free(tp, next);
                next = after;
            }
            q->sequence = sequence;
            q->flags = segment->flags;
            q->taken_out = taken_out;
            q->length = len;
            q->data = data;
            insert_after(tp, previous, q);
        }
    }

    // Before the connection is established, segments stay queued and nothing is delivered.
    if (tp->state < TCPS_ESTABLISHED) return 0;
    tcpreass* q = tp->reassembly_queue;
    if (!q || q->sequence != tp->receive_next) return 0;
    int fin = 0;
    do {
        // receive_next advances even when the data is freed because the socket can no longer
        // receive.
        tp->receive_next += static_cast<uint32_t>(q->length);
        fin = q->flags & tcp_flag::fin;
        tcpreass* next = q->next;
        mbuf* chunk = q->data;
        q->data = nullptr;
        entry_free(tp, q);
        if (!chunk) {
            // A bare FIN.
        } else if (sink.can_receive) {
            sink.append(sink.context, chunk);
        } else {
            mbuf_free_chain(chunk);
        }
        q = next;
    } while (q && q->sequence == tp->receive_next);
    if (sink.delivered) sink.delivered(sink.context);
    // Only the FIN flag of the last entry delivered is reported.
    return fin;
}

void tcp_reass_flush(tcpcb* tp) {
    // Each entry's data is freed before its entry.
    while (tcpreass* q = tp->reassembly_queue) {
        mbuf_free_chain(q->data);
        entry_free(tp, q);
    }
}

}  // namespace Kstn::System::Net
