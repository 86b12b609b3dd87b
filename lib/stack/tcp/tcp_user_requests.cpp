// TCP's user requests: the request table the socket layer calls through
// (attach, bind, listen, connect, send, receive notifications, shutdown,
// disconnect, abort, addresses) and the TCP-level socket options. Each
// request takes the list lock and the block lock (tcp_request_enter) and
// works on the control block through the connection-level steps at the
// end of the file.
#include "lib/stack/tcp/tcp_user_requests.h"

#include <algorithm>
#include <cstring>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_isn.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_socket_adapter.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timer.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// Locks for a request: the list lock, then the block's. Null (nothing
// held) without a control block.
tcpcb* tcp_request_enter(socket* so) {
    // The list lock is taken before the block is looked up, so the block cannot be freed between
    // the lookup and the locking of its own lock.
    stack_lock(&tcp_list_lock);
    inpcb* b = tcp_block_of(so);
    // A block in time-wait has given up its control block, so it counts as none. Each caller maps
    // null to its own result: 0 for detach, EINVAL or ECONNRESET elsewhere.
    if (!b || !b->protocol_block || (b->version_flags & INP_TIMEWAIT)) {
        stack_unlock(&tcp_list_lock);
        return nullptr;
    }
    stack_lock(&b->lock);
    // On success both locks stay held. The caller saves tp->endpoint first and releases through
    // tcp_request_leave, because the steps that follow can return null in place of tp.
    return static_cast<tcpcb*>(b->protocol_block);
}

// Releases in reverse order of taking: the block's lock through the endpoint (ep->lock is that
// same lock), then the list lock.
void tcp_request_leave(tcp_endpoint* ep) {
    tcp_endpoint_unlock(ep);
    stack_unlock(&tcp_list_lock);
}

int request_attach(socket* so, int, call_context*) {
    // A socket that already has a block is refused. Buffers are reserved only when either
    // high-water mark is zero, so sizes set earlier are kept.
    if (so->pcb.load()) return STACK_EISCONN;
    if (so->send.high_water == 0 || so->receive.high_water == 0) {
        int e = socket_reserve_buffers(so, tcp_send_space, tcp_receive_space);
        if (e) return e;
    }
    // The guard holds the list lock until attach returns, on the failure paths as well.
    stack_lock_guard list(&tcp_list_lock);
    int e = inpcb_alloc(so, &tcp_control_blocks, "tcpinp");
    if (e) return e;
    inpcb* b = tcp_block_of(so);
    // Tracked: an endpoint of a socket still open when the library unloads
    // is returned with the stack's pools.
    auto* ep = tracked_new<tcp_endpoint>();
    stack_lock(&b->lock);
    tcpcb* tp = ep ? tcp_new_control_block(ep) : nullptr;
    // On failure the allocation is undone: the endpoint is deleted, the block and socket are
    // unlinked from each other, and the block is freed.
    if (!tp) {
        tracked_delete(ep);
        b->so = nullptr;
        so->pcb.store(nullptr);
        tcp_free_block(b);
        return STACK_ENOBUFS;
    }
    if (b->version_flags & INP_IPV6PROTO) {
        b->version_flags |= INP_IPV6;
        b->ipv6_hop_limit = -1;
        ep->ipv6_options = &b->ipv6_output_options;
    }
    ep->lock = b->lock;  // the same lock
    ep->owner = b;
    ep->ops = &tcp_socket_side;
    ep->socket = so;
    ep->release = tcp_release_endpoint;
    b->ttl = 64;
    // The key is taken from the block's current addresses. bind, listen and connect sync it again
    // afterwards, so it keeps following the block.
    tcp_sync_key(ep);
    b->protocol_block = tp;
    tp->inpcb = b;
    tp->state = TCPS_CLOSED;
    stack_unlock(&b->lock);
    // A socket that has the linger option set with time zero is given 120. Detach and disconnect
    // treat only option-set-with-time-zero as an abortive close, so a fresh lingering socket is
    // not dropped that way unless its time is set to 0 later.
    if ((so->options & socket_option::linger) && so->linger == 0) so->linger = 120;
    return 0;
}

int request_detach(socket* so) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return 0;
    tcp_endpoint* ep = tp->endpoint;
    // Linger on with time zero makes tcp_disconnect drop the connection instead of closing it in
    // order. Without a control block, detach still reports success.
    tcp_disconnect(tp, (so->options & socket_option::linger) && so->linger == 0);
    tcp_request_leave(ep);
    return 0;
}

int request_disconnect(socket* so) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // The socket is marked disconnecting first; after that the same protocol step runs as in
    // detach.
    socket_disconnecting(so);
    tcp_disconnect(tp, (so->options & socket_option::linger) && so->linger == 0);
    tcp_request_leave(ep);
    return 0;
}

int request_abort(socket* so) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // Drops in any state, reporting ECONNABORTED to the socket.
    tcp_drop(tp, STACK_ECONNABORTED);
    tcp_request_leave(ep);
    return 0;
}

int request_bind(socket* so, socket_address* address, call_context*) {
    // Only a 16-byte address is accepted. Multicast is refused only when the family is 2; other
    // families pass on to inpcb_bind.
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    if (socket_address_family(address) == 2 && ipv4_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    int e = inpcb_bind(static_cast<inpcb*>(tp->endpoint->owner), a);
    // The key is resynced even when the bind fails, so it always matches the block.
    tcp_sync_key(tp->endpoint);
    tcp_request_leave(tp->endpoint);
    return e;
}

// Listening: an unbound block gets an automatic port first (bind_unbound,
// in the socket's family).
template <class BindUnbound>
int listen_with(socket* so, BindUnbound bind_unbound) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    int e = 0;
    // Refused on a socket that is connected, connecting or disconnecting. Listening again on a
    // listening socket passes and simply sets the state again.
    if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) e = STACK_EINVAL;
    auto* b = static_cast<inpcb*>(ep->owner);
    // Only an unbound block (local port 0) is bound here; a port bound earlier is kept.
    if (!e && b->connection.local_port == 0) e = bind_unbound(b);
    if (!e) {
        tcp_sync_key(ep);
        tp->state = TCPS_LISTEN;
        so->options |= socket_option::accept_connections;
    }
    tcp_request_leave(ep);
    return e;
}

int request_listen(socket* so, call_context*) {
    return listen_with(so, [](inpcb* b) { return inpcb_bind(b, nullptr); });
}

// A block whose connect was set up starts its handshake.
int connect_starts(tcpcb* tp) {
    tcp_endpoint* ep = tp->endpoint;
    // The key must be current before tcp_connect_start, because the initial send sequence is
    // derived from ep->key.
    tcp_sync_key(ep);
    socket_connecting(static_cast<socket*>(ep->socket));
    tcp_connect_start(tp);
    return 0;
}

int connect_block(tcpcb* tp, const socket_address_ipv4* a) {
    int e = inpcb_connect(static_cast<inpcb*>(tp->endpoint->owner), a);
    // A failed inpcb_connect returns before any TCP state changes.
    return e ? e : connect_starts(tp);
}

// A connect request: the block connects (connect_fn) and sends its SYN.
template <class Connect>
int connect_request(socket* so, Connect connect_fn) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    int e = connect_fn(tp);
    // tcp_output sends the SYN. It runs only when the connect step succeeded, and the first error
    // is returned after both locks are released.
    if (!e) e = tcp_output(tp);
    tcp_request_leave(ep);
    return e;
}

int request_connect(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    // Unlike bind, multicast is refused here whatever the family field says.
    if (ipv4_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    return connect_request(so, [a](tcpcb* tp) { return connect_block(tp, a); });
}

// A request that only reads the socket's block (accept, the address
// queries, the IP-level options) runs `query` on it under the list lock; a
// socket without one gets `none`. A reset may free the block at any
// moment, but only under that lock, so the block taken here stays valid
// until the query is done.
template <class Query>
int with_block(socket* so, int none, Query query) {
    test_hook_reached(test_hook_point::tcp_block_read_begin);
    stack_lock_guard list(&tcp_list_lock);
    inpcb* b = tcp_block_for_reading(so);
    return b ? query(b) : none;
}

// A socket without a block lost it to a reset after the state check: as
// aborted as one the reset had reached before.
int request_accept(socket* so, socket_address** address) {
    // A socket already marked disconnected is reported aborted without looking at the block; true
    // asks for the peer's address.
    if (so->state & SS_ISDISCONNECTED) return STACK_ECONNABORTED;
    return with_block(so, STACK_ECONNABORTED, [&](inpcb* b) { return inpcb_socket_address(b, address, true); });
}

int request_sockaddr(socket* so, socket_address** address) {
    // false asks for the local address; peeraddr passes true for the peer's.
    return with_block(so, STACK_ECONNRESET, [&](inpcb* b) { return inpcb_socket_address(b, address, false); });
}

int request_peeraddr(socket* so, socket_address** address) {
    return with_block(so, STACK_ECONNRESET, [&](inpcb* b) { return inpcb_socket_address(b, address, true); });
}

// IPv6 requests. A block of an "internet6" socket speaks IPv6 (version
// flag 2); unless it is IPv6-only it also takes IPv4 traffic for the
// unspecified address and binds or connects to an IPv4-mapped address in
// IPv4 (version flag 1 alone).
bool ipv6_only(const inpcb* b) { return (b->flags & INP_IPV6ONLY) != 0; }

void set_family(inpcb* b, uint8_t families) {
    // Clears both version bits and sets the given ones; every other bit, INP_IPV6PROTO among them,
    // is kept.
    b->version_flags = static_cast<uint8_t>((b->version_flags & ~(INP_IPV4 | INP_IPV6)) | families);
}

int request6_bind(socket* so, socket_address* address, call_context*) {
    // Only the 28-byte IPv6 socket address is accepted.
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    const auto* a = as_ipv6(address);
    if (a->family == AF_INET6_FAMILY && ipv6_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    auto* b = static_cast<inpcb*>(ep->owner);
    // Saved so that a failed bind leaves the block's families as they were.
    uint8_t before = b->version_flags;
    set_family(b, INP_IPV6);
    int e;
    if (!ipv6_only(b) && a->family == AF_INET6_FAMILY && ipv6_is_v4_mapped(a->address)) {
        set_family(b, INP_IPV4);
        socket_address_ipv4 v4 = make_socket_address_ipv4(ipv6_mapped_ipv4(a->address), a->port);
        e = inpcb_bind(b, &v4);
    } else {
        // The unspecified address on a dual-stack socket sets both families, so the block also
        // takes IPv4 traffic.
        if (!ipv6_only(b) && a->family == AF_INET6_FAMILY && ipv6_is_unspecified(a->address))
            set_family(b, INP_IPV6 | INP_IPV4);
        e = inpcb6_bind(b, a);
    }
    if (e) b->version_flags = before;
    // Synced after the families are settled, whether they were restored or not.
    tcp_sync_key(ep);
    tcp_request_leave(ep);
    return e;
}

int request6_listen(socket* so, call_context*) {
    // Runs only for an unbound block. It adds IPv6, plus IPv4 unless the block is IPv6-only; flags
    // are only ever added here, never cleared.
    return listen_with(so, [](inpcb* b) {
        b->version_flags |= INP_IPV6;
        if (!ipv6_only(b)) b->version_flags |= INP_IPV4;
        return inpcb6_bind(b, nullptr);
    });
}

int connect6_block(tcpcb* tp, const socket_address_ipv6* a) {
    auto* b = static_cast<inpcb*>(tp->endpoint->owner);
    // Mapped destinations take the IPv4 connect path with the embedded address and the same port.
    // An IPv6-only socket refuses them with EINVAL.
    if (ipv6_is_v4_mapped(a->address)) {
        if (ipv6_only(b)) return STACK_EINVAL;
        set_family(b, INP_IPV4);
        socket_address_ipv4 v4 = make_socket_address_ipv4(ipv6_mapped_ipv4(a->address), a->port);
        return connect_block(tp, &v4);
    }
    set_family(b, INP_IPV6);
    b->connection.ipv6_marker = 1;
    int e = inpcb6_connect(b, a);
    return e ? e : connect_starts(tp);
}

int request6_connect(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    const auto* a = as_ipv6(address);
    if (ipv6_is_multicast(a->address)) return STACK_EAFNOSUPPORT;
    return connect_request(so, [a](tcpcb* tp) { return connect6_block(tp, a); });
}

int request6_accept(socket* so, socket_address** address) {
    if (so->state & SS_ISDISCONNECTED) return STACK_ECONNABORTED;
    // The IPv6 queries report addresses through the inpcb6_mapped_ functions, while the lock and
    // error choices stay the same as in the IPv4 versions.
    return with_block(so, STACK_ECONNABORTED, [&](inpcb* b) { return inpcb6_mapped_peer_address(b, address); });
}

int request6_sockaddr(socket* so, socket_address** address) {
    return with_block(so, STACK_ECONNRESET, [&](inpcb* b) { return inpcb6_mapped_local_address(b, address); });
}

int request6_peeraddr(socket* so, socket_address** address) {
    return with_block(so, STACK_ECONNRESET, [&](inpcb* b) { return inpcb6_mapped_peer_address(b, address); });
}

int request_send(socket* so, int flags, mbuf* m, socket_address* address, mbuf* control, call_context*) {
    // Freed on every way out unless the send buffer takes the data.
    mbuf_chain data(m), ancillary(control);
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_ECONNRESET;
    tcp_endpoint* ep = tp->endpoint;
    // Non-empty control data is refused with EINVAL. An empty chain is freed and ignored.
    if (ancillary) {
        bool empty = mbuf_chain_length(ancillary.get()) == 0;
        ancillary.reset();
        if (!empty) {
            tcp_request_leave(ep);
            return STACK_EINVAL;
        }
    }
    if (flags & PRUS_OOB) {
        stack_lock(&so->send.mutex);
        // Urgent data is accepted while the buffer space is -512 or more; below that it is refused
        // with ENOBUFS.
        if (socket_buffer_space(&so->send) < -512) {
            stack_unlock(&so->send.mutex);
            tcp_request_leave(ep);
            return STACK_ENOBUFS;
        }
        stack_unlock(&so->send.mutex);
    }
    if (data) {
        stack_lock(&so->send.mutex);
        socket_buffer_append_stream(&so->send, data.release());
        stack_unlock(&so->send.mutex);
    }
    // An implied connect happens only when an address comes with the data on a block that has not
    // yet reached SYN-sent. The required length follows the address family: 28 bytes for IPv6, 16
    // otherwise.
    if (address && tp->state < TCPS_SYN_SENT) {
        bool v6 = socket_address_family(address) == AF_INET6_FAMILY;
        if (socket_address_length(address) != (v6 ? 28 : 16)) {
            tcp_request_leave(ep);
            return STACK_EINVAL;
        }
        int e = v6 ? connect6_block(tp, as_ipv6(address)) : connect_block(tp, as_ipv4(address));
        if (e) {
            tcp_request_leave(ep);
            return e;
        }
        // Until the peer answers, the connection assumes a send window of 4096 bytes. Its MSS is
        // set with tcp_mss_no_syn from the socket's buffer sizes.
        tp->send_window = 4096;
        tcp_mss_context c{ep->key, {}, {}};
        tcp_socket_side.mss_buffers(so, &c.send, &c.receive);
        tcp_set_mss(tp, tcp_mss_no_syn, c);
    }
    int e = 0;
    if (flags & PRUS_OOB) {
        stack_lock(&so->send.mutex);
        // The urgent pointer marks the end of everything buffered, including the bytes just
        // appended. For example, send_unacked 1000 with 300 buffered bytes gives send_urgent 1300.
        tp->send_urgent = tp->send_unacked + so->send.bytes;
        stack_unlock(&so->send.mutex);
        // TF_FORCEDATA is set only for this one output call.
        tp->flags |= TF_FORCEDATA;
        e = tcp_output(tp);
        tp->flags &= ~TF_FORCEDATA;
    } else {
        if (flags & PRUS_EOF) {
            socket_cannot_send_more(so);
            // A close from LISTEN or CLOSED frees the connection and returns null, so output is
            // skipped.
            tp = tcp_user_closed(tp);
        }
        if (tp) {
            // TF_MORETOCOME is likewise held only across this single output.
            if (flags & PRUS_MORETOCOME) tp->flags |= TF_MORETOCOME;
            e = tcp_output(tp);
            tp->flags &= ~TF_MORETOCOME;
        }
    }
    tcp_request_leave(ep);
    return e;
}

int request_rcvd(socket* so, int) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // Called after the reader takes data, so output can advertise the opened window; its error is
    // ignored.
    tcp_output(tp);
    tcp_request_leave(ep);
    return 0;
}

int request_shutdown(socket* so) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    socket_cannot_send_more(so);
    tp = tcp_user_closed(tp);
    // Output runs only while the connection survives the close step, and its error is returned.
    int e = tp ? tcp_output(tp) : 0;
    tcp_request_leave(ep);
    return e;
}

int request_rcvoob(socket* so, mbuf* m, int flags) {
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_EINVAL;
    tcp_endpoint* ep = tp->endpoint;
    // The list lock is dropped at once. From here only the block lock is held, so the exit uses
    // tcp_endpoint_unlock rather than tcp_request_leave.
    stack_unlock(&tcp_list_lock);
    bool no_mark;
    {
        stack_lock_guard g(&so->receive.mutex);
        // No mark means the mark offset is zero and the buffer is not at the mark.
        no_mark = so->oob_mark == 0 && !(so->receive.state & SBS_RCVATMARK);
    }
    int e = 0;
    // EINVAL covers three cases: no mark, urgent data kept inline, or the byte already read.
    // EWOULDBLOCK means a mark exists but its byte has not arrived yet.
    if (no_mark || (so->options & socket_option::oob_inline) || (tp->oob_flags & TCPOOB_HADDATA)) {
        e = STACK_EINVAL;
    } else if (!(tp->oob_flags & TCPOOB_HAVEDATA)) {
        e = STACK_EWOULDBLOCK;
    } else {
        m->length = 1;
        m->data[0] = tp->oob_byte;
        // A peek leaves the byte available. Otherwise HAVEDATA becomes HADDATA, so a second read
        // gets EINVAL.
        if (!(flags & message_flag::peek))
            tp->oob_flags = static_cast<uint8_t>((tp->oob_flags & ~TCPOOB_HAVEDATA) | TCPOOB_HADDATA);
    }
    tcp_endpoint_unlock(ep);
    return e;
}

}  // namespace

// Null entries are requests TCP does not serve through this table.
user_request_table tcp_user_requests = {
    .abort = request_abort,
    .accept = request_accept,
    .attach = request_attach,
    .bind = request_bind,
    .connect = request_connect,
    .connect2 = nullptr,
    .control = ipv4_control_request,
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

// Differs from the IPv4 table only in accept, bind, connect, control, listen, peeraddr and
// sockaddr.
user_request_table tcp6_user_requests = {
    .abort = request_abort,
    .accept = request6_accept,
    .attach = request_attach,
    .bind = request6_bind,
    .connect = request6_connect,
    .connect2 = nullptr,
    .control = ipv6_control_request,
    .detach = request_detach,
    .disconnect = request_disconnect,
    .listen = request6_listen,
    .peeraddr = request6_peeraddr,
    .rcvd = request_rcvd,
    .rcvoob = request_rcvoob,
    .send = request_send,
    .sense = nullptr,
    .shutdown = request_shutdown,
    .sockaddr = request6_sockaddr,
    .send_path = nullptr,
    .receive_path = nullptr,
    .poll = nullptr,
    .label = nullptr,
};

int tcp_socket_options(socket* so, socket_option_request* request) {
    // Any level other than 6 goes to the IP layer of the block's protocol version, under the list
    // lock only.
    if (request->level != 6) {
        // The IP layer locks the block itself; the list lock stays held
        // over it (not let go once the block is found) so that a reset
        // cannot free the block between the two.
        return with_block(so, STACK_ECONNRESET, [&](inpcb* b) {
            if (b->version_flags & INP_IPV6PROTO) return ipv6_socket_options(so, request);
            return ipv4_socket_options(so, request, &tcp_control_blocks);
        });
    }
    tcpcb* tp = tcp_request_enter(so);
    if (!tp) return STACK_ECONNRESET;
    tcp_endpoint* ep = tp->endpoint;
    int e = 0;
    int value = 0;
    static const struct {
        int name;
        uint32_t flag;
    } flags[] = {{1, TF_NODELAY}, {4, TF_NOPUSH}, {8, TF_NOOPT}};
    if (request->direction == 1) {
        const bool known = request->name == 2 || std::any_of(std::begin(flags), std::end(flags),
                                                             [&](const auto& f) { return f.name == request->name; });
        // Setting name 32 gives EINVAL and an unknown name gives ENOPROTOOPT; any other value
        // needs all 4 bytes.
        if (request->name == 32) {
            e = STACK_EINVAL;
        } else if (!known) {
            e = STACK_ENOPROTOOPT;
        } else if (!request->value || request->size < 4) {
            e = STACK_EINVAL;
        } else {
            std::memcpy(&value, request->value, 4);
            for (const auto& f : flags) {
                if (f.name != request->name) continue;
                if (value) {
                    tp->flags |= f.flag;
                } else {
                    tp->flags &= ~f.flag;
                    // Clearing TF_NOPUSH calls output at once, so data held back by it can go.
                    if (f.flag == TF_NOPUSH) e = tcp_output(tp);
                }
            }
            if (request->name == 2) {
                // The size must be positive, no more than the current max_segment, and at least
                // 176, since value + 40 >= 216. With max_segment 1460, 1000 is taken while 1500
                // and 100 are refused; the option can only lower it.
                e = (value > 0 && static_cast<uint32_t>(value) <= tp->max_segment && value + 40 >= 216) ? 0
                                                                                                     : STACK_EINVAL;
                if (!e) tp->max_segment = static_cast<uint32_t>(value);
            }
        }
    } else {
        e = STACK_ENOPROTOOPT;
        for (const auto& f : flags) {
            if (f.name == request->name) {
                // Reports the flag's bit itself, not 1, when the option is on.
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
            // Reported only when the option was both requested and received.
            bool timestamps = (tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP);
            bool scaling = (tp->flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE);
            info[5] = static_cast<uint8_t>((timestamps ? 1 : 0) | (scaling ? 4 : 0));
            // Send shift in the low nibble, receive shift in the high nibble.
            if (scaling) info[6] = static_cast<uint8_t>((tp->send_scale & 0xf) | (tp->receive_scale << 4));
            std::memcpy(info + 76, &tp->slow_start_threshold, 4);
            std::memcpy(info + 80, &tp->congestion_window, 4);
            std::memcpy(info + 96, &tp->receive_window, 4);
            std::memcpy(info + 100, &tp->send_window, 4);
            std::memcpy(info + 104, &tp->bandwidth_window, 4);
            // Copies at most the caller's size (a negative size counts as 0) and reports the
            // number of bytes actually copied.
            int n = request->size < 0 ? 0 : std::min(request->size, static_cast<int>(sizeof info));
            if (request->value && n > 0) std::memcpy(request->value, info, static_cast<size_t>(n));
            request->size = n;
            tcp_request_leave(ep);
            return 0;
        }
        // An integer option needs room for all of its 4 bytes.
        if (!e && (!request->value || request->size < 4)) e = STACK_EINVAL;
        if (!e) {
            std::memcpy(request->value, &value, 4);
            request->size = 4;
        }
    }
    tcp_request_leave(ep);
    return e;
}

// Connection-level steps.

namespace {

// Finds the smallest shift, up to 14, at which 65535 << shift covers the buffer. 65536 gives 1;
// 262144 gives 3, because 65535 << 2 = 262140 falls short.
uint8_t scale_for(uint32_t high_water) {
    uint8_t shift = 0;
    while (shift < tcp_max_window_shift && (65535u << shift) < high_water) ++shift;
    return shift;
}

}  // namespace

void tcp_connect_start(tcpcb* tp) {
    tcp_endpoint* ep = tp->endpoint;
    tp->requested_receive_scale = scale_for(ep->ops->receive_high_water(ep->socket));
    tcp_count(tcpstat.connection_attempts);
    tp->state = TCPS_SYN_SENT;
    // The keep timer bounds the handshake at tcp_keepalive_init.
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_init);
    tp->initial_send_seq = tcp_initial_sequence(ep->key);
    // Every send mark starts at the initial sequence, so nothing counts as sent or acknowledged
    // yet.
    tp->bandwidth_sequence = tp->send_unacked = tp->send_next = tp->send_max = tp->send_urgent = tp->recover =
        tp->initial_send_seq;
}

// LISTEN purges its SYN-cache entries and closes, as CLOSED does; the SYN states defer their FIN
// through TF_NEEDFIN. ESTABLISHED moves to FIN-wait-1 and CLOSE-wait to LAST-ACK; any other state
// is left as it is.
tcpcb* tcp_user_closed(tcpcb* tp) {
    switch (tp->state) {
    case TCPS_LISTEN:
        // Its pending SYN-cache entries go with it.
        syncache_purge_listener(tp);
        [[fallthrough]];
    case TCPS_CLOSED:
        tp->state = TCPS_CLOSED;
        // Returns whatever tcp_close returns; callers test that for null.
        return tcp_close(tp);
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
        tp->flags |= TF_NEEDFIN;
        break;
    case TCPS_ESTABLISHED:
        tp->state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->state = TCPS_LAST_ACK;
        break;
    default:
        break;
    }
    // The socket is told it is disconnected. In FIN-wait-2 the 2MSL timer is armed with
    // tcp_max_idle (8 × 75 s = 600 s), which bounds how long the peer can leave it open.
    if (tp->state >= TCPS_FIN_WAIT_2) {
        tcp_endpoint* ep = tp->endpoint;
        ep->ops->disconnected(ep->socket);
        if (tp->state == TCPS_FIN_WAIT_2) tcp_timer_arm(tp, TCPT_2MSL, tcp_max_idle);
    }
    return tp;
}

tcpcb* tcp_disconnect(tcpcb* tp, bool linger_zero) {
    // Before ESTABLISHED the connection closes at once with no FIN; linger zero drops it with
    // error 0.
    if (tp->state < TCPS_ESTABLISHED) return tcp_close(tp);
    if (linger_zero) return tcp_drop(tp, 0);
    // Unread data goes now, so that its buffers return to the pools and the
    // window it held shut opens (the peer's next data then meets a socket
    // without a reader and is reset) instead of staying pinned while the
    // connection winds down.
    tcp_endpoint* ep = tp->endpoint;
    if (ep->ops->receive_flush) ep->ops->receive_flush(ep->socket);
    tp = tcp_user_closed(tp);
    // Sends what the new state calls for, such as the FIN.
    if (tp) tcp_output(tp);
    return tp;
}

int tcp_connect_from_syncache(inpcb* b, const inpcb* listener, const tcp_connection_key& key, uint32_t flow_label,
                              mbuf* ip_options) {
    if (!key.ipv6) {
        mbuf_free_chain(b->ipv4_options);
        // For IPv4 the IP-options chain passes to the block, and any chain it held before is
        // freed.
        b->ipv4_options = ip_options;
        // On an IPv6 socket: an IPv4-mapped connection, IPv4 alone.
        if (b->version_flags & INP_IPV6PROTO) set_family(b, INP_IPV4);
        b->connection.local.set_ipv4(tcp_key_local_ipv4(key));
        b->connection.local_port = key.local_port;
        socket_address_ipv4 peer = make_socket_address_ipv4(tcp_key_foreign_ipv4(key), key.foreign_port);
        return inpcb_connect(b, &peer);
    }
    // The IPv6 path does not use IPv4 options, so they are freed here.
    mbuf_free_chain(ip_options);
    // The listener's receive-control requests and a copy of its sticky
    // options go along; the flow label is the one the SYN-ACK carried.
    set_family(b, INP_IPV6);
    b->connection.ipv6_marker = 1;
    std::memcpy(b->connection.local.bytes, key.local_address, 16);
    b->connection.local_port = key.local_port;
    b->flags = (b->flags & ~IN6P_CONTROL_OPTIONS) | (listener->flags & IN6P_CONTROL_OPTIONS);
    if (listener->ipv6_output_options) {
        auto* copy = ipv6_new_packet_options(static_cast<const ipv6_packet_options*>(listener->ipv6_output_options));
        // A failed copy returns ENOBUFS before connecting, and the block keeps its own options.
        if (!copy) return STACK_ENOBUFS;
        if (b->ipv6_output_options) ipv6_free_packet_options(static_cast<ipv6_packet_options*>(b->ipv6_output_options));
        b->ipv6_output_options = copy;
    }
    ipv6_address foreign;
    std::memcpy(foreign.bytes, key.foreign_address, 16);
    socket_address_ipv6 peer = make_socket_address_ipv6(foreign, key.foreign_port);
    int error = inpcb6_connect(b, &peer);
    if (error) return error;
    // Only the flow-label bits are replaced; the rest of flow_info keeps its value, converted to
    // host order and back.
    b->flow_info = host_to_be32((be32_to_host(b->flow_info) & ~IPV6_FLOW_LABEL_MASK) | flow_label);
    return 0;
}

void tcp_connection_from_syncache(tcpcb* tp, const syncache* e, uint32_t listener_flags) {
    uint32_t now = stack_ticks();
    tp->state = TCPS_SYN_RECEIVED;
    tp->initial_send_seq = e->initial_send_seq;
    tp->initial_receive_seq = e->initial_receive_seq;
    tp->receive_next = tp->receive_advertised = e->initial_receive_seq + 1;
    // All send marks sit at the initial sequence: the SYN-ACK is not yet acknowledged.
    tp->send_unacked = tp->send_next = tp->send_max = tp->send_urgent = tp->recover = e->initial_send_seq;
    tp->window_update_seq = e->initial_receive_seq;
    tp->receive_urgent = e->initial_receive_seq + 1;
    tp->receive_window = e->window;
    tp->receive_advertised += e->window;
    // Flags restart from the listener's NOPUSH and NODELAY only; the options below add to them.
    tp->flags = listener_flags & (TF_NOPUSH | TF_NODELAY);
    if (e->flags & SCF_NOOPT) tp->flags |= TF_NOOPT;
    if (e->flags & SCF_WINSCALE) {
        tp->flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
        tp->requested_send_scale = e->scales & 0xf;
        tp->requested_receive_scale = static_cast<uint8_t>(e->scales >> 4);
    }
    if (e->flags & SCF_TIMESTAMP) {
        tp->flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
        tp->recent_timestamp = e->recent_timestamp;
        tp->recent_timestamp_age = now;
    }
    // Bandwidth is measured from the start of the connection.
    tp->bandwidth_sequence = e->initial_send_seq + 1;
    tp->bandwidth_time = now;
    tcp_endpoint* ep = tp->endpoint;
    tcp_mss_context c{ep->key, {}, {}};
    if (ep->ops->mss_buffers) ep->ops->mss_buffers(ep->socket, &c.send, &c.receive);
    tcp_set_mss(tp, e->peer_mss, c);
    if (e->timer_queue != 0) tp->congestion_window = tp->max_segment;
    // SYN-received is bounded by the same limit as an active handshake.
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepalive_init);
    tcp_count(tcpstat.accepts);
}

}  // namespace Kstn::System::Net
