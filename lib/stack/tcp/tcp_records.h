// TCP's records: the connection states, the control block `tcpcb` with its
// flag bits, the time-wait record `tcptw` and the reassembly entry
// `tcpreass`, and the statistics.
//
// Every field of a tcpcb is guarded by its control block's lock (taken
// after the TCP list lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/kern/timer.h"
#include "lib/stack/tcp/tcp_seq.h"

namespace Kstn::System::Net {

struct inpcb;
struct mbuf;
struct tcp_header;
struct tcp_endpoint;

enum tcp_state : int32_t {
    TCPS_CLOSED = 0,
    TCPS_LISTEN = 1,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_CLOSE_WAIT = 5,
    TCPS_FIN_WAIT_1 = 6,
    TCPS_CLOSING = 7,
    TCPS_LAST_ACK = 8,
    TCPS_FIN_WAIT_2 = 9,
    TCPS_TIME_WAIT = 10,
};

inline bool tcp_have_received_syn(int32_t s) { return s >= TCPS_SYN_RECEIVED; }
inline bool tcp_have_established(int32_t s) { return s >= TCPS_ESTABLISHED; }
inline bool tcp_have_received_fin(int32_t s) {
    return s == TCPS_CLOSE_WAIT || s == TCPS_CLOSING || s == TCPS_LAST_ACK || s == TCPS_TIME_WAIT;
}

enum tcpcb_flag : uint32_t {
    TF_ACKNOW = 0x1,
    TF_DELACK = 0x2,
    TF_NODELAY = 0x4,
    TF_NOOPT = 0x8,
    TF_SENTFIN = 0x10,
    TF_REQ_SCALE = 0x20,
    TF_RCVD_SCALE = 0x40,
    TF_REQ_TSTMP = 0x80,
    TF_RCVD_TSTMP = 0x100,
    TF_NEEDFIN = 0x800,
    TF_NOPUSH = 0x1000,
    TF_MORETOCOME = 0x10000,
    TF_LQ_OVERFLOW = 0x20000,
    TF_LASTIDLE = 0x40000,
    TF_RXWIN0SENT = 0x80000,
    TF_FASTRECOVERY = 0x100000,
    TF_WASFRECOVERY = 0x200000,
    TF_FORCEDATA = 0x800000,
};

// oob_flags.
enum : uint8_t {
    TCPOOB_HAVEDATA = 0x1,  // an urgent byte is held
    TCPOOB_HADDATA = 0x2,   // it has been read
};

// One out-of-order segment.
struct tcpreass {
    tcpreass* next;
    tcpreass** back;
    int32_t length;
    // Sequence number and flags of the segment, adjusted as it is trimmed
    // (kept here rather than in the received header, so the header bytes
    // are never written).
    tcp_seq sequence;
    uint8_t flags;
    // Offset (from sequence) of a byte not in the data: the urgent byte
    // read out of band; -1 when every byte is there.
    int32_t taken_out;
    mbuf* data;
};

struct tcpcb {
    tcpreass* reassembly_queue;
    int32_t reassembly_length;
    int32_t duplicate_acks;
    timer_callout* retransmit_timer;
    timer_callout* persist_timer;
    timer_callout* keepalive_timer;
    timer_callout* msl_timer;
    timer_callout* delayed_ack_timer;
    struct inpcb* inpcb;
    int32_t state;
    uint32_t flags;
    tcp_seq send_unacked;
    tcp_seq send_max;
    tcp_seq send_next;
    tcp_seq send_urgent;
    tcp_seq window_update_seq;
    tcp_seq window_update_ack;
    tcp_seq initial_send_seq;
    tcp_seq initial_receive_seq;
    tcp_seq receive_next;
    tcp_seq receive_advertised;
    uint32_t receive_window;
    tcp_seq receive_urgent;
    uint32_t send_window;
    uint32_t congestion_window;
    uint32_t bandwidth_window;
    uint32_t slow_start_threshold;
    uint32_t send_bandwidth;
    tcp_seq recover;
    uint32_t max_segment_with_options;
    uint32_t last_receive_time;
    uint32_t start_time;
    uint32_t rtt_start;
    tcp_seq rtt_sequence;
    uint32_t bandwidth_time;
    tcp_seq bandwidth_sequence;
    int32_t retransmit_timeout;
    uint32_t max_segment;
    int32_t smoothed_rtt;
    int32_t rtt_variance;
    int32_t backoff_shift;
    uint32_t min_rto;
    uint32_t best_rtt;
    uint32_t rtt_updates;
    uint32_t max_send_window;
    int32_t soft_error;
    uint8_t oob_flags;
    uint8_t oob_byte;
    uint8_t send_scale;
    uint8_t receive_scale;
    uint8_t requested_receive_scale;
    uint8_t requested_send_scale;
    uint32_t recent_timestamp;
    uint32_t recent_timestamp_age;
    tcp_seq last_ack_sent;
    uint32_t previous_congestion_window;
    uint32_t previous_slow_start_threshold;
    tcp_seq previous_recover;
    uint32_t bad_retransmit_deadline;
    uint8_t limited_transmit;
    int32_t lowest_rtt;
    // Generation of the record: bumped whenever it is freed, so a timer
    // that fires late, or a SYN-cache entry of a listener, can tell the
    // record was reused.
    uint64_t generation;
    // The connection's endpoints, lock and socket side.
    struct tcp_endpoint* endpoint;
    // Every live control block, for the drain (guarded by tcp_list_lock).
    tcpcb* all_next;
    tcpcb** all_back;
    timer_release_group timer_group;
    timer_callout callouts[5];
};

// Time-wait record, standing in for the tcpcb behind the same inpcb.
struct tcptw {
    struct inpcb* inpcb;
    struct tcp_endpoint* endpoint;
    tcp_seq send_next;
    tcp_seq receive_next;
    tcp_seq initial_send_seq;
    tcp_seq initial_receive_seq;
    uint16_t last_window;
    uint16_t socket_options;
    uint32_t recent_timestamp;
    uint32_t start_time;
    uint32_t expiry;
    tcptw* next;
    tcptw** back;
};

// Statistics: kept for diagnostics, read by nothing in the stack.
struct tcp_statistics {
    std::atomic<uint32_t> connection_attempts, accepts, connects, drops, connection_drops, closed, segments_timed,
        rtt_updates, delayed_acks, timeout_drops, retransmit_timeouts, persist_timeouts, persist_drops,
        keepalive_timeouts, keepalive_probes, keepalive_drops, sent_total, sent_packets, sent_bytes,
        retransmitted_packets, retransmitted_bytes, sent_acks, sent_probes, sent_urgent, sent_window_updates,
        sent_control, received_total, received_packets, received_bytes, bad_checksum, bad_offset, too_short,
        duplicate_packets, duplicate_bytes, partial_duplicate_packets, out_of_order_packets, out_of_order_bytes,
        reassembly_overflows, reassembly_memory_drops, received_after_window, received_after_close, window_probes,
        duplicate_acks, received_ack_packets, received_ack_bytes, received_window_updates, pawsdrop, predicted_acks,
        predicted_data, persist_drop, bad_syn, mss_updates, challenge_acks, syncache_added, syncache_retransmitted,
        syncache_dropped, syncache_completed, syncache_bucket_overflow, syncache_cache_overflow, syncache_reset,
        syncache_stale, syncache_aborted, syncache_bad_ack, syncache_unreachable, syncache_zone_fail,
        syncache_cookies_sent, syncache_cookies_received, hostcache_hits, hostcache_added, hostcache_bucket_overflow,
        hostcache_purged, time_wait_reused, drain_requests, fast_retransmits, retransmits_undone;
};
extern tcp_statistics tcpstat;

inline void tcp_count(std::atomic<uint32_t>& counter, uint32_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace Kstn::System::Net
