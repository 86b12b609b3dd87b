// The TCP host cache: per remote host, what past connections learned about
// the path (MTU from ICMP; RTT, variance, slow-start threshold, bandwidth
// and congestion window of connections that ended). Buckets hold the most
// recently used entry first; an unused entry disappears after about an
// hour (the purge runs every 300 s).
//
// Locks: each bucket has its own, always taken last (after the TCP list
// and control-block locks). lookup and insert return with it held.
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"
#include "lib/stack/tcp/tcp_key.h"

namespace Kstn::System::Net {

struct hostcache_bucket;

struct hostcache_entry {
    hostcache_entry* next;
    hostcache_entry** back;
    hostcache_bucket* bucket;
    uint8_t ipv4_address[4];
    uint8_t ipv6_address[16];
    uint32_t mtu;
    uint32_t slow_start_threshold;
    uint32_t rtt;           // smoothed_rtt units (ticks x 32)
    uint32_t rtt_variance;  // rtt_variance units (ticks x 16)
    uint32_t bandwidth;     // bytes per second
    uint32_t congestion_window;
    uint32_t send_pipe;
    uint32_t receive_pipe;
    int32_t expiry;  // seconds of life left
    uint32_t hits;
    uint32_t updates;
};

struct hostcache_bucket {
    hostcache_entry* first;
    hostcache_entry** last;
    uint32_t count;
    stack_mutex lock;
};

// The eight values of a metrics record, in order.
struct hostcache_metrics {
    uint32_t mtu = 0;  // not used by hostcache_update_metrics
    uint32_t slow_start_threshold = 0;
    uint32_t rtt = 0;
    uint32_t rtt_variance = 0;
    uint32_t bandwidth = 0;
    uint32_t congestion_window = 0;
    uint32_t send_pipe = 0;
    uint32_t receive_pipe = 0;
};

// Builds the table, its zone and the purge timer once.
void hostcache_init();

hostcache_entry* hostcache_lookup(const tcp_connection_key& key);
hostcache_entry* hostcache_insert(const tcp_connection_key& key);
void hostcache_unlock(hostcache_entry* entry);

uint32_t hostcache_get_mtu(const tcp_connection_key& key);
// False until some entry holds an MTU (a path reported one): lookups for
// an MTU may be skipped until then.
bool hostcache_has_mtus();
void hostcache_update_mtu(const tcp_connection_key& key, uint32_t mtu);
void hostcache_update_metrics(const tcp_connection_key& key, const hostcache_metrics& metrics);
// The metrics of the host, counting a hit and renewing its life; false
// (and all zero) when the host is not cached.
bool hostcache_read_metrics(const tcp_connection_key& key, hostcache_metrics* out);

void hostcache_purge_timer(void* argument);

// Bucket of an address (for tests that fill one bucket).
uint32_t hostcache_bucket_of(const tcp_connection_key& key);
// Entries held (the zone's use).
int hostcache_entry_count();
// Test hook: frees every entry.
void hostcache_flush();

}  // namespace Kstn::System::Net
