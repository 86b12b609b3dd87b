// UDP's user requests in both families. Each takes the list lock, then the
// block's lock, and answers 22 (EINVAL) for a socket without a block; the
// IPv6 requests hand IPv4-mapped peers over to the IPv4 ones (the locks
// are recursive, so the hand-over takes them again).
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/udp/udp_limits.h"
#include "lib/stack/udp/udp_protocol.h"

namespace Kstn::System::Net {

namespace {

// The socket's block pointer, loaded atomically. It is null before attach and after the block is
// freed.
inpcb* block_of(socket* so) { return static_cast<inpcb*>(so->pcb.load()); }

// The list lock and the block's lock for one request; null (and nothing
// held) without a block.
class request_locks {
public:
    // Locks in this file's order, the list and then the block. When the socket has no block, the
    // list lock is released at once, so the destructor has nothing to undo.
    explicit request_locks(socket* so) {
        stack_lock(&udp_control_blocks.lock);
        block_ = block_of(so);
        if (block_) {
            stack_lock(&block_->lock);
        } else {
            stack_unlock(&udp_control_blocks.lock);
        }
    }
    // Releases in reverse order, and only while a block is still held.
    ~request_locks() {
        if (!block_) return;
        stack_unlock(&block_->lock);
        stack_unlock(&udp_control_blocks.lock);
    }
    request_locks(const request_locks&) = delete;
    request_locks& operator=(const request_locks&) = delete;
    inpcb* block() const { return block_; }
    // The block was freed (its lock went with it); the list lock stays
    // until the end of the request.
    void freed() {
        // Clearing block_ keeps the destructor away from the freed block. The list lock is
        // released here because the destructor will no longer release it.
        block_ = nullptr;
        stack_unlock(&udp_control_blocks.lock);
    }

private:
    inpcb* block_ = nullptr;
};

// Only the connected state bit is cleared, under the socket's own lock.
void clear_connected(socket* so) {
    socket_lock(so);
    so->state &= ~SS_ISCONNECTED;
    socket_unlock(so);
}

// After a disconnect: the block is rehashed with its new addresses and the
// socket no longer connected before it may be freed (a socket whose
// descriptor is gone has nobody else to free it).
void finish_disconnect(request_locks& locks, socket* so) {
    inpcb* b = locks.block();
    // The block is rehashed first, so that lookups match its cleared addresses.
    inpcb_rehash(b);
    clear_connected(so);
    // The block is freed only when the socket has no descriptor reference left.
    if (so->state & SS_NOFDREF) {
        udp_free_block(b);
        locks.freed();
    }
}

// Allocates a block for the socket under the list lock, then sets per-family defaults under the
// block's own lock. An IPv6 socket gets the IPv6 flag, and also IPv4 unless it is IPv6-only. Its
// hop limit and checksum offset start at -1, and udp6_output reads a -1 hop limit as the default.
int attach_block(socket* so, const char* lock_name) {
    stack_lock_guard list(&udp_control_blocks.lock);
    if (int error = inpcb_alloc(so, &udp_control_blocks, lock_name)) return error;
    inpcb* b = block_of(so);
    stack_lock_guard g(&b->lock);
    b->ttl = ipv4_default_ttl;
    if (b->version_flags & INP_IPV6PROTO) {
        b->version_flags |= INP_IPV6;
        if (!(b->flags & INP_IPV6ONLY)) b->version_flags |= INP_IPV4;
        b->ipv6_hop_limit = -1;
        b->ipv6_checksum_offset = -1;
    } else {
        b->version_flags |= INP_IPV4;
    }
    return 0;
}

int request_attach(socket* so, int, call_context*) {
    // A second attach is refused.
    if (block_of(so)) return STACK_EINVAL;
    // Buffers: 65536 bytes to send and 128 × (1024 + 28) = 134656 bytes to receive.
    if (int error = socket_reserve_buffers(so, udp_send_space, udp_receive_space)) return error;
    return attach_block(so, "udpinp");
}

int request_detach(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    udp_free_block(locks.block());
    locks.freed();
    return 0;
}

// Like detach, except that the socket is marked disconnected before the block goes.
int request_abort(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    socket_disconnected(so);
    udp_free_block(locks.block());
    locks.freed();
    return 0;
}

int request_bind(socket* so, socket_address* address, call_context*) {
    // Only a 16-byte address is accepted, and the check runs before any lock is taken.
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    return inpcb_bind(locks.block(), as_ipv4(address));
}

int connect_ipv4(socket* so, inpcb* b, const socket_address_ipv4* address) {
    // Connecting an already connected block is refused. The socket is marked connected only after
    // inpcb_connect succeeds.
    if (b->foreign_ipv4() != 0) return STACK_EISCONN;
    if (int error = inpcb_connect(b, address)) return error;
    socket_connected(so);
    return 0;
}

int request_connect(socket* so, socket_address* address, call_context*) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    return connect_ipv4(so, locks.block(), as_ipv4(address));
}

int request_disconnect(socket* so) {
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    if (b->foreign_ipv4() == 0) return STACK_ENOTCONN;
    // Both addresses are cleared but the local port is kept, so the socket stays bound to its
    // port.
    b->connection.foreign.set_ipv4(0);
    b->connection.foreign_port = 0;
    b->connection.local.set_ipv4(0);
    finish_disconnect(locks, so);
    return 0;
}

int request_shutdown(socket* so) {
    // Reads the block without locks and only stops further sends.
    if (!block_of(so)) return STACK_EINVAL;
    socket_cannot_send_more(so);
    return 0;
}

int request_send(socket* so, int, mbuf* m, socket_address* address, mbuf* control, call_context*) {
    // With no block, the chain and control data are freed here, keeping the rule that a send
    // always consumes them. Otherwise udp_output consumes both.
    inpcb* b = block_of(so);
    if (!b) {
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        return STACK_EINVAL;
    }
    return udp_output(b, m, address, control);
}

int request_sockaddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    // The flag picks the local address (false) or the peer address (true).
    return b ? inpcb_socket_address(b, address, false) : STACK_EINVAL;
}

int request_peeraddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb_socket_address(b, address, true) : STACK_EINVAL;
}

// --- IPv6. A block of an "internet6" socket that is not IPv6-only takes
// IPv4 traffic for the unspecified address, and binds or connects to an
// IPv4-mapped address in IPv4 (version flag 1 alone).

bool ipv6_only(const inpcb* b) { return (b->flags & INP_IPV6ONLY) != 0; }

void set_family(inpcb* b, uint8_t families) {
    // Replaces only the two family bits; the other version flags stay.
    b->version_flags = static_cast<uint8_t>((b->version_flags & ~(INP_IPV4 | INP_IPV6)) | families);
}

socket_address_ipv4 unmapped(const socket_address_ipv6& a) {
    return make_socket_address_ipv4(ipv6_mapped_ipv4(a.address), a.port);
}

int request6_attach(socket* so, int, call_context*) {
    if (block_of(so)) return STACK_EINVAL;
    // Buffers are reserved only when either high-water mark is still zero, so sizes already set
    // are kept.
    if (so->send.high_water == 0 || so->receive.high_water == 0) {
        if (int error = socket_reserve_buffers(so, udp_send_space, udp_receive_space)) return error;
    }
    return attach_block(so, "udp6inp");
}

int request6_bind(socket* so, socket_address* address, call_context*) {
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    // Here the 28-byte length check comes after the locks are taken, unlike in the IPv4 bind.
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    const auto* a = as_ipv6(address);
    // The flags are saved so that a failed bind restores the block's families.
    const uint8_t before = b->version_flags;
    set_family(b, INP_IPV6);
    int error;
    // On a dual-stack block, an IPv4-mapped address binds in IPv4 with the unmapped address. The
    // unspecified address binds in IPv6 but keeps both families, so IPv4 traffic is still taken.
    // Any other address leaves IPv6 alone.
    if (!ipv6_only(b) && a->family == AF_INET6_FAMILY && ipv6_is_v4_mapped(a->address)) {
        set_family(b, INP_IPV4);
        const socket_address_ipv4 v4 = unmapped(*a);
        error = inpcb_bind(b, &v4);
    } else {
        if (!ipv6_only(b) && a->family == AF_INET6_FAMILY && ipv6_is_unspecified(a->address))
            set_family(b, INP_IPV6 | INP_IPV4);
        error = inpcb6_bind(b, a);
    }
    if (error) b->version_flags = before;
    return error;
}

int request6_connect(socket* so, socket_address* address, call_context*) {
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    const auto* a = as_ipv6(address);
    if (!ipv6_only(b) && ipv6_is_v4_mapped(a->address)) {
        // An IPv6 local address has no IPv4 form to send from.
        if (udp_has_ipv6_local_address(b)) return STACK_EINVAL;
        const socket_address_ipv4 v4 = unmapped(*a);
        // The family becomes IPv4 only after the IPv4 connect succeeds, so a failure leaves the
        // flags untouched.
        if (int error = connect_ipv4(so, b, &v4)) return error;
        set_family(b, INP_IPV4);
        return 0;
    }
    if (!ipv6_is_unspecified(inpcb6_foreign(b))) return STACK_EISCONN;
    if (int error = inpcb6_connect(b, a)) return error;
    // A dual-stack block becomes IPv6 only once it is connected to a native peer.
    if (!ipv6_only(b)) set_family(b, INP_IPV6);
    socket_connected(so);
    return 0;
}

int request6_disconnect(socket* so) {
    {
        request_locks locks(so);
        inpcb* b = locks.block();
        if (!b) return STACK_EINVAL;
        if (!(b->version_flags & INP_IPV4)) {
            // An unconnected IPv6 block returns 0 rather than ENOTCONN.
            if (ipv6_is_unspecified(inpcb6_foreign(b))) return 0;
            inpcb6_set_foreign(b, ipv6_address{});
            b->connection.foreign_port = 0;
            // The flow label bits are cleared along with the peer. The local address is cleared
            // too, but the port stays.
            b->flow_info &= ~host_to_be32(IPV6_FLOW_LABEL_MASK);
            inpcb6_set_local(b, ipv6_address{});
            finish_disconnect(locks, so);
            return 0;
        }
    }
    return request_disconnect(so);
}

int request6_send(socket* so, int flags, mbuf* m, socket_address* address, mbuf* control, call_context* context) {
    inpcb* b = block_of(so);
    if (!b) {
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        return STACK_EINVAL;
    }
    int error = 0;
    // An address must be 28 bytes long (else EINVAL) and of the IPv6 family (else EAFNOSUPPORT).
    // On either error the chain and control data are freed.
    if (address && socket_address_length(address) != 28)
        error = STACK_EINVAL;
    else if (address && socket_address_family(address) != AF_INET6_FAMILY)
        error = STACK_EAFNOSUPPORT;
    if (error) {
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        return error;
    }
    bool over_ipv4 = false;
    {
        stack_lock_guard g(&b->lock);
        if (!ipv6_only(b)) {
            // This is decided under the block lock. With an address, IPv4 is used for a mapped
            // destination; without one, it is used when the block carries the IPv4 flag. An
            // IPv6-only block always stays on IPv6, and a block with a real IPv6 local address is
            // refused over IPv4.
            over_ipv4 = address ? ipv6_is_v4_mapped(as_ipv6(address)->address) : (b->version_flags & INP_IPV4) != 0;
            if (over_ipv4 && udp_has_ipv6_local_address(b)) error = STACK_EINVAL;
        }
    }
    if (error) {
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        return error;
    }
    if (!over_ipv4) return udp6_output(b, m, address, control);
    // The IPv4 UDP entry's send request is found through the protocol map. Without an address it
    // sends to the connected peer; with one, it sends to the unmapped address, which is held on
    // this stack frame for the call.
    if (!address)
        return ipv4_protocols[ipv4_protocol_map[IPPROTO_UDP_STACK]].requests->send(so, flags, m, nullptr, control,
                                                                                   context);
    socket_address_ipv4 v4 = unmapped(*as_ipv6(address));
    return ipv4_protocols[ipv4_protocol_map[IPPROTO_UDP_STACK]].requests->send(so, flags, m, as_socket_address(&v4),
                                                                               control, context);
}

int request6_sockaddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb6_mapped_local_address(b, address) : STACK_EINVAL;
}

int request6_peeraddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb6_mapped_peer_address(b, address) : STACK_EINVAL;
}

}  // namespace

// Socket options go to the IPv4 option handler with no extra argument.
int udp_control_output(socket* so, socket_option_request* request) { return ipv4_socket_options(so, request, nullptr); }

user_request_table udp_user_requests = {
    .abort = request_abort,
    .attach = request_attach,
    .bind = request_bind,
    .connect = request_connect,
    .control = ipv4_control_request,
    .detach = request_detach,
    .disconnect = request_disconnect,
    .peeraddr = request_peeraddr,
    .send = request_send,
    .shutdown = request_shutdown,
    .sockaddr = request_sockaddr,
    .label = request_label_none,
};

// Abort, detach and shutdown are shared with the IPv4 table. The other requests are IPv6 versions,
// which hand IPv4-mapped work to the IPv4 requests.
user_request_table udp6_user_requests = {
    .abort = request_abort,
    .attach = request6_attach,
    .bind = request6_bind,
    .connect = request6_connect,
    .control = ipv6_control_request,
    .detach = request_detach,
    .disconnect = request6_disconnect,
    .peeraddr = request6_peeraddr,
    .send = request6_send,
    .shutdown = request_shutdown,
    .sockaddr = request6_sockaddr,
    .label = request_label_none,
};

}  // namespace Kstn::System::Net
