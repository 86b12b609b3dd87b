// TCP's user requests. The request table the socket layer calls through
// (tcp_user_requests, declared with the other protocol entries in
// tcp_protocol.h) and, declared here, the connection-level steps the
// requests run: active open, the close of the sending side, disconnect,
// and the connection made when a SYN-cache entry completes. The steps are
// called with tcp_list_lock and the block lock held.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

struct inpcb;
struct syncache;

// Starts an active open on a bound and connected endpoint: window shift
// for the receive buffer, state SYN-sent, the connection timer, a fresh
// initial sequence number. The caller runs tcp_output to send the SYN.
void tcp_connect_start(tcpcb* tp);
// The application closed its sending side. Null when the block was freed.
tcpcb* tcp_user_closed(tcpcb* tp);
// Close of the socket: drop (linger 0), or an orderly close.
tcpcb* tcp_disconnect(tcpcb* tp, bool linger_zero);
// Connects a new connection's block (list and block locks held) to the
// peer of a completed SYN-cache entry's key, in the key's family; an IPv6
// connection takes the listener's receive-control requests and sticky
// options and the flow label of the SYN-ACK; an IPv4 one takes ip_options
// (the source route its packets go by; may be null; always consumed).
// 0 or an error number.
int tcp_connect_from_syncache(inpcb* block, const inpcb* listener, const tcp_connection_key& key, uint32_t flow_label,
                              mbuf* ip_options);
// Fills a new connection's control block from a completed SYN-cache entry
// (state SYN-received). listener_flags carries the listener's no-push and
// no-delay. A passive connection starts measuring bandwidth at once.
void tcp_connection_from_syncache(tcpcb* tp, const syncache* entry, uint32_t listener_flags);

}  // namespace Kstn::System::Net
