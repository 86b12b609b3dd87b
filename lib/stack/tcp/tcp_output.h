// TCP output: whether a connection sends now, and building and sending its
// segments (data within the send, congestion and bandwidth windows, SYN,
// FIN, window updates, ACKs and window probes with their options); bare
// segments outside a connection's flow (resets, ACKs, keep-alive probes);
// the persist interval.
//
// Call order: user requests, input and timers -> tcp_output ->
// tcp_send_segment -> the output routine (IPv4 output). Runs under the
// connection's block lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_seq.h"

namespace Kstn::System::Net {

struct mbuf;
struct tcp_option_request;

// TCP flags sent in each state.
extern const uint8_t tcp_state_flags[11];

int tcp_output(tcpcb* tp);
// A bare segment from our side of key (local = ours) with the given
// numbers and flags: RST answers, ACKs, keep-alive probes. The window is
// tp's receive space (0 with RST or without tp); timestamps go only when
// options are given. Errors are ignored.
void tcp_respond(tcpcb* tp, const tcp_connection_key& key, tcp_seq ack, tcp_seq seq, uint8_t flags);
void tcp_set_persist(tcpcb* tp);

// Builds an IPv4 packet (header in host order for IPv4 output, TCP
// checksum complete) around the TCP header fields, options and data (the
// chain passes). Null when buffers run out.
mbuf* tcp_build_ipv4_segment(const tcp_connection_key& key, uint8_t ttl, uint8_t tos, tcp_seq seq, tcp_seq ack,
                             uint8_t flags, uint16_t window, uint16_t urgent, const tcp_option_request* options,
                             mbuf* data);

// A segment of the key's family: IPv6 with the hop limit (ttl) and flow
// word, IPv4 with TTL and type of service.
mbuf* tcp_build_segment(const tcp_connection_key& key, uint8_t ttl, uint8_t tos, uint32_t flow, tcp_seq seq,
                        tcp_seq ack, uint8_t flags, uint16_t window, uint16_t urgent,
                        const tcp_option_request* options, mbuf* data);
// The endpoint's TTL (hop limit), type of service and flow word from its
// control block, whose IP-level options may have changed them.
void tcp_refresh_ip_values(struct tcp_endpoint* ep);

// Where finished packets go: the output of their family (IPv6 output with
// the endpoint's sticky options, when one is given); tests capture them.
using tcp_output_routine = int (*)(mbuf* packet);
void tcp_set_output_routine(tcp_output_routine routine);
// IPv4 goes with the control block's IP options (bare segments of
// tcp_respond without them) and, as IPv6 does, with do-not-route when the
// socket asks for it.
int tcp_ip_output(mbuf* packet, const struct tcp_endpoint* ep = nullptr, bool bare = false);
// Bytes the endpoint's IP options add to each packet (taken from the
// segment size).
int tcp_ip_option_length(const struct tcp_endpoint* ep);

}  // namespace Kstn::System::Net
