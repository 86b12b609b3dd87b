// Raw IPv4 sockets: the list of raw blocks of both families, the catch-all
// input for protocols without an entry of their own, output with or
// without the caller's header, the user requests and the options.
#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/raw/raw_limits.h"
#include "lib/stack/raw/raw_protocol.h"
#include "lib/stack/route/route.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

// Raw IPv4 sockets keep their blocks on the raw list, which raw IPv6 blocks share and which
// raw_init builds once; INP_IPV4 or INP_IPV6 in a block's version flags tells the families apart.
// Input walks the list under its lock and gives a copy to each matching block but the last, which
// gets the original, each delivery under that block's lock. User requests take the list lock and
// then the block lock through request_locks, the same order input uses. Output either checks the
// caller's header or builds one from the block, then hands the packet to ipv4_output with the
// block still locked.
raw_statistics rawstat;
// Its lock guards the walks in raw_input and raw6_input, block allocation and reservation_socket.
inpcb_list raw_control_blocks{};

namespace {

// Null until request_attach has made a block for the socket.
inpcb* block_of(socket* so) { return static_cast<inpcb*>(so->pcb.load()); }

// The socket that registered for the reservation protocol (none can: raw
// sockets of protocol 46 cannot be made here). Under the raw list lock.
socket* reservation_socket = nullptr;

// Compared with the number of the socket's protocol entry, not with the block's protocol.
constexpr int reservation_protocol = 46;
// IP-level option numbers raw sockets answer themselves.
constexpr int option_reservation_on = 15, option_reservation_off = 16;

// Queues the whole packet (IPv4 header included) on the block's socket; 1
// when refused for its TTL (and freed), else 0. Block lock held.
int raw_deliver(inpcb* b, const ip_delivery& d, mbuf* m) {
    // A minimum TTL of 0 turns the check off; with a minimum of 64, a packet arriving with TTL 10
    // is dropped. The 1 lets raw_input take the packet back out of the delivered count.
    if (b->min_ttl != 0 && b->min_ttl > d.ttl) {
        mbuf_free_chain(m);
        return 1;
    }
    socket* so = b->so;
    mbuf* control = nullptr;
    // Control data is built from a local copy of the header while the whole packet is still
    // intact.
    if ((b->flags & IN6P_CONTROL_OPTIONS) || (so->options.load() & socket_option::timestamp)) {
        ipv4_header ip;
        std::memcpy(&ip, m->data, sizeof ip);
        ipv4_save_control(b, &control, &ip, m);
    }
    // The source comes from the delivery record, not from the header bytes.
    socket_address_ipv4 from = make_socket_address_ipv4(d.source.ipv4());
    stack_lock(&so->receive.mutex);
    // On success the receive mutex stays held into socket_read_wakeup_locked; only the failure
    // path unlocks it here. A full buffer still returns 0, so the packet stays counted as
    // delivered.
    if (!socket_buffer_append_address_locked(&so->receive, as_socket_address(&from), m, control)) {
        stack_unlock(&so->receive.mutex);
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        count(rawstat.full_socket);
        return 0;
    }
    socket_read_wakeup_locked(so);
    return 0;
}

// The request's locks: the list's, then the block's; null without a block.
class request_locks {
public:
    // When a block is found, both locks stay held until destruction. With no block, the list lock
    // is dropped at once, so callers just return their error.
    explicit request_locks(socket* so) : list_(&raw_control_blocks.lock) {
        block_ = block_of(so);
        if (block_)
            stack_lock(&block_->lock);
        else
            list_.unlock();
    }
    // The block lock is released first, then the list_ member releases the list lock: the reverse
    // of the order they were taken.
    ~request_locks() {
        if (block_) stack_unlock(&block_->lock);
    }
    request_locks(const request_locks&) = delete;
    request_locks& operator=(const request_locks&) = delete;
    inpcb* block() const { return block_; }
    // The block went (its lock with it).
    void freed() { block_ = nullptr; }

private:
    stack_unique_lock list_;
    inpcb* block_ = nullptr;
};

// Runs with both locks of request_locks held, so the reservation registration is cleared under the
// list lock, as raw_socket_options expects. After inpcb_free the destructor must not touch the
// block, hence freed().
void detach_block(socket* so, request_locks& locks) {
    if (reservation_socket == so) reservation_socket = nullptr;
    inpcb_free(locks.block());
    locks.freed();
}

// Buffers are reserved before any lock is taken. The block is then allocated under the list lock
// and filled under its own lock. The 0–255 range fits the uint8_t protocol field, and protocol 0
// makes raw_input match every protocol.
int request_attach(socket* so, int protocol, call_context*) {
    if (block_of(so)) return STACK_EINVAL;
    if (protocol < 0 || protocol > 255) return STACK_EPROTONOSUPPORT;
    if (int error = socket_reserve_buffers(so, raw_send_space, raw_receive_space)) return error;
    stack_lock_guard list(&raw_control_blocks.lock);
    if (int error = inpcb_alloc(so, &raw_control_blocks, "rawinp")) return error;
    inpcb* b = block_of(so);
    stack_lock_guard g(&b->lock);
    b->version_flags |= INP_IPV4;
    b->protocol = static_cast<uint8_t>(protocol);
    b->ttl = ipv4_default_ttl;
    return 0;
}

int request_detach(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    detach_block(so, locks);
    return 0;
}

// The block is freed only when no descriptor refers to the socket any more (SS_NOFDREF); otherwise
// it stays for a later detach.
int request_abort(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    socket_disconnected(so);
    if (so->state & SS_NOFDREF) detach_block(so, locks);
    return 0;
}

// Only a connected socket is disconnected, through the abort path; the foreign address is left as
// connect stored it.
int request_disconnect(socket* so) {
    if (!(so->state & SS_ISCONNECTED)) return STACK_ENOTCONN;
    return request_abort(so);
}

// The length is checked before locking and the family under the locks. A zero address is the
// wildcard, and any other must belong to a local interface.
int request_bind(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    // Family 3 is the old "implink" family, taken as IPv4. Any interface
    // will do for the wildcard: an IPv4 address may come later.
    if (!interface_any_attached() || (a->family != AF_INET_STACK && a->family != 3)) return STACK_EADDRNOTAVAIL;
    if (a->address != 0) {
        socket_address_ipv4 key = make_socket_address_ipv4(a->address);
        if (!find_interface_address(as_socket_address(&key))) return STACK_EADDRNOTAVAIL;
    }
    b->connection.local.set_ipv4(a->address);
    return 0;
}

// Only the length, an attached interface and the family are checked. Any address, zero included,
// becomes the peer and the socket is marked connected; a zero peer makes raw_input accept every
// source.
int request_connect(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 16) return STACK_EINVAL;
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    const auto* a = as_ipv4(address);
    if (!interface_any_attached()) return STACK_EADDRNOTAVAIL;
    if (a->family != AF_INET_STACK && a->family != 3) return STACK_EAFNOSUPPORT;
    b->connection.foreign.set_ipv4(a->address);
    socket_connected(so);
    return 0;
}

int request_shutdown(socket* so) {
    if (!block_of(so)) return STACK_EINVAL;
    socket_cannot_send_more(so);
    return 0;
}

// The caller's header (header included): checked and completed where it
// left fields to the stack. 0, or 22 / 40 (the chain is then the caller's).
int check_own_header(inpcb* b, mbuf** mp) {
    // Works on the first chain buffer after pulling the fixed header into it; if the pull-up
    // fails, *mp becomes null. header_length() is compared with 20, the option-free size, and a
    // header with options is refused when the block carries its own IP options. Example: a 60-byte
    // chain whose header claims a total of 80 gives EINVAL, as does a header length of 16.
    mbuf* m = *mp;
    const int length = mbuf_packet_header(m).total_length;
    if (length > ipv4_max_packet) return STACK_EMSGSIZE;
    if (length < static_cast<int>(sizeof(ipv4_header))) return STACK_EINVAL;
    if (m->length < static_cast<int>(sizeof(ipv4_header))) {
        *mp = m = mbuf_pull_up(m, sizeof(ipv4_header));
        if (!m) return STACK_ENOBUFS;
    }
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    const int hlen = ip->header_length();
    const int total = load_be16(&ip->total_length);
    if ((hlen != 20 && b->ipv4_options) || total > length || total < hlen || hlen < 20) return STACK_EINVAL;
    // A zero id is replaced, so callers can leave the id to the stack.
    if (ip->id == 0) ip->id = ipv4_next_id();
    // IPv4 output takes these two fields in host order.
    ip->total_length = static_cast<uint16_t>(total);
    ip->fragment = load_be16(&ip->fragment);
    return 0;
}

// Broadcast is always allowed; SO_DONTROUTE adds route-to-interface and INP_ONESBCAST adds
// all-ones broadcast. The guard keeps the block locked across ipv4_output too, because it lives
// until the return.
int raw_output(inpcb* b, mbuf* chain, uint32_t destination) {
    mbuf_chain m(chain);
    int flags = IP_ALLOWBROADCAST;
    if (inpcb_socket_options(b->so) & SO_DONTROUTE_STACK) flags |= IP_ROUTETOIF;
    if (b->flags & INP_ONESBCAST) flags |= IP_SENDONES;
    stack_lock_guard g(&b->lock);
    if (b->flags & INP_HDRINCL) {
        // The chain is moved out and back in so that check_own_header can replace it after a
        // pull-up.
        mbuf* p = m.release();
        const int error = check_own_header(b, &p);
        m.reset(p);
        if (error) return error;
        flags |= IP_RAWOUTPUT;
        count(ipstat.raw_sent);
    } else {
        // The payload plus the fixed header must fit in ipv4_max_packet before room for that
        // header is prepended.
        const int length = mbuf_packet_header(m.get()).total_length;
        if (length + static_cast<int>(sizeof(ipv4_header)) > ipv4_max_packet) return STACK_EMSGSIZE;
        mbuf* p = mbuf_prepend_room(m.release(), sizeof(ipv4_header), 0);
        if (!p) return STACK_ENOBUFS;
        m.reset(p);
        auto* ip = reinterpret_cast<ipv4_header*>(m->data);
        // Zeroed first, so every field not set below, the id and checksum included, is 0. The
        // total length goes in host order, as check_own_header leaves it.
        std::memset(ip, 0, sizeof *ip);
        ip->tos = b->tos;
        ip->fragment = (b->flags & INP_DONTFRAG) ? ipv4_fragment_field::dont_fragment : 0;
        ip->protocol = b->protocol;
        ip->total_length = static_cast<uint16_t>(length + sizeof(ipv4_header));
        ip->source = b->local_ipv4();
        ip->destination = destination;
        ip->ttl = b->ttl;
    }
    count(rawstat.sent);
    return ipv4_output(m.release(), b->ipv4_options, nullptr, flags, b->ipv4_multicast_options, b);
}

// The data chain is owned from the start, so every early return frees it; control data is freed at
// once.
int request_send(socket* so, int, mbuf* m, socket_address* address, mbuf* control, call_context*) {
    mbuf_chain data(m);
    mbuf_free_chain(control);  // raw IPv4 sends take no control data
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    uint32_t destination;
    // A connected socket must not name an address. An unconnected one must name one at least 8
    // bytes long; only its address field is used, with no family check.
    if (so->state & SS_ISCONNECTED) {
        if (address) return STACK_EISCONN;
        {
            // Connect writes the peer under the block's lock.
            stack_lock_guard g(&b->lock);
            destination = b->foreign_ipv4();
        }
        // Reached after the peer is read and before output begins.
        test_hook_reached(test_hook_point::raw_send_destination);
    } else {
        if (!address) return STACK_ENOTCONN;
        if (socket_address_length(address) < 8) return STACK_EINVAL;
        destination = as_ipv4(address)->address;
    }
    return raw_output(b, data.release(), destination);
}

// The last argument is false here and true in request_peeraddr, choosing the local or the peer
// address.
int request_sockaddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb_socket_address(b, address, false) : STACK_EINVAL;
}

int request_peeraddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb_socket_address(b, address, true) : STACK_EINVAL;
}

// Options of a packet filter, a traffic shaper, reservation interfaces and
// a multicast router: none exist on this stack.
int absent_option(int name, bool set) {
    if (name >= 100 && name <= 112 && name != 108) return STACK_EOPNOTSUPP;
    if (set) {
        if (name == 17 || name == 18) return STACK_EINVAL;
        if ((name >= 40 && name <= 42) || (name >= 50 && name <= 53) || name == 55 || (name >= 60 && name <= 62))
            return STACK_ENOPROTOOPT;
    } else if (name == 43 || name == 44 || name == 50 || name == 54 || name == 64) {
        return STACK_ENOPROTOOPT;
    }
    return 0;
}

}  // namespace

// call_once means a second call leaves the list and its blocks as they are.
void raw_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        inpcb_list_init(&raw_control_blocks, "rawcb", raw_control_block_capacity, raw_hash_buckets, false);
    });
}

// A block matches when it has a socket, is IPv4 and has protocol 0 or the packet's protocol. Its
// local and foreign addresses must also be 0 or equal the packet's destination and source. A copy
// that cannot be made skips that block silently.
void raw_input(mbuf* chain, const ip_delivery& d) {
    mbuf_chain m(chain);
    count(rawstat.received);
    // The IPv4 header must start the chain's first buffer.
    const int protocol = reinterpret_cast<const ipv4_header*>(m->data)->protocol;
    const uint32_t source = d.source.ipv4();
    const uint32_t destination = d.destination.ipv4();
    stack_lock_guard list(&raw_control_blocks.lock);
    inpcb* last = nullptr;
    for (inpcb* b = raw_control_blocks.all; b; b = b->list_next) {
        if (!b->so || !(b->version_flags & INP_IPV4) || (b->protocol != 0 && b->protocol != protocol)) continue;
        if (b->local_ipv4() != 0 && b->local_ipv4() != destination) continue;
        if (b->foreign_ipv4() != 0 && b->foreign_ipv4() != source) continue;
        // The previous match gets a copy, and the last one found keeps the original, which saves
        // one copy.
        if (last) {
            if (mbuf* copy = mbuf_copy(m.get(), 0, MBUF_COPY_ALL, 0)) {
                stack_lock_guard g(&last->lock);
                raw_deliver(last, d, copy);
            }
        }
        last = b;
    }
    if (!last) {
        // No socket takes this protocol: counted so, and not as delivered.
        count(ipstat.unknown_protocol);
        ipstat.delivered.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    stack_lock_guard g(&last->lock);
    // Only the last block's TTL refusal is taken out of the delivered count; copies refused for
    // TTL are not.
    if (raw_deliver(last, d, m.release())) ipstat.delivered.fetch_sub(1, std::memory_order_relaxed);
}

// Only commands 0 (down) and 2 (up) act, and only on an address this host owns.
void raw_control_input(int command, socket_address* address, void*) {
    if (!address || socket_address_family(address) != AF_INET_STACK || socket_address_length(address) < 8) return;
    if (command != 0 && command != 2) return;
    ipv4_interface_address* r = ipv4_address_lookup(as_ipv4(address)->address);
    if (!r) return;
    net_interface* ifp = r->ia.interface;
    std::atomic_ref<uint32_t> flags(r->ia.flags);
    if (command == 0) {
        // Interface down: the address gives its route up.
        ipv4_address_remove_prefix_route(ifp, r);
        return;
    }
    // Interface up: the address's network (its peer on a point-to-point
    // link) is reached through it from now on.
    if (flags.load() & interface_address_routed) return;
    // Loopback and point-to-point addresses get a host route. The routed flag is set only when the
    // add succeeds, so a failed add is tried again on the next up.
    const uint32_t host = (ifp->flags & (IFF_LOOPBACK_STACK | IFF_POINTOPOINT_STACK)) ? route_flag::host : 0;
    if (route_for_interface_address(&r->ia, RTM_ADD_STACK, host) == 0) flags.fetch_or(interface_address_routed);
}

// Only level 0 is handled. Anything not special-cased goes through absent_option and then to
// ipv4_socket_options with the raw list.
int raw_socket_options(socket* so, socket_option_request* request) {
    if (request->level != 0) return STACK_EINVAL;
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    const bool set = request->direction == 1;
    const int name = request->name;
    if (name == IP_HDRINCL_STACK) {
        if (!set) {
            stack_lock_guard g(&b->lock);
            // The flag itself, as the option has always read back.
            int value = static_cast<int>(b->flags & INP_HDRINCL);
            // A null buffer gives EFAULT and one smaller than an int gives EINVAL; otherwise the
            // size is set to an int's.
            if (!request->value) return STACK_EFAULT;
            if (request->size < static_cast<int>(sizeof value)) return STACK_EINVAL;
            std::memcpy(request->value, &value, sizeof value);
            request->size = sizeof value;
            return 0;
        }
        int value = 0;
        if (int error = socket_option_copy_in(request, &value, sizeof value, sizeof value)) return error;
        stack_lock_guard g(&b->lock);
        // Any nonzero value turns header inclusion on.
        if (value)
            b->flags |= INP_HDRINCL;
        else
            b->flags &= ~uint32_t{INP_HDRINCL};
        return 0;
    }
    // Only a socket whose protocol entry is reservation_protocol may register, and only one at a
    // time: a second socket gets EADDRINUSE.
    if (name == option_reservation_on && set) {
        if (so->protocol->protocol != reservation_protocol) return STACK_EOPNOTSUPP;
        stack_lock_guard list(&raw_control_blocks.lock);
        if (reservation_socket) return STACK_EADDRINUSE;
        reservation_socket = so;
        return 0;
    }
    // Clears the registration only if it is this socket's. Reading either option falls through to
    // the checks below.
    if (name == option_reservation_off && set) {
        stack_lock_guard list(&raw_control_blocks.lock);
        if (reservation_socket == so) reservation_socket = nullptr;
        return 0;
    }
    if (int error = absent_option(name, set)) return error;
    return ipv4_socket_options(so, request, &raw_control_blocks);
}

// Both the raw IPv4 and the ICMPv4 protocol entries use this table.
user_request_table raw_user_requests = {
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

}  // namespace Kstn::System::Net
