// The SYN cache.
#include "lib/stack/tcp/tcp_syncache.h"

#include <cstring>
#include <mutex>

#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/tcp/tcp_ipv6.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_rtt.h"
#include "lib/stack/tcp/tcp_syncookie.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_wire.h"

namespace Kstn::System::Net {

// One hash chain, linked through each entry's bucket_next and bucket_back. last points at the
// tail's bucket_next, or at first when the chain is empty, so appending never walks the chain.
// syncache_insert compares count against syncache_bucket_limit.
struct syncache_bucket {
    syncache* first;
    syncache** last;
    int count;
};

namespace {

// Entries that have had the same number of timeouts. Every entry in queue q gets the same delay
// (queue_delay), so appending keeps the queue sorted by expiry. first is always the next entry
// due, and the callout is set for it.
struct timer_queue {
    syncache* first;
    syncache** last;
    timer_callout callout;
};

// Guarded by tcp_list_lock.
struct syncache_table {
    syncache_bucket buckets[syncache_buckets];
    // An entry moves from queue q to q + 1 on each timeout, and syncache_timer drops it when it
    // expires in queue 3.
    timer_queue queues[4];
    int count;
    // Set to the zone capacity minus one in syncache_init; syncache_insert evicts an entry before
    // the count would pass it.
    int cache_limit;
    uint32_t hash_secret;
    zone entries;
    syncache_output_routine output;
};
// Null until syncache_init runs; every entry point except syncache_timer calls syncache_init
// first.
syncache_table* table = nullptr;

// The default output picks the family from the version nibble of the packet's first byte. IPv6
// SYN-ACKs go out without the saved IP options.
int ipv4_syn_ack_output(mbuf* packet, mbuf* ip_options) {
    if ((packet->data[0] >> 4) == 6) return ipv6_output(packet, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    return ipv4_output(packet, ip_options, nullptr, 0, nullptr, nullptr);
}

// The hash XORs both ports, the secret, and either the first and last four bytes of an IPv6
// foreign address or an IPv4 foreign address folded with its own upper half. The low bits then
// pick the bucket.
syncache_bucket* bucket_of(const tcp_connection_key& key) {
    uint32_t h;
    if (key.ipv6) {
        uint32_t first, last;
        std::memcpy(&first, key.foreign_address, 4);
        std::memcpy(&last, key.foreign_address + 12, 4);
        h = key.local_port ^ key.foreign_port ^ last ^ first ^ table->hash_secret;
    } else {
        uint32_t a = tcp_key_foreign_ipv4(key);
        h = key.local_port ^ key.foreign_port ^ a ^ (a >> 16) ^ table->hash_secret;
    }
    return &table->buckets[h & (syncache_buckets - 1)];
}

// Ports and family are compared first, which is cheaper; then both addresses, all 16 bytes each
// for IPv6.
bool same_connection(const syncache* e, const tcp_connection_key& key) {
    if (e->key.ipv6 != key.ipv6 || e->key.foreign_port != key.foreign_port || e->key.local_port != key.local_port)
        return false;
    if (key.ipv6) {
        return std::memcmp(e->key.foreign_address, key.foreign_address, 16) == 0 &&
               std::memcmp(e->key.local_address, key.local_address, 16) == 0;
    }
    return tcp_key_foreign_ipv4(e->key) == tcp_key_foreign_ipv4(key) &&
           tcp_key_local_ipv4(e->key) == tcp_key_local_ipv4(key);
}

// The next and back links are passed as member pointers, so one entry can sit in its bucket chain
// and in a timer queue at once. back holds the address of whichever pointer points at e: the
// previous entry's next, or head->first.
template <class Head>
void list_append(Head* head, syncache* e, syncache* syncache::*next, syncache** syncache::*back) {
    e->*next = nullptr;
    e->*back = head->last;
    *head->last = e;
    head->last = &(e->*next);
}

// Unlinks in constant time through back, with no search. When e is the tail, head->last falls back
// to the slot that pointed at e.
template <class Head>
void list_remove(Head* head, syncache* e, syncache* syncache::*next, syncache** syncache::*back) {
    if (e->*next) {
        (e->*next)->*back = e->*back;
    } else {
        head->last = e->*back;
    }
    *(e->*back) = e->*next;
}

// Example: in queue 2 the delay is syncache_first_timeout times tcp_backoff[2] ticks.
int queue_delay(int q) { return syncache_first_timeout * tcp_backoff[q]; }

// The callout is armed only when it is idle. An armed callout already fires for an earlier entry,
// and syncache_timer re-arms it from the queue's head. The queue index travels to the timer as the
// callout argument.
void queue_append(syncache* e, int q, uint32_t now) {
    timer_queue* tq = &table->queues[q];
    e->timer_queue = static_cast<uint16_t>(q);
    e->expiry = now + static_cast<uint32_t>(queue_delay(q));
    list_append(tq, e, &syncache::queue_next, &syncache::queue_back);
    if (!timer_callout_armed(&tq->callout)) {
        timer_callout_reset(&tq->callout, queue_delay(q), syncache_timer,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(q)));
    }
}

// The callout is stopped only once the queue is empty. Otherwise it stays set, and the timer
// rereads the new head when it fires.
void queue_remove(syncache* e) {
    timer_queue* tq = &table->queues[e->timer_queue];
    list_remove(tq, e, &syncache::queue_next, &syncache::queue_back);
    if (!tq->first) timer_callout_stop(&tq->callout);
}

// The listener of an entry that had to go for lack of room remembers when,
// but only while it is still the listener the entry was made for.
void note_eviction(syncache* e) {
    // A recent_timestamp of 0 means no eviction has been noted, so a tick count of 0 is stored as
    // 1.
    if (e->listener && e->listener->generation == e->listener_generation) {
        uint32_t now = stack_ticks();
        e->listener->recent_timestamp = now != 0 ? now : 1;
    }
}

// Drops the first entry of the highest non-empty timer queue.
bool evict_oldest() {
    // Starting from queue 3 prefers entries that have already been retransmitted most. Returns
    // false only when every queue is empty.
    for (int q = 3; q >= 0; --q) {
        if (syncache* e = table->queues[q].first) {
            note_eviction(e);
            syncache_drop(e, nullptr);
            return true;
        }
    }
    return false;
}

// The smallest shift at which a 16-bit window covers the buffer, capped at tcp_max_window_shift.
// Example: for 262144 bytes, shifts 0, 1 and 2 give 65535, 131070 and 262140, all still short, so
// the result is 3.
uint8_t our_scale(uint32_t high_water) {
    uint8_t shift = 0;
    while (shift < tcp_max_window_shift && (65535u << shift) < high_water) ++shift;
    return shift;
}

// The window field of a SYN-ACK is never scaled, so the space is clamped to 16 bits.
uint16_t window_of(uint32_t space) { return static_cast<uint16_t>(space > 65535 ? 65535 : space); }

// True while the listener's last noted eviction is at most syn_cookie_lifetime ticks old. The
// unsigned subtraction stays right across tick wraparound.
bool listener_evicting(const syncache_listener_view& l, uint32_t now) {
    return l.listener && l.listener->recent_timestamp != 0 &&
           now - l.listener->recent_timestamp <= static_cast<uint32_t>(syn_cookie_lifetime);
}

// Makes room for at most one entry. A full bucket loses its head, its oldest insertion; otherwise
// a full cache loses the oldest entry overall. The new entry then starts in queue 0 with its first
// timeout.
void syncache_insert(syncache* e, syncache_bucket* b) {
    if (b->count >= syncache_bucket_limit) {
        syncache* oldest = b->first;
        note_eviction(oldest);
        syncache_drop(oldest, b);
        tcp_count(tcpstat.syncache_bucket_overflow);
    } else if (table->count >= table->cache_limit) {
        evict_oldest();
        tcp_count(tcpstat.syncache_cache_overflow);
    }
    queue_append(e, 0, stack_ticks());
    list_append(b, e, &syncache::bucket_next, &syncache::bucket_back);
    b->count += 1;
    table->count += 1;
    tcp_count(tcpstat.syncache_added);
}

}  // namespace

void syncache_init() {
    static std::once_flag once;
    // Runs once. Each bucket and queue starts empty with last pointing at first, and the hash
    // secret is random, so bucket choice differs per run.
    std::call_once(once, [] {
        tcp_locks_init();
        syn_cookie_init();
        // In the library's own storage; its zone and locks are tracked blocks.
        static load_static<syncache_table> storage;
        table = storage.construct();
        for (auto& b : table->buckets) b.last = &b.first;
        for (auto& q : table->queues) {
            q.last = &q.first;
            timer_callout_init(&q.callout);
        }
        stack_secret(&table->hash_secret, sizeof table->hash_secret);
        zone_create("syncache", sizeof(syncache), nullptr, nullptr, &table->entries);
        zone_set_capacity(&table->entries, syncache_capacity);
        table->cache_limit = syncache_capacity - 1;
        table->output = ipv4_syn_ack_output;
    });
}

void syncache_set_output(syncache_output_routine routine) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    // A null routine restores the default output.
    table->output = routine ? routine : ipv4_syn_ack_output;
}

int syncache_entry_count() {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    return table->count;
}

// bucket_out gets the key's bucket even on a miss, so callers can insert or drop without hashing
// again.
syncache* syncache_lookup(const tcp_connection_key& key, syncache_bucket** bucket_out) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    syncache_bucket* b = bucket_of(key);
    if (bucket_out) *bucket_out = b;
    for (syncache* e = b->first; e; e = e->bucket_next) {
        if (same_connection(e, key)) return e;
    }
    return nullptr;
}

// Only releases the entry and its IP options; it never unlinks. Use it for entries already removed
// from both lists or never inserted. Null is ignored.
void syncache_free(syncache* e) {
    if (!e) return;
    mbuf_free_chain(e->ip_options);
    zone_free(&table->entries, e);
}

// Unlinks the entry from its bucket and timer queue, updates both counts, then frees it. A null
// bucket is found again from the key.
void syncache_drop(syncache* e, syncache_bucket* b) {
    stack_lock_guard guard(&tcp_list_lock);
    if (!b) b = bucket_of(e->key);
    list_remove(b, e, &syncache::bucket_next, &syncache::bucket_back);
    b->count -= 1;
    table->count -= 1;
    queue_remove(e);
    syncache_free(e);
}

// The scales byte holds our shift in its high nibble and the peer's in its low nibble. The
// timestamp value carries the peer's shift, or syn_cookie_no_scale, through syn_cookie_timestamp,
// so a cookie check can recover it later.
int syncache_build_syn_ack(const syncache* e, uint32_t now, uint8_t* out, int capacity) {
    tcp_option_request r;
    if (!(e->flags & SCF_NOOPT)) {
        r.mss = true;
        r.mss_value = static_cast<uint16_t>(tcp_mss_option(e->key));
        if (e->flags & SCF_WINSCALE) {
            r.scale = true;
            r.scale_value = static_cast<uint8_t>(e->scales >> 4);
        }
        if (e->flags & SCF_TIMESTAMP) {
            r.timestamp = true;
            uint32_t code = (e->flags & SCF_WINSCALE) ? (e->scales & 0xf) : syn_cookie_no_scale;
            r.timestamp_value = syn_cookie_timestamp(now, code);
            r.timestamp_echo = e->recent_timestamp;
        }
    }
    // Returns -1 without writing when the header plus options would not fit in capacity.
    int length = tcp_header_size + tcp_options_length(r);
    if (length > capacity) return -1;
    auto* th = reinterpret_cast<tcp_header*>(out);
    std::memset(th, 0, tcp_header_size);
    th->source_port = e->key.local_port;
    th->destination_port = e->key.foreign_port;
    store_be32(&th->sequence, e->initial_send_seq);
    // Acknowledges the peer's SYN, which takes one sequence number.
    store_be32(&th->acknowledgement, e->initial_receive_seq + 1);
    // The header length in 32-bit words goes in the high nibble. Example: a 20-byte header with 20
    // bytes of options gives 10 << 4.
    th->data_offset = static_cast<uint8_t>((length / 4) << 4);
    th->flags = tcp_flag::syn | tcp_flag::ack;
    store_be16(&th->window, e->window);
    tcp_build_options(r, out + tcp_header_size, capacity - tcp_header_size);
    // Computed last, over the finished header and options, while the checksum field is still zero
    // from the memset.
    th->checksum = tcp_segment_checksum(e->key, out, length);
    return length;
}

int syncache_send_syn_ack(syncache* e) {
    stack_lock_guard guard(&tcp_list_lock);
    mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    if (!m) return STACK_ENOBUFS;
    // Leaves max_link_header bytes in front for the link layer. The IP and TCP headers must both
    // fit in the rest of MBUF_HEADER_DATA, or the send fails with STACK_ENOBUFS.
    m->data = mbuf_area_start(m) + max_link_header;
    const int ip_length = e->key.ipv6 ? IPV6_HEADER_LENGTH : static_cast<int>(sizeof(ipv4_header));
    uint8_t* tcp = m->data + ip_length;
    int tcp_length = syncache_build_syn_ack(e, stack_ticks(), tcp, MBUF_HEADER_DATA - max_link_header - ip_length);
    if (tcp_length < 0) {
        mbuf_free(m);
        return STACK_ENOBUFS;
    }
    if (e->key.ipv6) {
        auto* ip6 = reinterpret_cast<ipv6_header*>(m->data);
        std::memset(ip6, 0, sizeof *ip6);
        ip6->set_flow(IPV6_VERSION_WORD | (e->flow_label & IPV6_FLOW_LABEL_MASK));
        ip6->next_header = ipv6_nh::tcp;
        ip6->hop_limit = ipv6_default_hop_limit;
        std::memcpy(ip6->source.bytes, e->key.local_address, 16);
        std::memcpy(ip6->destination.bytes, e->key.foreign_address, 16);
        ip6->set_payload(tcp_length);
    } else {
        auto* ip = reinterpret_cast<ipv4_header*>(m->data);
        std::memset(ip, 0, sizeof *ip);
        ip->version_length = 0x45;
        ip->tos = e->tos;
        ip->ttl = e->ttl;
        ip->protocol = 6;
        ip->source = tcp_key_local_ipv4(e->key);
        ip->destination = tcp_key_foreign_ipv4(e->key);
        ip->total_length = static_cast<uint16_t>(sizeof *ip + tcp_length);  // host order for IPv4 output
    }
    m->length = ip_length + tcp_length;
    mbuf_packet_header(m).total_length = m->length;
    // IP output reads the options and leaves them to the entry.
    return table->output(m, e->ip_options);
}

// Takes ownership of ip_options on every path. Returns 0 only when no entry could be allocated
// even after evicting one; a failed send still counts as handled and returns 1.
int syncache_add(const tcp_connection_key& key, const tcp_options& options, tcp_seq sequence,
                 const syncache_listener_view& listener, mbuf* ip_options) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    uint32_t now = stack_ticks();
    syncache_bucket* b = nullptr;
    if (syncache* e = syncache_lookup(key, &b)) {
        // A retransmitted SYN: the same SYN-ACK again, timer restarted.
        if (ip_options) {
            mbuf_free_chain(e->ip_options);
            e->ip_options = ip_options;
        }
        if ((e->flags & SCF_TIMESTAMP) && (options.present & TOF_TIMESTAMP))
            e->recent_timestamp = options.timestamp_value;
        e->listener = listener.listener;
        e->listener_generation = listener.listener ? listener.listener->generation : 0;
        // The timer restarts in the same queue, and only when the resend went out. A failed resend
        // keeps the old expiry.
        if (syncache_send_syn_ack(e) == 0) {
            int q = e->timer_queue;
            queue_remove(e);
            queue_append(e, q, now);
            tcp_count(tcpstat.syncache_retransmitted);
        }
        return 1;
    }
    // ZONE_ZERO clears the entry, so flags and the other fields start at 0 and the |= updates
    // below begin from nothing.
    auto* e = static_cast<syncache*>(zone_alloc(&table->entries, nullptr, ZONE_NOWAIT | ZONE_ZERO));
    if (!e) {
        tcp_count(tcpstat.syncache_zone_fail);
        if (evict_oldest()) e = static_cast<syncache*>(zone_alloc(&table->entries, nullptr, ZONE_NOWAIT | ZONE_ZERO));
        if (!e) {
            mbuf_free_chain(ip_options);
            return 0;
        }
    }
    e->listener = listener.listener;
    e->listener_generation = listener.listener ? listener.listener->generation : 0;
    e->ip_options = ip_options;
    e->key = key;
    e->initial_receive_seq = sequence;
    e->peer_mss = (options.present & TOF_MSS) ? options.mss : 0;
    e->ttl = listener.ttl;
    e->tos = listener.tos;
    uint32_t flow = 0;
    // The initial send sequence is a cookie, so the final ACK can still be checked after this
    // entry is gone.
    e->initial_send_seq = syn_cookie_generate(key, sequence, e->peer_mss, &flow);
    if (key.ipv6 && listener.automatic_flow_label) e->flow_label = flow & IPV6_FLOW_LABEL_MASK;
    e->window = window_of(listener.receive_space);
    if (listener.no_options) {
        e->flags = SCF_NOOPT;
    } else {
        if (options.present & TOF_TIMESTAMP) {
            e->recent_timestamp = options.timestamp_value;
            e->flags |= SCF_TIMESTAMP;
        }
        // Without a timestamp there is nowhere to keep the shift for a
        // cookie, so scaling is not offered while entries are being lost.
        if ((options.present & TOF_SCALE) &&
            ((options.present & TOF_TIMESTAMP) || !listener_evicting(listener, now))) {
            // Shift binds tighter than |, so the peer's shift lands in the low nibble and ours in
            // the high nibble.
            e->scales = static_cast<uint8_t>(options.scale | our_scale(listener.receive_high_water) << 4);
            e->flags |= SCF_WINSCALE;
        }
    }
    // An entry is inserted only once its SYN-ACK was sent; otherwise it is freed at once.
    if (syncache_send_syn_ack(e) == 0) {
        syncache_insert(e, bucket_of(key));
    } else {
        syncache_free(e);
    }
    return 1;
}

// When no entry exists, the ACK is checked as a cookie, using the listener's last eviction time,
// and a fresh entry is rebuilt from the result. On success the returned entry is off both lists
// and belongs to the caller, who frees it with syncache_free.
syncache* syncache_complete_handshake(const tcp_connection_key& key, tcp_seq sequence, tcp_seq acknowledgement,
                                      const tcp_options& options, const syncache_listener_view& listener) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    syncache_bucket* b = nullptr;
    syncache* e = syncache_lookup(key, &b);
    bool rebuilt = false;
    if (!e) {
        uint32_t evicted = 0;
        if (listener.listener) evicted = listener.listener->recent_timestamp;
        syn_cookie_result r;
        bool ts = (options.present & TOF_TIMESTAMP) != 0;
        if (!syn_cookie_check(key, sequence, acknowledgement, ts, options.timestamp_value, options.timestamp_echo,
                              evicted, &r)) {
            return nullptr;
        }
        e = static_cast<syncache*>(zone_alloc(&table->entries, nullptr, ZONE_NOWAIT | ZONE_ZERO));
        if (!e) return nullptr;
        rebuilt = true;
        e->key = key;
        e->listener = listener.listener;
        e->listener_generation = listener.listener ? listener.listener->generation : 0;
        e->initial_receive_seq = r.initial_receive_seq;
        e->initial_send_seq = r.initial_send_seq;
        e->window = window_of(listener.receive_space);
        e->peer_mss = r.peer_mss;
        if (key.ipv6 && listener.automatic_flow_label) e->flow_label = r.flow & IPV6_FLOW_LABEL_MASK;
        e->ttl = listener.ttl;
        e->tos = listener.tos;
        if (listener.no_options) {
            e->flags = SCF_NOOPT;
        } else {
            if (r.timestamps) {
                e->flags |= SCF_TIMESTAMP;
                e->recent_timestamp = r.recent_timestamp;
            }
            if (r.scale) {
                e->flags |= SCF_WINSCALE;
                e->scales = static_cast<uint8_t>(r.peer_scale | our_scale(listener.receive_high_water) << 4);
            }
        }
    }
    // The ACK must cover our SYN, so it must equal initial_send_seq + 1. A rebuilt entry was never
    // inserted, so a bad ACK just frees it; a cached entry stays for its retransmissions.
    if (acknowledgement != e->initial_send_seq + 1) {
        tcp_count(tcpstat.syncache_bad_ack);
        if (rebuilt) syncache_free(e);
        return nullptr;
    }
    if (!rebuilt) {
        list_remove(b, e, &syncache::bucket_next, &syncache::bucket_back);
        b->count -= 1;
        table->count -= 1;
        queue_remove(e);
    }
    tcp_count(tcpstat.syncache_completed);
    return e;
}

void syncache_unreachable(const tcp_connection_key& key, tcp_seq quoted_sequence) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    syncache_bucket* b = nullptr;
    syncache* e = syncache_lookup(key, &b);
    // Only an ICMP error quoting our initial sequence is acted on.
    if (!e || quoted_sequence != e->initial_send_seq) return;
    // The first matching error only marks the entry. It is dropped only on a later error, once it
    // is marked and in queue 3, after its last retransmission.
    if (!(e->flags & SCF_UNREACH) || e->timer_queue < 3) {
        e->flags |= SCF_UNREACH;
        return;
    }
    tcp_count(tcpstat.syncache_unreachable);
    syncache_drop(e, b);
}

void syncache_purge_listener(tcpcb* listener) {
    syncache_init();
    stack_lock_guard guard(&tcp_list_lock);
    for (auto& q : table->queues) {
        syncache* e = q.first;
        while (e) {
            // The successor is read before syncache_drop frees e.
            syncache* next = e->queue_next;
            if (e->listener == listener) syncache_drop(e, nullptr);
            e = next;
        }
    }
}

void syncache_timer(void* argument) {
    int q = static_cast<int>(reinterpret_cast<uintptr_t>(argument));
    stack_lock_guard guard(&tcp_list_lock);
    timer_queue* tq = &table->queues[q];
    // If the callout cannot be claimed, this run does nothing.
    if (!timer_callout_claim(&tq->callout)) return;
    uint32_t now = stack_ticks();
    while (syncache* e = tq->first) {
        // Queues are sorted by expiry, so the first entry not yet due ends the scan.
        if (tick_before(now, e->expiry)) break;
        bool stale = !e->listener || e->listener->generation != e->listener_generation;
        // Dropped when this is its last queue, when it has hit the retransmit limit, or when its
        // listener is gone or has been replaced (a generation mismatch).
        if (q == 3 || q >= syncache_retransmit_limit || stale) {
            tcp_count(tcpstat.syncache_stale);
            syncache_drop(e, nullptr);
            continue;
        }
        // The entry moves on to the next queue even if this resend fails.
        syncache_send_syn_ack(e);
        tcp_count(tcpstat.syncache_retransmitted);
        queue_remove(e);
        queue_append(e, q + 1, now);
    }
    if (tq->first) {
        // The wait is re-armed for the new head, at least one tick ahead.
        int32_t wait = static_cast<int32_t>(tq->first->expiry - now);
        timer_callout_reset(&tq->callout, wait > 0 ? wait : 1, syncache_timer, argument);
    }
}

}  // namespace Kstn::System::Net
