// The socket adapter: how a TCP connection sits on the socket layer. A TCP
// socket's internet control block (inpcb, in tcp_control_blocks) carries
// the connection's tcp_endpoint, which shares the block's lock (taken after
// tcp_list_lock); the endpoint's operations, tcp_socket_side, reach the
// socket's buffers and state under the socket-buffer locks.
#pragma once

namespace Kstn::System::Net {

struct inpcb;
struct socket;
struct tcp_endpoint;
struct tcp_socket_ops;

extern const tcp_socket_ops tcp_socket_side;

// The endpoint's key (in the block's family), TTL or hop limit and TOS or
// traffic class from its control block (after a bind or a connect changed
// them). Block lock held.
void tcp_sync_key(tcp_endpoint* endpoint);
// Frees a control block of either family; releases its lock.
void tcp_free_block(inpcb* block);
// The endpoint's release: frees it and its control block, whose lock it
// holds (the release callback of the endpoints the adapter makes).
void tcp_release_endpoint(tcp_endpoint* endpoint);
// The endpoint behind a control block (its connection's or its time-wait
// record's), or null.
tcp_endpoint* tcp_endpoint_of(inpcb* block);
// The socket's control block, or null.
inpcb* tcp_block_of(socket* so);

// Test seams (null: nothing is called). The release hook runs when a
// closed connection's endpoint and block are about to be freed, with the
// endpoint's lock held; the block-read hook runs when a request that only
// reads a socket's block (accept, the address queries, the IP-level
// options) has taken it. Tests hold a thread there to widen a window.
using tcp_release_hook = void (*)(tcp_endpoint* endpoint);
using tcp_block_read_hook = void (*)(socket* so);
void tcp_set_release_hook(tcp_release_hook hook);
void tcp_set_block_read_hook(tcp_block_read_hook hook);
// The block-read hook's call: the socket's block, as tcp_block_of.
inpcb* tcp_block_for_reading(socket* so);

}  // namespace Kstn::System::Net
