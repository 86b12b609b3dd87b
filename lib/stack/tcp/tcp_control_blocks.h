// Control blocks: making one, dropping, closing and discarding it, the
// drain of reassembly queues, and the rate limit of challenge ACKs.
//
// A control block's five timers are retired without waiting for a handler
// that may be running (its thread may be waiting for the locks we hold);
// the record goes back to its zone only once every such handler has
// ended, and its generation changes so that anything holding an old
// pointer can tell.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

struct tcp_endpoint;

// Builds the "tcpcb" zone and the parts of TCP that need no socket (host
// cache, reassembly, SYN cache, cookies, initial sequence numbers) once.
void tcp_control_blocks_init();

// A new control block for the endpoint, or null when the zone is
// exhausted. Holds endpoint->lock or runs before the endpoint is shared.
tcpcb* tcp_new_control_block(tcp_endpoint* endpoint);
// Aborts the connection with an error (RST when synchronised). Null.
tcpcb* tcp_drop(tcpcb* tp, int error);
// Frees the control block and detaches it from its socket. Null.
tcpcb* tcp_close(tcpcb* tp);
// Frees the control block only (time-wait keeps the endpoint).
void tcp_discard_control_block(tcpcb* tp);

// Reports from ICMP, with the block lock (and the list lock) held. Each
// returns tp, or null when the connection was dropped (closed).
//  tcp_notify: a soft error, kept to report should the connection time
//  out; unreachable hosts and networks do not matter once established; a
//  connection still opening that has retransmitted often is dropped.
tcpcb* tcp_notify(tcpcb* tp, int error);
//  tcp_drop_syn_sent: a hard error ends a connection still in SYN-sent;
//  later states only keep it as the soft error.
tcpcb* tcp_drop_syn_sent(tcpcb* tp, int error);
//  tcp_mtu_discovery: the path MTU (host cache, limited by the route)
//  shrank: a smaller segment size and the unacknowledged data again.
tcpcb* tcp_mtu_discovery(tcpcb* tp, int error);

// Cluster exhaustion asks for a drain; it runs from the slow timer with
// no lock held, never inside the failing allocation (whose caller may hold
// a block lock that the drain would take after the list lock).
void tcp_request_drain();
void tcp_drain();
// Slow timer (every 500 ms): a requested drain, then time-wait expiry.
void tcp_slow_timer();

// Control blocks in use.
int tcp_control_block_count();

// True while challenge ACKs (RFC 5961) stay within their rate.
bool tcp_challenge_ack_allowed();

}  // namespace Kstn::System::Net
