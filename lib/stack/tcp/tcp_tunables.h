// TCP's limits and settings, each with its unit. Times are in ticks of the
// stack clock (hz ticks per second, one tick = 1 ms); they are fixed at
// start and never change. Tests drive the virtual clock instead of
// shortening them.
#pragma once

#include <cstdint>

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

// Keep-alive: idle time before the first probe, interval between probes,
// and the limit on a connection that has not yet synchronised (ticks).
inline constexpr int tcp_keepalive_idle = 7200 * hz;
inline constexpr int tcp_keepalive_interval = 75 * hz;
inline constexpr int tcp_keepalive_init = 75 * hz;
// A persisting connection whose peer has been silent this long is dropped.
inline constexpr int tcp_max_persist_idle = 7200 * hz;
// Maximum segment lifetime; time-wait lasts twice this (ticks).
inline constexpr int tcp_msl = 30 * hz;
// The idle limit of a FIN-wait-2 socket that cannot receive any more:
// 8 keep-alive intervals (ticks).
inline constexpr int tcp_max_idle = 8 * tcp_keepalive_interval;
// Floor of the retransmission timeout, and the slop added to every timeout
// computed from the RTT (ticks).
inline constexpr int tcp_min_rto = 3;
inline constexpr int tcp_rexmt_slop = hz / 5;
// Upper limit of the retransmission timeout (ticks).
inline constexpr int tcp_rexmt_max = 64 * hz;
// First retransmission timeout of a new connection (ticks).
inline constexpr int tcp_rexmt_initial = 3 * hz;
// Persist interval limits (ticks).
inline constexpr int tcp_persist_min = 5 * hz;
inline constexpr int tcp_persist_max = 60 * hz;
// Delayed-ACK time (ticks).
inline constexpr int tcp_delayed_ack_time = hz / 10;
// Below this smallest RTT the bandwidth window is not applied (ticks).
inline constexpr int tcp_inflight_rtt_threshold = hz / 100;
// Largest backoff shift: the retransmit timer gives up past it.
inline constexpr int tcp_max_backoff_shift = 12;

// Segment sizes (bytes). Path-MTU discovery is off, so the MSS towards a
// peer that is not on a local network is at most the default.
inline constexpr uint32_t tcp_default_mss = 4012;
inline constexpr uint32_t tcp_min_mss = 216;
// What an absent MSS option means (RFC 1122 / RFC 8200 minimums).
inline constexpr uint32_t tcp_absent_mss_ipv4 = 536;
inline constexpr uint32_t tcp_absent_mss_ipv6 = 1220;
// IP + TCP header bytes.
inline constexpr uint32_t tcp_ipv4_header_room = 40;
inline constexpr uint32_t tcp_ipv6_header_room = 60;
// Bytes of the timestamp option with its two NOPs.
inline constexpr uint32_t tcp_timestamp_option_room = 12;

// Socket buffers (bytes): defaults, the automatic growth limit, and the
// socket layer's reservation limit.
inline constexpr uint32_t tcp_send_space = 32768;
inline constexpr uint32_t tcp_receive_space = 65536;
inline constexpr uint32_t tcp_buffer_auto_max = 262144;
inline constexpr uint32_t tcp_buffer_reserve_max = 233016;

// Largest window (bytes) and window shift.
inline constexpr uint32_t tcp_max_window = 65535u << 14;
inline constexpr int tcp_max_window_shift = 14;

// Pools (records): control blocks, time-wait records, reassembly entries.
inline constexpr int tcp_control_block_capacity = 128;
inline constexpr int tcp_time_wait_capacity = 25;
inline constexpr int tcp_reassembly_capacity = 2048;
// Out-of-order segments one connection may hold.
inline constexpr int tcp_reassembly_per_connection = 128;

// Control-block hashes (buckets, a power of two).
inline constexpr int tcp_hash_buckets = 512;

// Host cache: buckets, entries per bucket, entries in all, life of an
// unused entry (seconds) and the purge period (seconds).
inline constexpr int hostcache_buckets = 512;
inline constexpr int hostcache_bucket_limit = 30;
inline constexpr int hostcache_capacity = 15360;
inline constexpr int hostcache_expiry_seconds = 3600;
inline constexpr int hostcache_purge_seconds = 300;

// SYN cache: buckets, entries per bucket, zone capacity (the cache keeps
// one below it), SYN-ACK retransmissions, first retransmission (ticks).
inline constexpr int syncache_buckets = 512;
inline constexpr int syncache_bucket_limit = 30;
inline constexpr int syncache_capacity = 15360;
inline constexpr int syncache_retransmit_limit = 3;
inline constexpr int syncache_first_timeout = 3 * hz;

// SYN cookies: 32 secret slots, a new one every 500 ms, each valid 16 s.
inline constexpr int syn_cookie_slots = 32;
inline constexpr int syn_cookie_slot_ticks = hz / 2;
inline constexpr int syn_cookie_lifetime = 16 * hz;

// Initial sequence numbers: the offset tick period (ticks) and the least
// it grows per period, so at least 1048576 per second.
inline constexpr int tcp_isn_tick_period = hz / 100;
inline constexpr uint32_t tcp_isn_tick_increment = 10485;
// Reseed interval of the ISN secret (seconds; 0 = made once).
inline constexpr int tcp_isn_reseed_seconds = 0;

// Resets answering segments that no connection takes, per second at
// most: one limit for closed ports and one for open ports, so that the
// stack cannot be used to flood.
inline constexpr int tcp_reset_rate_limit = 200;
// Challenge ACKs (RFC 5961) sent per second at most, and debug lines that
// peers can trigger, per second at most.
inline constexpr int tcp_challenge_ack_limit = 100;
inline constexpr int tcp_debug_line_limit = 5;

}  // namespace Kstn::System::Net
