// SYN cookies: the initial sequence number of a SYN-ACK that lets the
// connection be rebuilt from the peer's ACK when its SYN-cache entry is
// gone. The cookie carries a secret slot (5 bits, a new slot every
// 500 ms, each secret valid 16 s) and an MSS index (2 bits) under an MD5
// of the endpoints and the slot's secret.
//
// Window scaling and timestamps survive too: the SYN-ACK's timestamp value
// carries the peer's window shift (or "none") in its low 4 bits, rounded
// down so it never runs ahead of the clock; the peer echoes it back.
//
// Secrets guarded by tcp_list_lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_seq.h"

namespace Kstn::System::Net {

extern const uint16_t syn_cookie_mss_table[4];

// Fills every secret slot (tcp_init); later calls do nothing.
void syn_cookie_init();

// The cookie for a SYN with sequence number irs and MSS option peer_mss
// (0 when absent); flow_out gets the IPv6 flow word.
tcp_seq syn_cookie_generate(const tcp_connection_key& key, tcp_seq irs, uint16_t peer_mss, uint32_t* flow_out);

// Low bits of the SYN-ACK's timestamp value: the peer's shift, or this
// when the connection does not scale windows.
inline constexpr uint32_t syn_cookie_no_scale = 0xf;
inline constexpr uint32_t syn_cookie_timestamp_mask = 0xf;
// The timestamp value to send at now carrying code (never after now,
// modulo 2^32).
uint32_t syn_cookie_timestamp(uint32_t now, uint32_t code);

// What a valid cookie yields.
struct syn_cookie_result {
    tcp_seq initial_receive_seq;
    tcp_seq initial_send_seq;
    uint16_t peer_mss;  // never 0: an index-0 cookie means the family's absent-MSS size
    uint32_t flow;
    bool timestamps;
    uint32_t recent_timestamp;  // the ACK's timestamp value
    bool scale;
    uint8_t peer_scale;
};

// Checks the ACK (sequence, acknowledgement, its timestamp option when
// has_timestamp) against the secrets. listener_evicted_at is the tick at
// which the listener last lost an entry for lack of room (0: never).
// False for a bad or expired cookie.
bool syn_cookie_check(const tcp_connection_key& key, tcp_seq sequence, tcp_seq acknowledgement, bool has_timestamp,
                      uint32_t timestamp_value, uint32_t timestamp_echo, uint32_t listener_evicted_at,
                      syn_cookie_result* out);

}  // namespace Kstn::System::Net
