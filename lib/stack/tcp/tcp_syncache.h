// The SYN cache: a SYN to a listening socket makes a small entry, not a
// socket, and is answered with a SYN-ACK whose sequence number is a SYN
// cookie. The peer's ACK completes the handshake from the entry, or from
// the cookie when the entry was lost. SYN-ACKs are retransmitted by four
// timer queues: at 3 s, 9 s and 21 s after the first; the entry goes at
// 45 s.
//
// Call order: input -> syncache_add (SYN) / syncache_complete_handshake
// (ACK) / syncache_lookup + syncache_drop (RST, stray ACK); control input
// -> syncache_unreachable; a closing listener -> syncache_purge_listener.
// Everything runs under tcp_list_lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_seq.h"

namespace Kstn::System::Net {

struct mbuf;
struct tcpcb;
struct tcp_options;

enum syncache_flag : uint8_t {
    SCF_NOOPT = 0x1,
    SCF_WINSCALE = 0x2,
    SCF_TIMESTAMP = 0x4,
    SCF_UNREACH = 0x10,
    SCF_SACK = 0x80,  // never set: the stack does not negotiate SACK
};

struct syncache_bucket;

struct syncache {
    uint64_t listener_generation;
    tcpcb* listener;
    mbuf* ip_options;
    tcp_connection_key key;
    uint32_t recent_timestamp;
    uint32_t flow_label;
    tcp_seq initial_receive_seq;
    tcp_seq initial_send_seq;
    uint32_t expiry;
    uint16_t timer_queue;
    uint16_t peer_mss;
    uint16_t window;
    uint8_t scales;  // low nibble the peer's shift, high nibble ours
    uint8_t flags;
    uint8_t ttl;  // of the listener's block
    uint8_t tos;
    syncache* bucket_next;
    syncache** bucket_back;
    syncache* queue_next;
    syncache** queue_back;
};

// What input knows about the listening socket when a SYN or ACK arrives.
struct syncache_listener_view {
    tcpcb* listener;
    uint32_t receive_space;       // bytes free in its receive buffer
    uint32_t receive_high_water;  // its receive buffer's size
    bool no_options;
    uint8_t ttl;
    uint8_t tos;
    bool automatic_flow_label = false;  // IPv6: the SYN-ACK carries a flow label
};

void syncache_init();

// 1: taken (the SYN-ACK went out, or a retransmitted SYN re-sent it);
// 0: refused. ip_options (source route, may be null) pass to the cache.
int syncache_add(const tcp_connection_key& key, const tcp_options& options, tcp_seq sequence,
                 const syncache_listener_view& listener, mbuf* ip_options);

// The connection an ACK completes: the cached entry (unlinked) or one
// rebuilt from the cookie, owned by the caller, who frees it with
// syncache_free after making the socket. Null when there is no valid
// entry or cookie, or the acknowledgement is wrong (the caller resets);
// a cached entry stays in place then.
syncache* syncache_complete_handshake(const tcp_connection_key& key, tcp_seq sequence, tcp_seq acknowledgement,
                                      const tcp_options& options, const syncache_listener_view& listener);

syncache* syncache_lookup(const tcp_connection_key& key, syncache_bucket** bucket_out);
void syncache_drop(syncache* entry, syncache_bucket* bucket);
void syncache_free(syncache* entry);
void syncache_unreachable(const tcp_connection_key& key, tcp_seq quoted_sequence);
// Drops every entry of a listener that is closing.
void syncache_purge_listener(tcpcb* listener);
// The listener of an evicted entry learns when (its recent_timestamp), so
// that old cookies are refused; only while it is the same listener.
void syncache_timer(void* queue_index);

// Sends the entry's SYN-ACK: 0 or an error number.
int syncache_send_syn_ack(syncache* entry);
// The TCP header and options of the entry's SYN-ACK at time now, with the
// checksum over the pseudo header of the entry's family. Returns its length.
int syncache_build_syn_ack(const syncache* entry, uint32_t now, uint8_t* out, int capacity);

// Where SYN-ACK packets go (IPv4 output by default; tests capture them):
// the routine takes the packet and only reads the entry's IP options.
using syncache_output_routine = int (*)(mbuf* packet, mbuf* ip_options);
void syncache_set_output(syncache_output_routine routine);

// Entries cached (the zone's use) and the cache's own count.
int syncache_entry_count();

}  // namespace Kstn::System::Net
