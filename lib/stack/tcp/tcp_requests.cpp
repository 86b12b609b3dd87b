// TCP's user requests, its IPv4 input entry and the socket-side adapter.
#include "lib/stack/tcp/tcp_requests.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_input.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_subr.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_usrreq.h"
#include "lib/stack/tcp/tcp_var.h"

namespace Kstn::System::Net {

inpcb_list tcp_control_blocks{};

namespace {

// Casts the opaque socket handle that the tcp_socket_ops callbacks receive back to the socket
// layer's socket; every callback below goes through it.
socket* so_of(void* s) { return static_cast<socket*>(s); }

// The socket side of a connection, over the socket layer's buffers.
const tcp_socket_ops socket_side = {
    .send_bytes = [](void* s) {
        // Each read-only accessor takes the buffer's mutex just long enough to read one value, so
        // TCP never sees a buffer that is halfway through an update.
        stack_lock_guard g(&so_of(s)->send.mutex);
        return so_of(s)->send.bytes;
    },
    .send_high_water = [](void* s) {
        stack_lock_guard g(&so_of(s)->send.mutex);
        return so_of(s)->send.high_water;
    },
    .send_copy = [](void* s, uint32_t off, uint32_t len) -> mbuf* {
        stack_lock_guard g(&so_of(s)->send.mutex);
        // Copies len bytes starting off bytes into the send buffer and leaves the buffer itself
        // unchanged, so the data can be sent again until send_drop removes it.
        return mbuf_copy(so_of(s)->send.first, static_cast<int>(off), static_cast<int>(len), 0);
    },
    .send_drop = [](void* s, uint32_t n) {
        socket* so = so_of(s);
        // The mutex is taken here but never released in this lambda. It is still held when
        // socket_write_wakeup_locked is called after the drop.
        stack_lock(&so->send.mutex);
        socket_buffer_drop(&so->send, static_cast<int>(n));
        socket_write_wakeup_locked(so);
    },
    .receive_space = [](void* s) {
        stack_lock_guard g(&so_of(s)->receive.mutex);
        return socket_buffer_space(&so_of(s)->receive);
    },
    .receive_high_water = [](void* s) {
        stack_lock_guard g(&so_of(s)->receive.mutex);
        return so_of(s)->receive.high_water;
    },
    .receive_bytes = [](void* s) {
        stack_lock_guard g(&so_of(s)->receive.mutex);
        return so_of(s)->receive.bytes;
    },
    .receive_append = [](void* s, mbuf* m) {
        socket* so = so_of(s);
        stack_lock(&so->receive.mutex);
        // Once the socket can receive no more, arriving data is freed rather than queued. The
        // mutex is released first on this path, because the normal path hands it to
        // socket_read_wakeup_locked instead.
        if (so->receive.state & SBS_CANTRCVMORE) {
            stack_unlock(&so->receive.mutex);
            mbuf_free_chain(m);
            return;
        }
        socket_buffer_append_stream(&so->receive, m);
        socket_read_wakeup_locked(so);
    },
    .can_receive = [](void* s) {
        stack_lock_guard g(&so_of(s)->receive.mutex);
        return !(so_of(s)->receive.state & SBS_CANTRCVMORE);
    },
    .cant_receive_more = [](void* s) { socket_cannot_receive_more(so_of(s)); },
    .connected = [](void* s) { socket_connected(so_of(s)); },
    .disconnected = [](void* s) { socket_disconnected(so_of(s)); },
    .set_error = [](void* s, int e) {
        // Stores the error for the socket layer to report, then wakes both readers and writers so
        // that any call blocked on the socket sees it.
        so_of(s)->error = static_cast<uint16_t>(e);
        socket_read_wakeup(so_of(s));
        socket_write_wakeup(so_of(s));
    },
    .keepalive = [](void* s) { return (so_of(s)->options & socket_option::keepalive) != 0; },
    .has_descriptor = [](void* s) { return !(so_of(s)->state & SS_NOFDREF); },
    // The socket lets go of the block (and is freed when nothing references
    // it); the block itself goes with the endpoint.
    .detached = [](void* s) {
        socket* so = so_of(s);
        // Before the socket lets go, its options are saved in the block for a possible time-wait
        // record, and the block's link back to the socket is cleared.
        auto* block = static_cast<inpcb*>(so->pcb.load());
        if (block) {
            block->timewait_socket_options = so->options;
            block->so = nullptr;
        }
        // The accept lock is taken before the socket lock, and both are still held when
        // socket_free is called.
        stack_lock(&accept_lock);
        socket_lock(so);
        so->pcb.store(nullptr);
        // Frees the socket only when nothing holds it (no descriptor, no
        // reference, not waiting in a listen queue); releases both locks.
        socket_free(so);
    },
    .mss_buffers = [](void* s, tcp_mss_buffer* snd, tcp_mss_buffer* rcv) {
        // Hands tcp_set_mss pointers to each buffer's mutex, high-water mark and storage limit, so
        // that it can resize the buffers under their own locks.
        socket* so = so_of(s);
        *snd = {&so->send.mutex, &so->send.high_water, &so->send.storage_limit, nullptr};
        *rcv = {&so->receive.mutex, &so->receive.high_water, &so->receive.storage_limit, nullptr};
    },
    .oob_inline = [](void* s) { return (so_of(s)->options & socket_option::oob_inline) != 0; },
    // The mark counts the bytes before the urgent byte; the receive path
    // stops there and keeps it under the buffer's mutex.
    .set_oob_mark = [](void* s, uint32_t ahead) {
        socket* so = so_of(s);
        stack_lock(&so->receive.mutex);
        // Worked example: with 10 bytes already buffered and the urgent byte 1 byte ahead, the
        // mark is 10 + 1 - 1 = 10. With an empty buffer and ahead of 1, the mark is 0 and the
        // buffer is flagged as being at the mark.
        so->oob_mark = so->receive.bytes + ahead - 1;
        if (so->oob_mark == 0) so->receive.state |= SBS_RCVATMARK;
        socket_read_wakeup_locked(so);
    },
    .receive_flush = [](void* s) {
        socket* so = so_of(s);
        stack_lock_guard g(&so->receive.mutex);
        // Drops every buffered byte; an empty buffer is left alone.
        if (so->receive.bytes) socket_buffer_drop(&so->receive, static_cast<int>(so->receive.bytes));
    },
};

// Rebuilds the endpoint's lookup key from the block's current addresses and ports, and copies its
// TTL and TOS. It must be run after every bind or connect so that the key matches the block.
void sync_key(tcp_endpoint* ep) {
    auto* b = static_cast<inpcb*>(ep->owner);
    ep->key = tcp_key_ipv4(b->foreign_ipv4(), b->connection.foreign_port, b->local_ipv4(), b->connection.local_port);
    ep->ttl = b->ttl;
    ep->tos = b->tos;
}

// The protocol link is cleared and the endpoint deleted before inpcb_free. The lock the endpoint
// used is the block's own, so it is still valid until inpcb_free releases it.
void release_endpoint(tcp_endpoint* ep) {
    auto* block = static_cast<inpcb*>(ep->owner);
    block->protocol_block = nullptr;
    tracked_delete(ep);
    inpcb_free(block);  // releases the block's (the endpoint's) lock
}

tcp_endpoint* endpoint_of(inpcb* b) {
    if (!b->protocol_block) return nullptr;
    // A time-wait block holds a tcptw in protocol_block and a live connection holds a tcpcb.
    // INP_TIMEWAIT is the only thing that tells them apart.
    if (b->version_flags & INP_TIMEWAIT) return static_cast<tcptw*>(b->protocol_block)->endpoint;
    return static_cast<tcpcb*>(b->protocol_block)->endpoint;
}

inpcb* block_of(socket* so) { return static_cast<inpcb*>(so->pcb.load()); }

// Locks for a request: the list lock, then the block's. Null (nothing
// held) without a control block.
tcpcb* enter(socket* so) {
    stack_lock(&tcp_list_lock);
    inpcb* b = block_of(so);
    // A socket that has no block, or whose block is only a time-wait record, yields null, and
    // every lock taken so far is released. On success, the list lock and the block's lock are both
    // held.
    if (!b || !b->protocol_block || (b->version_flags & INP_TIMEWAIT)) {
        stack_unlock(&tcp_list_lock);
        return nullptr;
    }
    stack_lock(&b->lock);
    return static_cast<tcpcb*>(b->protocol_block);
}

// Releases the two locks in the reverse order of enter: the endpoint's (block's) lock first, then
// the list lock.
void leave(tcp_endpoint* ep) {
    tcp_endpoint_unlock(ep);
    stack_unlock(&tcp_list_lock);
}

int request_attach(socket* so, int, call_context*) {
    // A socket that already has a protocol block cannot be attached twice.
    if (so->pcb.load()) return STACK_EISCONN;
    // Buffers are reserved to the TCP defaults only when either side has no high-water mark yet;
    // sizes that were already set are kept.
    if (so->send.high_water == 0 || so->receive.high_water == 0) {
        int e = socket_reserve_buffers(so, tcp_send_space, tcp_receive_space);
        if (e) return e;
    }
    stack_lock_guard list(&tcp_list_lock);
    // On success, inpcb_alloc leaves the new block reachable through so->pcb, which block_of reads
    // on the next line.
    int e = inpcb_alloc(so, &tcp_control_blocks, "tcpinp");
    if (e) return e;
    inpcb* b = block_of(so);
    // Tracked: an endpoint of a socket still open when the library unloads
    // is returned with the stack's pools.
    auto* ep = tracked_new<tcp_endpoint>();
    stack_lock(&b->lock);
    tcpcb* tp = ep ? tcp_new_control_block(ep) : nullptr;
    // If the endpoint or the control block could not be made, both links between the socket and
    // the block are cleared before the block is freed, so the socket is left unattached.
    if (!tp) {
        tracked_delete(ep);
        b->so = nullptr;
        so->pcb.store(nullptr);
        inpcb_free(b);
        return STACK_ENOBUFS;
    }
    ep->lock = b->lock;  // the same lock
    ep->owner = b;
    ep->ops = &socket_side;
    ep->socket = so;
    ep->release = release_endpoint;
    sync_key(ep);
    // Overrides the TTL that sync_key just copied: both the block and the endpoint start at 64.
    ep->ttl = b->ttl = 64;
    b->protocol_block = tp;
    tp->inpcb = b;
    tp->state = TCPS_CLOSED;
    stack_unlock(&b->lock);
    // When linger is set with a zero time, the time is raised to 120. Only a zero time, checked in
    // detach and disconnect, asks for a hard close.
    if ((so->options & socket_option::linger) && so->linger == 0) so->linger = 120;
    return 0;
}

int request_detach(socket* so) {
    tcpcb* tp = enter(so);
    // Detach succeeds even without a live control block, for example when the socket has no block
    // or its block is in time-wait.
    if (!tp) return 0;
    tcp_endpoint* ep = tp->endpoint;
    // The second argument asks for an immediate close when linger is on with a zero time;
    // otherwise the disconnect is graceful.
    tcp_disconnect(tp, (so->options & socket_option::linger) && so->linger == 0);
    leave(ep);
    return 0;
}

int request_disconnect(socket* so) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // The socket is marked as disconnecting before TCP starts the close, so that the socket
    // layer's state already reflects it.
    socket_disconnecting(so);
    tcp_disconnect(tp, (so->options & socket_option::linger) && so->linger == 0);
    leave(ep);
    return 0;
}

int request_abort(socket* so) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // Drops the connection and reports ECONNABORTED as its error.
    tcp_drop(tp, STACK_ECONNABORTED);
    leave(ep);
    return 0;
}

int request_bind(socket* so, socket_address* address, call_context*) {
    // Only addresses of exactly 16 bytes are accepted. A multicast local address is refused only
    // when the family field is 2.
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    if (socket_address_family(address) == 2 && ipv4_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    int e = inpcb_bind(static_cast<inpcb*>(tp->endpoint->owner), a);
    // The key is rebuilt even when the bind failed, so that it always mirrors the block's current
    // addresses.
    sync_key(tp->endpoint);
    leave(tp->endpoint);
    return e;
}

int request_listen(socket* so, call_context*) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    int e = 0;
    if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) e = STACK_EINVAL;
    auto* b = static_cast<inpcb*>(ep->owner);
    // A listener that was never bound gets a local port by binding with a null address. With any
    // error, the socket does not enter the listen state.
    if (!e && b->connection.local_port == 0) e = inpcb_bind(b, nullptr);
    if (!e) {
        sync_key(ep);
        tp->state = TCPS_LISTEN;
        so->options |= socket_option::accept_connections;
    }
    leave(ep);
    return e;
}

int connect_block(tcpcb* tp, const socket_address_ipv4* a) {
    tcp_endpoint* ep = tp->endpoint;
    auto* b = static_cast<inpcb*>(ep->owner);
    int e = inpcb_connect(b, a);
    if (e) return e;
    // The key is refreshed after inpcb_connect has set the foreign address, and only then is the
    // connection started.
    sync_key(ep);
    socket_connecting(static_cast<socket*>(ep->socket));
    tcp_connect_start(tp);
    return 0;
}

int request_connect(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    if (ipv4_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    int e = connect_block(tp, a);
    // tcp_output is reached only when the connect succeeded.
    if (!e) e = tcp_output(tp);
    leave(ep);
    return e;
}

// The socket layer frees the addresses it gets with socket_address_free:
// they are made by socket_address_copy.
int socket_layer_address(int (*query)(inpcb*, socket_address_ipv4**), inpcb* b, socket_address** address) {
    socket_address_ipv4* out = nullptr;
    // The query allocates out with new; it is deleted once it has been copied into an address the
    // socket layer can free.
    int e = query(b, &out);
    if (e) return e;
    *address = socket_address_copy(out, sizeof *out);
    delete out;
    return *address ? 0 : STACK_ENOBUFS;
}

int request_accept(socket* so, socket_address** address) {
    // A socket already disconnected by the time it is accepted reports ECONNABORTED rather than a
    // peer address.
    if (so->state & SS_ISDISCONNECTED) return STACK_ECONNABORTED;
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    return socket_layer_address(inpcb_peer_address, b, address);
}

int request_sockaddr(socket* so, socket_address** address) {
    return socket_layer_address(inpcb_local_address, block_of(so), address);
}

int request_peeraddr(socket* so, socket_address** address) {
    return socket_layer_address(inpcb_peer_address, block_of(so), address);
}

int request_send(socket* so, int flags, mbuf* m, socket_address* address, mbuf* control, call_context*) {
    tcpcb* tp = enter(so);
    // Without a live control block, both the data and the control chains are freed, because this
    // request owns them, and ECONNRESET is returned.
    if (!tp) {
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        return STACK_ECONNRESET;
    }
    tcp_endpoint* ep = tp->endpoint;
    if (control) {
        // An empty control chain is discarded. Any control data makes the send fail with EINVAL,
        // and the data is freed too.
        bool empty = mbuf_chain_length(control) == 0;
        mbuf_free_chain(control);
        if (!empty) {
            mbuf_free_chain(m);
            leave(ep);
            return STACK_EINVAL;
        }
    }
    if (flags & PRUS_OOB) {
        stack_lock(&so->send.mutex);
        // An urgent send is accepted as long as the reported space is not below -512. This lets
        // urgent data run somewhat past the buffer's limit before ENOBUFS.
        if (socket_buffer_space(&so->send) < -512) {
            stack_unlock(&so->send.mutex);
            mbuf_free_chain(m);
            leave(ep);
            return STACK_ENOBUFS;
        }
        stack_unlock(&so->send.mutex);
    }
    if (m) {
        stack_lock(&so->send.mutex);
        // Data is queued in the send buffer before any implied connect, so that the first output
        // already sees it.
        socket_buffer_append_stream(&so->send, m);
        stack_unlock(&so->send.mutex);
    }
    // An address on a socket that is still CLOSED or LISTEN performs an implied connect. On a
    // socket further along, the address is ignored.
    if (address && tp->state < TCPS_SYN_SENT) {
        if (socket_address_length(address) != 16) {
            leave(ep);
            return STACK_EINVAL;
        }
        int e = connect_block(tp, as_ipv4(address));
        if (e) {
            leave(ep);
            return e;
        }
        // Before the SYN exchange there is no peer window yet, so a 4096-byte send window and a
        // segment size worked out without SYN options let the queued data go out.
        tp->send_window = 4096;
        tcp_mss_context c{ep->key, {}, {}};
        socket_side.mss_buffers(so, &c.send, &c.receive);
        tcp_set_mss(tp, tcp_mss_no_syn, c);
    }
    int e = 0;
    if (flags & PRUS_OOB) {
        stack_lock(&so->send.mutex);
        // The urgent pointer is set just past the last queued byte. For example, with send_unacked
        // at 1000 and 50 bytes buffered, send_urgent becomes 1050.
        tp->send_urgent = tp->send_unacked + so->send.bytes;
        stack_unlock(&so->send.mutex);
        // TF_FORCEDATA is raised only for this one output, so that the urgent data goes out even
        // when the window is closed.
        tp->flags |= TF_FORCEDATA;
        e = tcp_output(tp);
        tp->flags &= ~TF_FORCEDATA;
    } else {
        if (flags & PRUS_EOF) {
            socket_cannot_send_more(so);
            // tcp_user_closed may return null when the connection is gone. In that case no output
            // follows, and the result is 0.
            tp = tcp_user_closed(tp);
        }
        if (tp) {
            // TF_MORETOCOME is set for this single output and then cleared, so that it applies
            // only to this call.
            if (flags & PRUS_MORETOCOME) tp->flags |= TF_MORETOCOME;
            e = tcp_output(tp);
            tp->flags &= ~TF_MORETOCOME;
        }
    }
    leave(ep);
    return e;
}

int request_rcvd(socket* so, int) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // Any window change after the user read some data is left to tcp_output; its result is not
    // reported.
    tcp_output(tp);
    leave(ep);
    return 0;
}

int request_shutdown(socket* so) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    socket_cannot_send_more(so);
    tp = tcp_user_closed(tp);
    // After shutdown, output is tried only if the control block survived the close.
    int e = tp ? tcp_output(tp) : 0;
    leave(ep);
    return e;
}

int request_rcvoob(socket* so, mbuf* m, int flags) {
    tcpcb* tp = enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // Only the list lock is released early. The rest of this request reads the control block under
    // the block's lock alone, which tcp_endpoint_unlock releases at the end.
    stack_unlock(&tcp_list_lock);
    bool no_mark;
    {
        stack_lock_guard g(&so->receive.mutex);
        no_mark = so->oob_mark == 0 && !(so->receive.state & SBS_RCVATMARK);
    }
    int e = 0;
    // EINVAL is returned when there is no mark, when urgent data is read inline, or when the byte
    // was already read. EWOULDBLOCK means the urgent byte has not arrived yet.
    if (no_mark || (so->options & socket_option::oob_inline) || (tp->oob_flags & TCPOOB_HADDATA)) {
        e = STACK_EINVAL;
    } else if (!(tp->oob_flags & TCPOOB_HAVEDATA)) {
        e = STACK_EWOULDBLOCK;
    } else {
        // The caller's mbuf must have room for one byte. A peek copies the byte but keeps it
        // available for a later read.
        m->length = 1;
        m->data[0] = tp->oob_byte;
        if (!(flags & message_flag::peek))
            tp->oob_flags = static_cast<uint8_t>((tp->oob_flags & ~TCPOOB_HAVEDATA) | TCPOOB_HADDATA);
    }
    tcp_endpoint_unlock(ep);
    return e;
}

// Listening sockets: SYNs go to the SYN cache, ACKs complete connections.
// Both locks held; released.
void listen_input(tcpcb* listener, tcp_segment& s, uint32_t packet_flags, net_interface* ifp) {
    tcp_endpoint* lep = listener->endpoint;
    socket* lso = static_cast<socket*>(lep->socket);
    auto* lb = static_cast<inpcb*>(lep->owner);
    // The listener's options, TTL and TOS travel with every SYN-cache call. Negative receive space
    // is clamped to 0 before being stored in the view.
    syncache_listener_view view{listener, 0, 0, (listener->flags & TF_NOOPT) != 0, lb->ttl, lb->tos};
    {
        stack_lock_guard g(&lso->receive.mutex);
        long space = socket_buffer_space(&lso->receive);
        view.receive_space = space < 0 ? 0 : static_cast<uint32_t>(space);
        view.receive_high_water = lso->receive.high_water;
    }
    // Only the SYN, ACK and RST bits take part in the pure-ACK test below.
    uint8_t f = s.flags & (tcp_flag::syn | tcp_flag::ack | tcp_flag::rst);
    // Frees the payload and releases both locks before any reset is sent, so that tcp_reset_answer
    // runs with no TCP lock held.
    auto done = [&](bool reset) {
        mbuf_free_chain(s.data);
        s.data = nullptr;
        tcp_endpoint_unlock(lep);
        stack_unlock(&tcp_list_lock);
        if (reset) tcp_reset_answer(s, TCP_RESET_OPEN_PORT);
    };
    // A bare ACK can only complete a handshake that the SYN cache knows about. An unknown ACK is
    // counted as a bad SYN and answered with a reset.
    if (f == tcp_flag::ack) {
        syncache* e = syncache_complete_handshake(s.key, s.seq, s.ack, s.options, view);
        if (!e) {
            tcp_count(tcpstat.bad_syn);
            done(true);
            return;
        }
        socket* so = socket_new_connection(lso, SS_ISCONNECTED);
        inpcb* b = so ? block_of(so) : nullptr;
        // If no new socket or block could be made, the cache entry is freed and the segment is
        // dropped without a reset.
        if (!b) {
            syncache_free(e);
            tcp_count(tcpstat.syncache_aborted);
            done(false);
            return;
        }
        stack_lock(&b->lock);
        // The new block takes its local address and port from the segment's key, then connects to
        // the peer the key names.
        b->connection.local.set_ipv4(tcp_key_local_ipv4(s.key));
        b->connection.local_port = s.key.local_port;
        socket_address_ipv4 peer = make_socket_address_ipv4(tcp_key_foreign_ipv4(s.key), s.key.foreign_port);
        int err = inpcb_connect(b, &peer);
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        // If the connect fails or there is no control block, the new socket is aborted after every
        // lock is released and the segment is freed.
        if (err || !tp) {
            syncache_free(e);
            stack_unlock(&b->lock);
            tcp_endpoint_unlock(lep);
            stack_unlock(&tcp_list_lock);
            mbuf_free_chain(s.data);
            socket_abort(so);
            return;
        }
        sync_key(tp->endpoint);
        tcp_connection_from_syncache(tp, e, listener->flags);
        syncache_free(e);
        // Only the listener's lock is released here. The new connection's lock and the list lock
        // are still held when tcp_passive_open_completes is called.
        tcp_endpoint_unlock(lep);
        tcp_passive_open_completes(tp, s);
        return;
    }
    if (s.flags & tcp_flag::rst) {
        syncache_bucket* bucket = nullptr;
        if (syncache* e = syncache_lookup(s.key, &bucket)) {
            // A reset removes a pending entry only when its sequence falls between the entry's
            // initial receive sequence and that sequence plus its window. Other resets are
            // ignored.
            if (seq_geq(s.seq, e->initial_receive_seq) && seq_leq(s.seq, e->initial_receive_seq + e->window)) {
                syncache_drop(e, bucket);
                tcp_count(tcpstat.syncache_reset);
            }
        }
        done(false);
        return;
    }
    // Any other segment carrying ACK, such as SYN plus ACK, cancels a matching cache entry and is
    // answered with a reset.
    if (s.flags & tcp_flag::ack) {
        syncache_bucket* bucket = nullptr;
        if (syncache* e = syncache_lookup(s.key, &bucket)) syncache_drop(e, bucket);
        tcp_count(tcpstat.bad_syn);
        done(true);
        return;
    }
    if (!(s.flags & tcp_flag::syn)) {
        done(false);
        return;
    }
    uint32_t src = tcp_key_foreign_ipv4(s.key), dst = tcp_key_local_ipv4(s.key);
    // A SYN whose source and destination are the same address and port would connect to itself, so
    // it is refused.
    bool self = s.key.foreign_port == s.key.local_port && src == dst;
    // No connection with a broadcast or multicast address: in PPP mode no
    // link-level mark says so, the address itself does.
    bool bad_address = (packet_flags & (M_BCAST | M_MCAST)) || ipv4_is_multicast(src) || ipv4_is_multicast(dst) ||
                       src == 0xffffffffu || ipv4_is_broadcast(dst, ifp ? ifp : tun0);
    // SYNs are also refused silently once the listener's completed queue is over its limit.
    if (self || bad_address || lso->completed_count > lso->queue_limit) {
        done(false);
        return;
    }
    // Every SYN that reaches this point is handed to the SYN cache, and the listener holds no lock
    // on it afterwards.
    syncache_add(s.key, s.options, s.seq, view, nullptr);
    done(false);
}

}  // namespace

// Request slots set to null are not provided for TCP sockets.
user_request_table tcp_user_requests = {
    .abort = request_abort,
    .accept = request_accept,
    .attach = request_attach,
    .bind = request_bind,
    .connect = request_connect,
    .connect2 = nullptr,
    .control = nullptr,
    .detach = request_detach,
    .disconnect = request_disconnect,
    .listen = request_listen,
    .peeraddr = request_peeraddr,
    .rcvd = request_rcvd,
    .rcvoob = request_rcvoob,
    .send = request_send,
    .sense = nullptr,
    .shutdown = request_shutdown,
    .sockaddr = request_sockaddr,
    .send_path = nullptr,
    .receive_path = nullptr,
    .poll = nullptr,
    .label = nullptr,
};

void tcp_init() {
    static std::once_flag once;
    // call_once makes setup run only on the first call, even though tcp_input calls tcp_init for
    // every segment.
    std::call_once(once, [] {
        tcp_control_blocks_init();
        inpcb_list_init(&tcp_control_blocks, "inpcb", tcp_control_block_capacity, tcp_hash_buckets, false);
        // The list's lock is TCP's list lock.
        stack_mutex_destroy(&tcp_control_blocks.lock);
        // The list's own mutex is destroyed before the field is overwritten, so the lock created
        // by inpcb_list_init is not left behind.
        tcp_control_blocks.lock = tcp_list_lock;
    });
}

void tcp_drain_request_entry() { tcp_request_drain(); }

int tcp_socket_options(socket* so, socket_option_request* request) {
    // Options at any level other than 6 go to the IPv4 option handler, which needs only a block
    // and not a live control block.
    if (request->level != 6) {
        if (!block_of(so)) return STACK_ECONNRESET;
        return ipv4_socket_options(so, request, &tcp_control_blocks);
    }
    tcpcb* tp = enter(so);
    if (!tp) return STACK_ECONNRESET;
    tcp_endpoint* ep = tp->endpoint;
    int e = 0;
    int value = 0;
    static const struct {
        int name;
        uint32_t flag;
    } flags[] = {{1, TF_NODELAY}, {4, TF_NOPUSH}, {8, TF_NOOPT}};
    if (request->direction == 1) {
        // Name 32 can only be read, so setting it is an error.
        if (request->name == 32) {
            e = STACK_EINVAL;
        } else if (!request->value || request->size < 4) {
            e = STACK_EINVAL;
        } else {
            std::memcpy(&value, request->value, 4);
            e = STACK_ENOPROTOOPT;
            for (const auto& f : flags) {
                if (f.name != request->name) continue;
                e = 0;
                if (value) {
                    tp->flags |= f.flag;
                } else {
                    tp->flags &= ~f.flag;
                    // Clearing TF_NOPUSH calls tcp_output at once, so that data held back while
                    // the flag was set can go out. Its result becomes the request's result.
                    if (f.flag == TF_NOPUSH) e = tcp_output(tp);
                }
            }
            if (request->name == 2) {
                // The requested size must be at least 176 (176 + 40 = 216) and no larger than the
                // current segment size. For example, 175 is refused and 176 is accepted when
                // max_segment is at least 176.
                e = (value > 0 && static_cast<uint32_t>(value) <= tp->max_segment && value + 40 >= 216) ? 0
                                                                                                     : STACK_EINVAL;
                if (!e) tp->max_segment = static_cast<uint32_t>(value);
            }
        }
    } else {
        e = STACK_ENOPROTOOPT;
        for (const auto& f : flags) {
            if (f.name == request->name) {
                // The read returns the flag's own bit rather than 1. For example, TF_NOPUSH reads
                // back as 0x1000.
                value = static_cast<int>(tp->flags & f.flag);
                e = 0;
            }
        }
        if (request->name == 2) {
            value = static_cast<int>(tp->max_segment);
            e = 0;
        }
        if (request->name == 32) {
            // The connection-information record (236 bytes, little-endian).
            uint8_t info[236] = {};
            info[0] = static_cast<uint8_t>(tp->state);
            bool timestamps = (tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP);
            bool scaling = (tp->flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE);
            info[5] = static_cast<uint8_t>((timestamps ? 1 : 0) | (scaling ? 4 : 0));
            // Packs both scales into one byte, send in the low nibble and receive in the high. For
            // example, send_scale 3 and receive_scale 5 give 0x53.
            if (scaling) info[6] = static_cast<uint8_t>((tp->send_scale & 0xf) | (tp->receive_scale << 4));
            std::memcpy(info + 76, &tp->slow_start_threshold, 4);
            std::memcpy(info + 80, &tp->congestion_window, 4);
            std::memcpy(info + 96, &tp->receive_window, 4);
            std::memcpy(info + 100, &tp->send_window, 4);
            std::memcpy(info + 104, &tp->bandwidth_window, 4);
            // The record is cut to the caller's size, and a negative size copies nothing. The size
            // actually written is reported back.
            int n = request->size < 0 ? 0 : std::min(request->size, static_cast<int>(sizeof info));
            if (request->value && n > 0) std::memcpy(request->value, info, static_cast<size_t>(n));
            request->size = n;
            leave(ep);
            return 0;
        }
        // The value is written only for a name that was recognised and a buffer of at least 4
        // bytes.
        if (!e && request->value && request->size >= 4) {
            std::memcpy(request->value, &value, 4);
            request->size = 4;
        }
    }
    leave(ep);
    return e;
}

namespace {

// Control events to error numbers (0: ignored).
const int control_errors[22] = {0,
                                0,
                                0,
                                0,
                                0,
                                STACK_EMSGSIZE,
                                STACK_EHOSTDOWN,
                                STACK_EHOSTUNREACH,
                                STACK_EHOSTUNREACH,
                                STACK_EHOSTUNREACH,
                                STACK_ECONNREFUSED,
                                STACK_ECONNREFUSED,
                                STACK_EMSGSIZE,
                                STACK_EHOSTUNREACH,
                                0,
                                0,
                                0,
                                0,
                                STACK_EHOSTUNREACH,
                                0,
                                STACK_ENOPROTOOPT,
                                STACK_ECONNREFUSED};

using tcp_notify_function = tcpcb* (*)(tcpcb*, int);

// inpcb_notify_all calls these with the list lock and the block's lock
// held; a connection that was dropped is left unlocked (and released).
template <tcp_notify_function notify>
inpcb* notify_block(inpcb* b, int error) {
    // A block without a live control block is left as it is. Returning b means the connection
    // still holds its lock.
    if (!b->protocol_block || (b->version_flags & INP_TIMEWAIT)) return b;
    tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
    tcp_endpoint* ep = tp->endpoint;
    // When notify returns null, the connection was dropped. Its endpoint is unlocked here, and
    // null tells the walker that the block is gone.
    if (notify(tp, error)) return b;
    tcp_endpoint_unlock(ep);
    return nullptr;
}

// The MTU a message-size report asks for, from the ICMP message that
// quotes `ip`: its next-hop MTU, else the largest plateau below the
// quoted length; below 296 means unknown, and unknown the default.
uint32_t reported_mtu(const ipv4_header* ip) {
    // The ICMP header (next-hop MTU in its last two bytes) sits right
    // before the quoted header.
    uint32_t mtu = load_be16(reinterpret_cast<const uint8_t*>(ip) - 2);
    // With no next-hop MTU, the first plateau below the quoted total length is taken. If none is
    // below it, mtu stays 0.
    if (mtu == 0) {
        const uint32_t quoted_length = load_be16(&ip->total_length);
        for (int i = 0; mtu_plateaus[i] != 0; ++i) {
            if (mtu_plateaus[i] < quoted_length) {
                mtu = mtu_plateaus[i];
                break;
            }
        }
    }
    // Worked example: a reported 200 becomes 0 and so the default, tcp_default_mss plus
    // tcp_ipv4_header_room.
    if (mtu < 296) mtu = 0;
    return mtu == 0 ? tcp_default_mss + tcp_ipv4_header_room : mtu;
}

}  // namespace

void tcp_control_input(int command, socket_address* address, void* extra) {
    // Only family-2 addresses with commands 0 to 21 are handled, matching the table's 22 entries.
    // A zero foreign address is ignored.
    if (socket_address_family(address) != 2 || command < 0 || command > 21) return;
    uint32_t faddr = as_ipv4(address)->address;
    if (faddr == 0) return;
    // Source quench and redirects change nothing.
    if (command == 4 || (command >= 14 && command <= 17)) return;
    int error = control_errors[command];
    if (error == 0) return;
    tcp_notify_function notify = tcp_notify;
    // Command 5 goes to MTU discovery. Commands 21, 11 and 18 that quote a segment drop only a
    // connection that is still in SYN_SENT.
    if (command == 5) {
        notify = tcp_mtu_discovery;
    } else if (extra && (command == 21 || command == 11 || command == 18)) {
        notify = tcp_drop_syn_sent;
    }
    if (command == 6) {
        // Command 6 reaches every connection to the foreign address with tcp_notify, whatever
        // notify was chosen above.
        inpcb_notify_all(&tcp_control_blocks, faddr, error, notify_block<tcp_notify>);
        return;
    }
    if (!extra) {
        // Without a quoted segment, no single connection can be picked, so every connection to
        // that address is notified.
        inpcb_notify_all(&tcp_control_blocks, faddr, error,
                         command == 5 ? notify_block<tcp_mtu_discovery> : notify_block<tcp_notify>);
        return;
    }
    // The quote holds the IPv4 header and at least the first 8 bytes of the
    // TCP header.
    const auto* ip = static_cast<const ipv4_header*>(extra);
    const auto* bytes = reinterpret_cast<const uint8_t*>(ip) + ip->header_length();
    // The ports are kept in network byte order because the hash lookup compares them that way. The
    // sequence number is converted to host order.
    uint16_t sport, dport;  // network order, as the control blocks keep them
    std::memcpy(&sport, bytes, 2);
    std::memcpy(&dport, bytes + 2, 2);
    const uint32_t seq = load_be32(bytes + 4);
    stack_lock_guard list(&tcp_list_lock);
    inpcb* b = inpcb_lookup_hash(&tcp_control_blocks, faddr, dport, ip->source, sport, false, nullptr);
    if (b && b->so && b->protocol_block && !(b->version_flags & INP_TIMEWAIT)) {
        stack_lock(&b->lock);
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        tcp_endpoint* ep = tp->endpoint;
        // Only a report about a segment still in flight is believed.
        if (seq_in_range(seq, tp->send_unacked, tp->send_max)) {
            if (command == 5) {
                uint32_t mtu = reported_mtu(ip);
                // The cached MTU is updated only when the reported value does not exceed the
                // largest MTU for the key.
                if (mtu <= tcp_max_mtu(ep->key)) hostcache_update_mtu(ep->key, mtu);
            }
            notify(tp, error);
        }
        tcp_endpoint_unlock(ep);
        return;
    }
    // A report that matches no block may concern a SYN-cache entry, which is looked up by the same
    // four-tuple and sequence number.
    if (!b) syncache_unreachable(tcp_key_ipv4(faddr, dport, ip->source, sport), seq);
}

void tcp_input(mbuf* m, const ip_delivery& delivery) {
    tcp_init();
    uint32_t packet_flags = m->flags;
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    tcp_segment s;
    // A segment that fails parsing ends the input here.
    if (!tcp_parse_ipv4_segment(m, delivery, &s)) return;
    for (;;) {
        stack_lock(&tcp_list_lock);
        inpcb* b = inpcb_lookup_hash(&tcp_control_blocks, tcp_key_foreign_ipv4(s.key), s.key.foreign_port,
                                     tcp_key_local_ipv4(s.key), s.key.local_port, true, nullptr);
        tcp_endpoint* ep = b ? endpoint_of(b) : nullptr;
        if (!ep) {
            stack_unlock(&tcp_list_lock);
            mbuf_free_chain(s.data);
            s.data = nullptr;
            // A segment for a port with no connection gets a reset, unless it arrived as broadcast
            // or multicast.
            if (!(packet_flags & (M_BCAST | M_MCAST))) tcp_reset_answer(s, TCP_RESET_CLOSED_PORT);
            return;
        }
        stack_lock(&b->lock);
        // A peer meant to be next door (minimum TTL set) is not believed
        // when the segment travelled further.
        if (b->min_ttl != 0 && s.ttl < b->min_ttl) {
            mbuf_free_chain(s.data);
            tcp_endpoint_unlock(ep);
            stack_unlock(&tcp_list_lock);
            return;
        }
        if (b->version_flags & INP_TIMEWAIT) {
            // A return of 1 means the time-wait record gave way and the segment should be looked
            // up again. The data pointer is cleared before the second lookup.
            if (tcp_time_wait_input(static_cast<tcptw*>(b->protocol_block), s) == 1) {
                stack_unlock(&tcp_list_lock);
                s.data = nullptr;
                continue;
            }
            // tcp_time_wait_input is entered with the block's lock held. On this path only the
            // list lock is released here.
            stack_unlock(&tcp_list_lock);
            return;
        }
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        // A control block that is CLOSED takes no segments, and they are freed without a reset.
        if (tp->state == TCPS_CLOSED) {
            mbuf_free_chain(s.data);
            tcp_endpoint_unlock(ep);
            stack_unlock(&tcp_list_lock);
            return;
        }
        if (tp->state == TCPS_LISTEN) {
            // listen_input and tcp_segment_arrives are each entered with both locks held and leave
            // this function without unlocking here.
            listen_input(tp, s, packet_flags, ifp);
            return;
        }
        tcp_segment_arrives(tp, s);
        return;
    }
}

}  // namespace Kstn::System::Net
