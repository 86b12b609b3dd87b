// The socket adapter: TCP connections on the socket layer. A TCP socket's
// internet control block (inpcb, in tcp_control_blocks) carries the
// connection's tcp_endpoint, which shares the block's lock; the endpoint's
// operations (tcp_socket_side) reach the socket's buffers and state.
#include "lib/stack/tcp/tcp_socket_adapter.h"

#include <atomic>
#include <mutex>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

inpcb_list tcp_control_blocks{};

namespace {

socket* so_of(void* s) { return static_cast<socket*>(s); }

std::atomic<tcp_release_hook> releasing_hook{nullptr};
std::atomic<tcp_block_read_hook> block_read_hook{nullptr};

}  // namespace

// The socket side of a connection, over the socket layer's buffers.
const tcp_socket_ops tcp_socket_side = {
    .send_bytes = [](void* s) {
        stack_lock_guard g(&so_of(s)->send.mutex);
        return so_of(s)->send.bytes;
    },
    .send_high_water = [](void* s) {
        stack_lock_guard g(&so_of(s)->send.mutex);
        return so_of(s)->send.high_water;
    },
    .send_copy = [](void* s, uint32_t off, uint32_t len) -> mbuf* {
        stack_lock_guard g(&so_of(s)->send.mutex);
        return mbuf_copy(so_of(s)->send.first, static_cast<int>(off), static_cast<int>(len), 0);
    },
    .send_drop = [](void* s, uint32_t n) {
        socket* so = so_of(s);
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
        auto* block = static_cast<inpcb*>(so->pcb.load());
        if (block) {
            block->timewait_socket_options = so->options;
            block->so = nullptr;
        }
        stack_lock(&accept_lock);
        socket_lock(so);
        so->pcb.store(nullptr);
        // Frees the socket only when nothing holds it (no descriptor, no
        // reference, not waiting in a listen queue); releases both locks.
        socket_free(so);
    },
    .mss_buffers = [](void* s, tcp_mss_buffer* snd, tcp_mss_buffer* rcv) {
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
        so->oob_mark = so->receive.bytes + ahead - 1;
        if (so->oob_mark == 0) so->receive.state |= SBS_RCVATMARK;
        socket_read_wakeup_locked(so);
    },
    .receive_flush = [](void* s) {
        socket* so = so_of(s);
        stack_lock_guard g(&so->receive.mutex);
        if (so->receive.bytes) socket_buffer_drop(&so->receive, static_cast<int>(so->receive.bytes));
    },
};


// The block's family is the traffic's: an IPv6 socket connected to an
// IPv4-mapped peer has an IPv4 key.
void tcp_sync_key(tcp_endpoint* ep) {
    auto* b = static_cast<inpcb*>(ep->owner);
    if (b->version_flags & INP_IPV6) {
        ep->key = tcp_key_ipv6(b->connection.foreign.bytes, b->connection.foreign_port, b->connection.local.bytes,
                               b->connection.local_port);
    } else {
        ep->key = tcp_key_ipv4(b->foreign_ipv4(), b->connection.foreign_port, b->local_ipv4(),
                               b->connection.local_port);
    }
    tcp_refresh_ip_values(ep);
}

void tcp_free_block(inpcb* block) {
    if (block->version_flags & INP_IPV6PROTO) inpcb6_free(block);
    else inpcb_free(block);
}

void tcp_release_endpoint(tcp_endpoint* ep) {
    if (tcp_release_hook hook = releasing_hook.load()) hook(ep);
    auto* block = static_cast<inpcb*>(ep->owner);
    block->protocol_block = nullptr;
    tracked_delete(ep);
    tcp_free_block(block);  // releases the block's (the endpoint's) lock
}

tcp_endpoint* tcp_endpoint_of(inpcb* b) {
    if (!b->protocol_block) return nullptr;
    if (b->version_flags & INP_TIMEWAIT) return static_cast<tcptw*>(b->protocol_block)->endpoint;
    return static_cast<tcpcb*>(b->protocol_block)->endpoint;
}

inpcb* tcp_block_of(socket* so) { return static_cast<inpcb*>(so->pcb.load()); }

void tcp_set_release_hook(tcp_release_hook hook) { releasing_hook.store(hook); }

void tcp_set_block_read_hook(tcp_block_read_hook hook) { block_read_hook.store(hook); }

inpcb* tcp_block_for_reading(socket* so) {
    inpcb* block = tcp_block_of(so);
    if (tcp_block_read_hook hook = block_read_hook.load()) hook(so);
    return block;
}

void tcp_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        tcp_control_blocks_init();
        inpcb_list_init(&tcp_control_blocks, "inpcb", tcp_control_block_capacity, tcp_hash_buckets, false);
        // The list's lock is TCP's list lock.
        stack_mutex_destroy(&tcp_control_blocks.lock);
        tcp_control_blocks.lock = tcp_list_lock;
    });
}

void tcp_drain_request_entry() { tcp_request_drain(); }

}  // namespace Kstn::System::Net
