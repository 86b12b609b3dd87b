// The TCP host cache.
#include "lib/stack/tcp/tcp_hostcache.h"

#include <atomic>

#include <cstring>
#include <mutex>

#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// One table for the whole process. count is atomic because each bucket has its own lock: insert
// reads the total without any table-wide lock, and every change to it happens under some bucket's
// lock.
struct hostcache_table {
    hostcache_bucket buckets[hostcache_buckets];
    std::atomic<int> count;  // entries in all (changed under a bucket lock)
    zone entries;
    timer_callout purge;
};
hostcache_table* table = nullptr;

// Only the foreign address is hashed, so all connections to one host share an entry. IPv6 folds
// the four words of the address by XOR, IPv4 mixes the address with shifted copies of itself, and
// the mask keeps the index below hostcache_buckets.
uint32_t bucket_index(const tcp_connection_key& key) {
    if (key.ipv6) {
        uint32_t w[4];
        std::memcpy(w, key.foreign_address, 16);
        return (w[0] ^ w[1] ^ w[2] ^ w[3]) & (hostcache_buckets - 1);
    }
    uint32_t a = tcp_key_foreign_ipv4(key);
    return (a ^ (a >> 7) ^ (a >> 17)) & (hostcache_buckets - 1);
}

// IPv4 keys keep the address in the last four bytes of foreign_address, which is where the entry's
// four bytes are compared.
bool matches(const hostcache_entry* e, const tcp_connection_key& key) {
    if (key.ipv6) return std::memcmp(e->ipv6_address, key.foreign_address, 16) == 0;
    return std::memcmp(e->ipv4_address, key.foreign_address + 12, 4) == 0;
}

// back points at whichever pointer refers to e (the bucket's first or the previous entry's next),
// so removal needs no walk; when e is the final entry, last moves back to that same pointer.
void unlink(hostcache_entry* e) {
    if (e->next) {
        e->next->back = e->back;
    } else {
        e->bucket->last = e->back;
    }
    *e->back = e->next;
}

// On an empty bucket last must move to the new entry's next, or last_entry would still treat the
// bucket as empty.
void link_head(hostcache_bucket* b, hostcache_entry* e) {
    e->next = b->first;
    if (b->first) {
        b->first->back = &e->next;
    } else {
        b->last = &e->next;
    }
    b->first = e;
    e->back = &b->first;
}

// last - offsetof(next) recovers the entry that holds that field. On an empty bucket last points
// at b->first, which lies inside no entry, hence the null check.
hostcache_entry* last_entry(hostcache_bucket* b) {
    // last points at the next field of the final entry.
    if (!b->first) return nullptr;
    return reinterpret_cast<hostcache_entry*>(reinterpret_cast<char*>(b->last) - offsetof(hostcache_entry, next));
}

// Only updates call this, so lookups that just read leave the order alone and eviction takes the
// least recently updated entry.
void move_to_head(hostcache_entry* e) {
    hostcache_bucket* b = e->bucket;
    if (b->first == e) return;
    unlink(e);
    link_head(b, e);
}

}  // namespace

void hostcache_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel_init();
        // In the library's own storage; its zone and locks are tracked blocks.
        static load_static<hostcache_table> storage;
        // Each bucket starts with last pointing at its own first, the empty-list state that unlink
        // and link_head rely on.
        table = storage.construct();
        for (auto& b : table->buckets) {
            b.first = nullptr;
            b.last = &b.first;
            stack_mutex_init(&b.lock);
        }
        zone_create("hostcache", sizeof(hostcache_entry), nullptr, nullptr, &table->entries);
        zone_set_capacity(&table->entries, hostcache_capacity);
        timer_callout_init(&table->purge);
        timer_callout_reset(&table->purge, hostcache_purge_seconds * hz, hostcache_purge_timer, nullptr);
    });
}

// On a hit the bucket lock stays held and the caller must release it with hostcache_unlock; on a
// miss it is released here.
hostcache_entry* hostcache_lookup(const tcp_connection_key& key) {
    hostcache_init();
    hostcache_bucket* b = &table->buckets[bucket_index(key)];
    stack_lock(&b->lock);
    for (hostcache_entry* e = b->first; e; e = e->next) {
        if (matches(e, key)) return e;
    }
    stack_unlock(&b->lock);
    return nullptr;
}

hostcache_entry* hostcache_insert(const tcp_connection_key& key) {
    hostcache_init();
    hostcache_bucket* b = &table->buckets[bucket_index(key)];
    stack_lock(&b->lock);
    hostcache_entry* e = nullptr;
    // A full bucket or table reuses this bucket's oldest entry instead of allocating. Its counts
    // drop here and rise again below, so a bucket at its limit stays at its limit.
    if (b->count >= static_cast<uint32_t>(hostcache_bucket_limit) ||
        table->count.load(std::memory_order_relaxed) >= hostcache_capacity) {
        e = last_entry(b);
        if (!e) {
            // The cache is full but this bucket is empty: nothing to reuse.
            stack_unlock(&b->lock);
            return nullptr;
        }
        unlink(e);
        b->count -= 1;
        table->count.fetch_sub(1, std::memory_order_relaxed);
        tcp_count(tcpstat.hostcache_bucket_overflow);
    } else {
        // ZONE_NOWAIT: the allocation fails at once rather than waiting while the bucket lock is
        // held.
        e = static_cast<hostcache_entry*>(zone_alloc(&table->entries, nullptr, ZONE_NOWAIT));
        if (!e) {
            stack_unlock(&b->lock);
            return nullptr;
        }
    }
    // Clears every metric a reused entry held; link_head sets next and back again afterwards.
    std::memset(e, 0, sizeof *e);
    if (key.ipv6) {
        std::memcpy(e->ipv6_address, key.foreign_address, 16);
    } else {
        std::memcpy(e->ipv4_address, key.foreign_address + 12, 4);
    }
    e->bucket = b;
    e->expiry = hostcache_expiry_seconds;
    link_head(b, e);
    b->count += 1;
    table->count.fetch_add(1, std::memory_order_relaxed);
    tcp_count(tcpstat.hostcache_added);
    return e;
}

void hostcache_unlock(hostcache_entry* entry) { stack_unlock(&entry->bucket->lock); }

namespace {
// Whether any entry was given an MTU since the last flush: until a path
// reports one, output need not look each packet's destination up.
std::atomic<bool> mtus_stored{false};
}  // namespace

// The acquire load pairs with the release stores in update_mtu and flush.
bool hostcache_has_mtus() { return mtus_stored.load(std::memory_order_acquire); }

// 0 means unknown: either no entry or no MTU stored yet.
uint32_t hostcache_get_mtu(const tcp_connection_key& key) {
    hostcache_entry* e = hostcache_lookup(key);
    if (!e) return 0;
    e->hits += 1;
    e->expiry = hostcache_expiry_seconds;
    uint32_t mtu = e->mtu;
    hostcache_unlock(e);
    return mtu;
}

void hostcache_update_mtu(const tcp_connection_key& key, uint32_t mtu) {
    hostcache_entry* e = hostcache_lookup(key);
    // The failed lookup released the bucket lock; insert takes it again.
    if (!e) e = hostcache_insert(key);
    if (!e) return;
    e->updates += 1;
    e->expiry = hostcache_expiry_seconds;
    e->mtu = mtu;
    // An MTU of 0 leaves the flag as it was; only hostcache_flush clears it.
    if (mtu != 0) mtus_stored.store(true, std::memory_order_release);
    move_to_head(e);
    hostcache_unlock(e);
}

void hostcache_update_metrics(const tcp_connection_key& key, const hostcache_metrics& m) {
    hostcache_entry* e = hostcache_lookup(key);
    if (!e) e = hostcache_insert(key);
    if (!e) return;
    e->expiry = hostcache_expiry_seconds;
    e->updates += 1;
    // A value of 0 counts as unknown and keeps the old one; an unknown old value takes the new
    // one; otherwise they are averaged in 64 bits. Example: old 100, value 300 gives 200.
    auto blend = [](uint32_t& old, uint32_t value) {
        if (value == 0) return;
        old = old == 0 ? value : static_cast<uint32_t>((static_cast<uint64_t>(old) + value) / 2);
    };
    blend(e->rtt, m.rtt);
    blend(e->rtt_variance, m.rtt_variance);
    blend(e->slow_start_threshold, m.slow_start_threshold);
    blend(e->bandwidth, m.bandwidth);
    blend(e->congestion_window, m.congestion_window);
    blend(e->send_pipe, m.send_pipe);
    blend(e->receive_pipe, m.receive_pipe);
    move_to_head(e);
    hostcache_unlock(e);
}

bool hostcache_read_metrics(const tcp_connection_key& key, hostcache_metrics* out) {
    *out = hostcache_metrics{};
    hostcache_entry* e = hostcache_lookup(key);
    if (!e) return false;
    tcp_count(tcpstat.hostcache_hits);
    e->hits += 1;
    e->expiry = hostcache_expiry_seconds;
    *out = {e->mtu,          e->slow_start_threshold, e->rtt,       e->rtt_variance,
            e->bandwidth,    e->congestion_window,    e->send_pipe, e->receive_pipe};
    hostcache_unlock(e);
    return true;
}

namespace {

// Frees expired entries (all of them when everything is true) and ages
// the others.
void purge(bool everything) {
    for (auto& b : table->buckets) {
        stack_lock_guard guard(&b.lock);
        hostcache_entry* e = b.first;
        while (e) {
            // Saved before e can be freed.
            hostcache_entry* next = e->next;
            if (everything || e->expiry <= 0) {
                unlink(e);
                b.count -= 1;
                table->count.fetch_sub(1, std::memory_order_relaxed);
                zone_free(&table->entries, e);
                tcp_count(tcpstat.hostcache_purged);
            } else {
                // Example: an entry left with 600 s, purged every 300 s, drops to 300, then 0, and
                // is freed on the third run. Any hit or update resets its life to
                // hostcache_expiry_seconds.
                e->expiry -= hostcache_purge_seconds;
            }
            e = next;
        }
    }
}

}  // namespace

void hostcache_purge_timer(void*) {
    // When the claim fails, the timer is not armed again.
    if (!timer_callout_claim(&table->purge)) return;
    purge(false);
    timer_callout_reset(&table->purge, hostcache_purge_seconds * hz, hostcache_purge_timer, nullptr);
}

uint32_t hostcache_bucket_of(const tcp_connection_key& key) { return bucket_index(key); }

int hostcache_entry_count() {
    hostcache_init();
    // Counts zone allocations, so a reused entry still counts once.
    return static_cast<int>(zone_used(&table->entries));
}

void hostcache_flush() {
    hostcache_init();
    purge(true);
    // Cleared only after every entry is gone, so has_mtus stays false until the next nonzero MTU
    // is stored.
    mtus_stored.store(false, std::memory_order_release);
}

}  // namespace Kstn::System::Net
