// Raw IPv6 sockets and the catch-all input of IPv6: every next header
// without an entry of its own (routing and destination-options headers
// included) ends in raw6_input. A raw socket of that protocol would take
// the packet; none exists (raw IPv6 sockets are ICMPv6 sockets, and ICMPv6
// input hands them nothing), so the packet is answered with a parameter
// problem, code 1, pointing at the field that named the unknown header;
// "no next header" (59) is freed silently.
#include <algorithm>
#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/raw/raw_limits.h"
#include "lib/stack/raw/raw_protocol.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Raw IPv6 blocks live on the same raw list as the IPv4 ones, marked INP_IPV6. Each owns a heap
// ICMPv6 filter that attach creates and request_locks::free_block deletes along with the block.
// raw6_input matches blocks as IPv4 input does, adds an upper-layer checksum test for blocks with
// a checksum offset, and trims the headers before the payload. raw6_output takes sticky or
// per-send options, selects a source, builds the IPv6 header and fills the checksum at ICMPv6's
// fixed offset or the block's configured one. Options split by level between the ICMPv6 filter and
// the IPv6 handlers.
constexpr int icmpv6_filter_option = 18;
// Where ICMPv6 keeps its checksum.
constexpr int icmpv6_checksum_offset = 2;

// Set and read as a whole by icmpv6_socket_options.
struct icmpv6_filter {
    uint8_t bits[icmpv6_filter_size];
};

inpcb* block_of(socket* so) { return static_cast<inpcb*>(so->pcb.load()); }

// Uses the block's protocol number; in raw6_output it selects the fixed checksum offset and the
// ICMPv6 counters.
bool is_icmpv6(const inpcb* b) { return b->protocol == IPPROTO_ICMPV6_LEVEL; }

// Offset of the next-header field naming the header at offset: the IPv6
// header's (6), or the first byte of the extension header ending there.
int naming_field_offset(const mbuf* m, int offset) {
    if (offset <= IPV6_HEADER_LENGTH) return 6;
    int at = IPV6_HEADER_LENGTH;
    uint8_t type = 0;
    if (mbuf_copy_data(m, 6, 1, &type) != 0) return 6;
    int previous = 6;
    while (at < offset) {
        uint8_t h[2];
        if (mbuf_copy_data(m, at, 2, h) != 0) break;
        int length = type == ipv6_nh::fragment ? 8 : ipv6_extension_length(type, h[1]);
        previous = at;
        type = h[0];
        at += length;
    }
    return previous;
}

// Queues the packet from `offset` on (the headers before it trimmed) with
// its source and control data. Block lock held.
void deliver(inpcb* b, mbuf* m, int offset, const socket_address_ipv6& from) {
    mbuf* control = nullptr;
    socket* so = b->so;
    if ((b->flags & IN6P_CONTROL_OPTIONS) || (so->options.load() & socket_option::timestamp))
        ipv6_save_control(b, m, &control);
    mbuf_trim(m, offset);
    stack_lock(&so->receive.mutex);
    if (!socket_buffer_append_address_locked(&so->receive, as_socket_address(&from), m, control)) {
        stack_unlock(&so->receive.mutex);
        mbuf_free_chain(m);
        mbuf_free_chain(control);
        count(rawstat.full_socket);
        return;
    }
    socket_read_wakeup_locked(so);
}

// Same lock order and lifetime as its raw IPv4 counterpart: the list lock, then the block lock,
// with the list lock dropped at once when there is no block.
class request_locks {
public:
    explicit request_locks(socket* so) : list_(&raw_control_blocks.lock) {
        block_ = block_of(so);
        if (block_)
            stack_lock(&block_->lock);
        else
            list_.unlock();
    }
    ~request_locks() {
        if (block_) stack_unlock(&block_->lock);
    }
    request_locks(const request_locks&) = delete;
    request_locks& operator=(const request_locks&) = delete;
    inpcb* block() const { return block_; }
    // Frees the block with its filter (its lock goes with it).
    void free_block() {
        // The filter goes first, while the block lock is still held.
        tracked_delete(static_cast<icmpv6_filter*>(block_->icmpv6_filter));
        block_->icmpv6_filter = nullptr;
        inpcb6_free(block_);
        block_ = nullptr;
    }

private:
    stack_unique_lock list_;
    inpcb* block_ = nullptr;
};

// Unlike raw IPv4, any protocol value is accepted and narrowed to uint8_t. The filter is allocated
// before the list lock and deleted if the block cannot be made. A hop limit of -1 means the
// default at output, and a checksum offset of -1 means no checksum handling.
int request_attach(socket* so, int protocol, call_context*) {
    if (block_of(so)) return STACK_EINVAL;
    if (int error = socket_reserve_buffers(so, raw_send_space, raw_receive_space)) return error;
    auto* filter = tracked_new<icmpv6_filter>();
    if (!filter) return STACK_ENOMEM;
    std::memset(filter->bits, 0xff, sizeof filter->bits);  // every type passes
    stack_lock_guard list(&raw_control_blocks.lock);
    if (int error = inpcb_alloc(so, &raw_control_blocks, "raw6inp")) {
        tracked_delete(filter);
        return error;
    }
    inpcb* b = block_of(so);
    stack_lock_guard g(&b->lock);
    b->version_flags |= INP_IPV6;
    b->protocol = static_cast<uint8_t>(protocol);
    b->ipv6_hop_limit = -1;
    b->ipv6_checksum_offset = -1;
    b->icmpv6_filter = filter;
    return 0;
}

int request_detach(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    locks.free_block();
    return 0;
}

// Unlike raw IPv4, the block is freed whatever SS_NOFDREF says.
int request_abort(socket* so) {
    request_locks locks(so);
    if (!locks.block()) return STACK_EINVAL;
    socket_disconnected(so);
    locks.free_block();
    return 0;
}

int request_disconnect(socket* so) {
    {
        // The foreign address is cleared inside this scope, which drops both locks before
        // request_abort takes them again.
        request_locks locks(so);
        if (!locks.block()) return STACK_EINVAL;
        if (!(so->state & SS_ISCONNECTED)) return STACK_ENOTCONN;
        inpcb6_set_foreign(locks.block(), ipv6_address{});
    }
    return request_abort(so);
}

// Works on a copy, so scope embedding leaves the caller's address untouched. The unspecified
// address is the wildcard; any other must be local and must not be anycast, not ready, detached or
// deprecated.
int request_bind(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    socket_address_ipv6 a = *as_ipv6(address);
    // Any interface will do for the unspecified address: an IPv6 address
    // may come later.
    if (!interface_any_attached() || a.family != AF_INET6_FAMILY) return STACK_EADDRNOTAVAIL;
    if (int error = ipv6_embed_scope(&a, false)) return error;
    if (!ipv6_is_unspecified(a.address)) {
        ipv6_interface_address* r = ipv6_address_lookup(a.address);
        if (!r || (interface_address_read(r->address_flags) &
                   (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED | IN6_IFF_DEPRECATED)))
            return STACK_EADDRNOTAVAIL;
    }
    inpcb6_set_local(b, a.address);
    return 0;
}

int request_connect(socket* so, socket_address* address, call_context*) {
    if (socket_address_length(address) != 28) return STACK_EINVAL;
    request_locks locks(so);
    inpcb* b = locks.block();
    if (!b) return STACK_EINVAL;
    socket_address_ipv6 a = *as_ipv6(address);
    if (!interface_any_attached()) return STACK_EADDRNOTAVAIL;
    if (a.family != AF_INET6_FAMILY) return STACK_EAFNOSUPPORT;
    // A scope id of 0 leaves the zone open until source selection picks an interface, whose scope
    // is then set into the address.
    const bool ambiguous = a.scope_id == 0;
    if (int error = ipv6_embed_scope(&a, false)) return error;
    net_interface* ifp = nullptr;
    const ipv6_address own = inpcb6_local(b);
    ipv6_address source{};
    int error =
        ipv6_select_source_address(a, static_cast<ipv6_packet_options*>(b->ipv6_output_options), &own, &ifp, &source);
    if (error) return error;
    if (ambiguous && ifp) {
        if ((error = ipv6_set_address_scope(&a.address, ifp, nullptr))) return error;
    }
    inpcb6_set_foreign(b, a.address);
    // The local address becomes the selected source; the current local address was passed to the
    // selection.
    inpcb6_set_local(b, source);
    socket_connected(so);
    return 0;
}

int request_shutdown(socket* so) {
    if (!block_of(so)) return STACK_EINVAL;
    socket_cannot_send_more(so);
    return 0;
}

int request_send(socket* so, int, mbuf* m, socket_address* address, mbuf* control, call_context*) {
    // Both chains are owned so early returns free them. Unlike raw IPv4, control data goes on to
    // raw6_output.
    mbuf_chain data(m), control_data(control);
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    socket_address_ipv6 to{};
    if (so->state & SS_ISCONNECTED) {
        if (address) return STACK_EISCONN;
        stack_lock_guard g(&b->lock);
        to = make_socket_address_ipv6(inpcb6_foreign(b));
    } else {
        if (!address) return STACK_ENOTCONN;
        if (socket_address_length(address) != 28) return STACK_EINVAL;
        to = *as_ipv6(address);
        // Family 0 is taken as IPv6.
        if (to.family == 0) to.family = AF_INET6_FAMILY;
        if (to.family != AF_INET6_FAMILY) return STACK_EAFNOSUPPORT;
    }
    return raw6_output(data.release(), so, as_socket_address(&to), control_data.release());
}

int request_sockaddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb6_local_address(b, address) : STACK_EINVAL;
}

int request_peeraddr(socket* so, socket_address** address) {
    inpcb* b = block_of(so);
    return b ? inpcb6_peer_address(b, address) : STACK_EINVAL;
}

}  // namespace

// The packet is taken over at once (*mp is cleared), and every path returns ipv6_nh::done. from is
// built once for all deliveries; when the scope cannot be recovered, the zone is cleared from the
// address. length is the part after offset, which the checksum covers.
int raw6_input(mbuf** mp, int* offp, int next_header) {
    mbuf_chain m(*mp);
    *mp = nullptr;
    const int offset = *offp;
    count(rawstat.received);
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    const ipv6_address source = ip->source;
    const ipv6_address destination = ip->destination;
    // A link-local source leaves the stack with its zone in the scope id.
    socket_address_ipv6 from = make_socket_address_ipv6(source);
    if (ipv6_recover_scope(&from) != 0) ipv6_clear_scope(&from.address);
    const int length = mbuf_packet_header(m.get()).total_length - offset;
    {
        stack_lock_guard list(&raw_control_blocks.lock);
        inpcb* last = nullptr;
        for (inpcb* b = raw_control_blocks.all; b; b = b->list_next) {
            if (!b->so || !(b->version_flags & INP_IPV6) || (b->protocol != 0 && b->protocol != next_header)) continue;
            const ipv6_address local = inpcb6_local(b);
            const ipv6_address foreign = inpcb6_foreign(b);
            if (!ipv6_is_unspecified(local) && !(local == destination)) continue;
            if (!ipv6_is_unspecified(foreign) && !(foreign == source)) continue;
            // The checksum is computed again for each block that asks for it; a bad one counts and
            // skips only that block. ICMPv6 blocks start with offset -1, so they are checked here
            // only once an option has set an offset.
            if (b->ipv6_checksum_offset != -1 && ipv6_upper_checksum(m.get(), next_header, offset, length) != 0) {
                count(rawstat.bad_checksum);
                continue;
            }
            // As in raw IPv4 input, earlier matches get copies and the last match gets the
            // original.
            if (last) {
                if (mbuf* copy = mbuf_copy(m.get(), 0, MBUF_COPY_ALL, 0)) {
                    stack_lock_guard g(&last->lock);
                    deliver(last, copy, offset, from);
                }
            }
            last = b;
        }
        if (last) {
            stack_lock_guard g(&last->lock);
            deliver(last, m.release(), offset, from);
            return ipv6_nh::done;
        }
    }
    // No block took the packet, so it comes back out of the delivered count. Every case except
    // no-next-header is answered with an ICMPv6 error carrying the naming field's offset.
    count(rawstat.no_socket);
    if (m->flags & IPV6_MBUF_MULTICAST) count(rawstat.no_socket_multicast);
    count6(ip6stat.delivered, static_cast<uint64_t>(-1));
    if (next_header == ipv6_nh::none) return ipv6_nh::done;
    const int naming = naming_field_offset(m.get(), offset);
    icmpv6_error(m.release(), icmpv6_type::parameter_problem, icmpv6_parameter::next_header,
                 static_cast<uint32_t>(naming));
    return ipv6_nh::done;
}

// The block lock is held from here through ipv6_output. Per-send control options are parsed on top
// of the sticky ones and replace them for this packet only; the control chain is freed right after
// parsing.
int raw6_output(mbuf* chain, socket* so, socket_address* address, mbuf* control_data) {
    mbuf_chain m(chain), control(control_data);
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    socket_address_ipv6 to = *as_ipv6(address);
    stack_lock_guard g(&b->lock);
    auto* sticky = static_cast<ipv6_packet_options*>(b->ipv6_output_options);
    ipv6_packet_options per_send;
    ipv6_packet_options* options = sticky;
    if (control) {
        const int error = ipv6_packet_options_from_control(control.get(), &per_send, sticky, false, b->protocol);
        control.reset();
        if (error) return error;
        options = &per_send;
    }
    bool ambiguous = false;
    // A connected socket's destination comes from the block, so the scope is embedded only for a
    // named address.
    if (!(so->state & SS_ISCONNECTED)) {
        ambiguous = to.scope_id == 0;
        if (int error = ipv6_embed_scope(&to, false)) return error;
    }
    const int payload = mbuf_packet_header(m.get()).total_length;
    int type = 0, code = 0;
    if (is_icmpv6(b)) {
        // Type and code, for the counters. A message shorter than the
        // 8-byte header is no reason for a buffer shortage: the checksum
        // check below refuses what is too short for its field.
        const int need = std::min(8, payload);
        // Example: a 1-byte message pulls up 1 byte and leaves type and code at 0, and the
        // checksum check then refuses it because 1 < 2 + 2.
        if (m->length < need && !(m = mbuf_chain(mbuf_pull_up(m.release(), need)))) return STACK_ENOBUFS;
        if (payload >= 2) {
            type = m->data[0];
            code = m->data[1];
        }
    }
    mbuf* p = mbuf_prepend_room(m.release(), IPV6_HEADER_LENGTH, 0);
    if (!p) return STACK_ENOBUFS;
    m.reset(p);
    net_interface* ifp = nullptr;
    const ipv6_address own = inpcb6_local(b);
    ipv6_address source{};
    if (int error = ipv6_select_source_address(to, options, &own, &ifp, &source)) return error;
    if (ambiguous && ifp) {
        if (int error = ipv6_set_address_scope(&to.address, ifp, nullptr)) return error;
    }
    auto* ip = reinterpret_cast<ipv6_header*>(m->data);
    std::memset(ip, 0, sizeof *ip);
    // The version bits are forced; the rest of the first word comes from the block's flow info.
    ip->set_flow((be32_to_host(b->flow_info) & ~IPV6_VERSION_MASK) | IPV6_VERSION_WORD);
    ip->next_header = b->protocol;
    // A negative hop limit, as attach leaves it, means the default.
    ip->hop_limit = static_cast<uint8_t>(b->ipv6_hop_limit >= 0 ? b->ipv6_hop_limit : ipv6_default_hop_limit);
    ip->source = source;
    ip->destination = to.address;
    const int checksum_at = is_icmpv6(b) ? icmpv6_checksum_offset : b->ipv6_checksum_offset;
    if (checksum_at != -1) {
        // The whole field must lie inside the payload.
        if (payload < checksum_at + 2) return STACK_EINVAL;
        const uint8_t zero[2] = {0, 0};
        // The field is zeroed before summing so its old contents do not enter the checksum.
        mbuf_write_bytes(m.get(), IPV6_HEADER_LENGTH + checksum_at, zero, 2);
        const uint16_t sum = ipv6_upper_checksum(m.get(), b->protocol, IPV6_HEADER_LENGTH, payload);
        mbuf_write_bytes(m.get(), IPV6_HEADER_LENGTH + checksum_at, &sum, 2);
    }
    net_interface* out = nullptr;
    const int error = ipv6_output(m.release(), options, nullptr, 0, b->ipv6_multicast_options, &out, b);
    // Counters are bumped whether or not ipv6_output failed. The per-interface count needs the
    // interface that output reports.
    if (is_icmpv6(b)) {
        count6(icmp6stat.sent[type]);
        if (out) icmpv6_count_sent(out, type, code);
    } else {
        count(rawstat.sent);
    }
    return error;
}

// Ignores commands outside 0–21, and those that are not redirects (14–17), not 6 and not mapped to
// an error by ipv6_control_error. Every matching raw block is notified with error 0, and the
// callback returns each block unchanged.
void raw6_control_input(int command, socket_address* address, void* extra) {
    if (socket_address_length(address) != 28 || socket_address_family(address) != AF_INET6_FAMILY || command < 0 ||
        command >= 22)
        return;
    const bool redirect = command >= 14 && command <= 17;
    if (!redirect && command != 6 && ipv6_control_error(command) == 0) return;
    const auto* p = static_cast<const ipv6_control_parameters*>(extra);
    // Only path-MTU reports reach raw sockets (those that asked for them):
    // no error is stored on them.
    inpcb6_notify_all(&raw_control_blocks, as_ipv6(address), 0, p ? p->source : nullptr, 0, command,
                      p ? &p->argument : nullptr, [](inpcb* b, int) { return b; });
}

// Handles only the filter option, for reading or setting; any other direction is a silent 0.
int icmpv6_socket_options(socket* so, socket_option_request* request) {
    if (request->level != IPPROTO_ICMPV6_LEVEL) return STACK_EINVAL;
    if (request->direction != 0 && request->direction != 1) return 0;
    if (request->name != icmpv6_filter_option) return STACK_ENOPROTOOPT;
    inpcb* b = block_of(so);
    if (!b) return STACK_EINVAL;
    if (request->direction == 1) {
        // Setting needs exactly the filter's size. The bytes are copied in before the lock is
        // taken and stored in one assignment.
        if (request->size != icmpv6_filter_size) return STACK_EMSGSIZE;
        icmpv6_filter value;
        if (int error = socket_option_copy_in(request, value.bits, icmpv6_filter_size, icmpv6_filter_size))
            return error;
        stack_lock_guard g(&b->lock);
        auto* filter = static_cast<icmpv6_filter*>(b->icmpv6_filter);
        if (!filter) return STACK_EINVAL;
        *filter = value;
        return 0;
    }
    stack_lock_guard g(&b->lock);
    auto* filter = static_cast<icmpv6_filter*>(b->icmpv6_filter);
    if (!filter) return STACK_EINVAL;
    if (!request->value) return STACK_EFAULT;
    // Reading copies at most the filter's size, with the request size clamped below at 0: a size
    // of -5 copies nothing and reports 0.
    const int n = request->size < icmpv6_filter_size ? (request->size < 0 ? 0 : request->size) : icmpv6_filter_size;
    std::memcpy(request->value, filter->bits, static_cast<size_t>(n));
    request->size = n;
    return 0;
}

// ICMPv6-level requests go to the filter handler, and IPv6-level ones to the checksum handler or
// the generic one; other levels get EINVAL.
int raw6_socket_options(socket* so, socket_option_request* request) {
    if (request->level == IPPROTO_ICMPV6_LEVEL) return icmpv6_socket_options(so, request);
    if (request->level != IPPROTO_IPV6_LEVEL) return STACK_EINVAL;
    if (request->direction != 0 && request->direction != 1) return 0;
    if (request->name == IPV6_CHECKSUM_OPT) return ipv6_raw_checksum_option(so, request);
    return ipv6_socket_options(so, request);
}

// Used by the ICMPv6 entry. Unlike the raw IPv4 table, it leaves the label slot empty.
user_request_table raw6_user_requests = {
    .abort = request_abort,
    .attach = request_attach,
    .bind = request_bind,
    .connect = request_connect,
    .control = ipv6_control_request,
    .detach = request_detach,
    .disconnect = request_disconnect,
    .peeraddr = request_peeraddr,
    .send = request_send,
    .shutdown = request_shutdown,
    .sockaddr = request_sockaddr,
};

}  // namespace Kstn::System::Net
