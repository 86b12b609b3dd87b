// What a TCP connection needs from the layers around it, in one record:
// its endpoints, IP header values, its lock, and the socket side (send and
// receive buffers, state changes) as a small table of operations.
//
// The control-block and socket layers fill it (one adapter), and tests
// fill it with a scripted socket, so the state machine runs and is tested
// without either.
//
// Locks: `lock` is the connection's block lock, taken after tcp_list_lock;
// the operations take the socket-buffer locks themselves.
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"
#include "lib/stack/tcp/tcp_key.h"

namespace Kstn::System::Net {

struct mbuf;
struct tcpcb;
struct tcptw;

struct tcp_socket_ops {
    // Send buffer: bytes queued, its size, a copy of [offset, offset +
    // length) for a segment (null when buffers run out), and dropping
    // acknowledged bytes (wakes writers).
    uint32_t (*send_bytes)(void* socket);
    uint32_t (*send_high_water)(void* socket);
    mbuf* (*send_copy)(void* socket, uint32_t offset, uint32_t length);
    void (*send_drop)(void* socket, uint32_t count);
    // Receive buffer: free space (may be negative), size, bytes held;
    // appending in-order data (ownership passes; wakes readers).
    long (*receive_space)(void* socket);
    uint32_t (*receive_high_water)(void* socket);
    uint32_t (*receive_bytes)(void* socket);
    void (*receive_append)(void* socket, mbuf* data);
    bool (*can_receive)(void* socket);
    // The peer's FIN: nothing more to receive (wakes readers).
    void (*cant_receive_more)(void* socket);
    // State: connected, disconnected (both directions done), an error to
    // report, whether the keep-alive option is set, whether the
    // application still holds a descriptor.
    void (*connected)(void* socket);
    void (*disconnected)(void* socket);
    void (*set_error)(void* socket, int error);
    bool (*keepalive)(void* socket);
    bool (*has_descriptor)(void* socket);
    // The control block is gone (closed); the socket side lets go of it.
    void (*detached)(void* socket);
    // The buffer sizes that choosing the segment size may grow (both
    // records filled; may be null: the defaults are assumed).
    void (*mss_buffers)(void* socket, struct tcp_mss_buffer* send, struct tcp_mss_buffer* receive);
    // Urgent data: whether the socket keeps it in line with the other
    // bytes, and the out-of-band mark placed so that the urgent byte is
    // the `ahead`-th byte past the end of the receive buffer (1: the next
    // byte to arrive; the buffer is at the mark when nothing precedes it).
    // Wakes readers. Both may be null: urgent data then stays in line.
    bool (*oob_inline)(void* socket);
    void (*set_oob_mark)(void* socket, uint32_t ahead);
    // Drops every byte the application has not read (a disconnect: they can
    // never be read now). May be null.
    void (*receive_flush)(void* socket);
};

struct tcp_endpoint {
    tcp_connection_key key;  // foreign and local address and port
    uint8_t ttl;             // TTL, or hop limit for IPv6
    uint8_t tos;
    uint32_t flow;  // IPv6: traffic class and flow label (host order, version bits clear)
    // IPv6: where the socket's sticky packet options live (the slot may be
    // empty; guarded by lock). Null for IPv4 endpoints.
    void* const* ipv6_options;
    stack_mutex lock;  // the block lock
    const tcp_socket_ops* ops;
    void* socket;
    tcpcb* tp;        // guarded by lock
    struct tcptw* tw;  // in time-wait instead of tp (guarded by lock)
    // Called once TCP is done with the endpoint (the connection closed, or
    // time-wait over), with its lock held: the owner frees the endpoint
    // and its lock. Null: the lock is only released.
    void (*release)(tcp_endpoint* endpoint);
    // Set when the control block was closed: the last unlock releases the
    // endpoint (tcp_endpoint_unlock).
    bool closed;
    void* owner;  // the control block (inpcb) of the socket layer's adapter
};

// Releases the endpoint's lock once; when the connection was closed and
// this is the outermost level, the endpoint itself is released.
inline void tcp_endpoint_unlock(tcp_endpoint* ep) {
    if (ep->closed && ep->release && stack_mutex_depth(&ep->lock) == 1) {
        ep->release(ep);
        return;
    }
    stack_unlock(&ep->lock);
}

}  // namespace Kstn::System::Net
