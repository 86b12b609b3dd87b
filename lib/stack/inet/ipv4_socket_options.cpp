/*
 * Reads and writes the level-0 IP socket options of a socket's inpcb, and builds the control
 * messages chained onto a received datagram. ipv4_socket_options sends gets to get_option and sets
 * to set_option. On/off options map to inpcb flag bits through flag_of, while TOS, TTL, minimum
 * TTL and port range have fields of their own. Values are copied in before any lock is taken, and
 * are then read or written under the block's lock. Setting IP options also takes the list lock
 * first. ipv4_save_control reads the flags set here to choose which messages to attach.
 */
#include "lib/stack/inet/ipv4_socket_options.h"

#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_buffer.h"

namespace Kstn::System::Net {

namespace {

// Largest byte length an IP_OPTIONS set accepts; a longer request fails with STACK_EMSGSIZE before
// any mbuf is taken.
constexpr int max_option_bytes = 232;

// The flag each on/off option sets. The all-ones broadcast request has a
// bit of its own, apart from the high port range.
uint32_t flag_of(int name) {
    // A 0 result means the name has no flag. That covers the field-backed options (TOS, TTL,
    // MINTTL, PORTRANGE) and IP_OPTIONS, which callers handle first. Get and set both treat any
    // remaining 0 as an unknown name.
    switch (name) {
    case IP_RECVOPTS_STACK: return INP_RECVOPTS;
    case IP_RECVRETOPTS_STACK: return INP_RECVRETOPTS;
    case IP_RECVDSTADDR_STACK: return INP_RECVDSTADDR;
    case IP_RECVIF_STACK: return INP_RECVIF;
    case IP_FAITH_STACK: return INP_FAITH;
    case IP_ONESBCAST_STACK: return INP_ONESBCAST;
    case IP_RECVTTL_STACK: return INP_RECVTTL;
    case IP_DONTFRAG_STACK: return INP_DONTFRAG;
    default: return 0;
    }
}

// Copies no more than the caller's buffer holds and reports the bytes written in request->size.
// For example, a 2-byte buffer for a 4-byte int gets 2 bytes and size 2. A negative requested size
// copies nothing and reports 0.
int copy_out(socket_option_request* request, const void* value, int size) {
    if (!request->value) return STACK_EFAULT;
    int n = request->size < size ? request->size : size;
    if (n < 0) n = 0;
    std::memcpy(request->value, value, static_cast<size_t>(n));
    request->size = n;
    return 0;
}

int get_option(inpcb* block, socket_option_request* request) {
    stack_lock_guard g(&block->lock);
    int value;
    switch (request->name) {
    case IP_OPTIONS_STACK:
    case IP_RETOPTS_STACK:
        // IP_OPTIONS and IP_RETOPTS both read the same stored options. When none are stored, the
        // get succeeds with zero length rather than failing.
        if (!block->ipv4_options) {
            request->size = 0;
            return 0;
        }
        return copy_out(request, block->ipv4_options->data, block->ipv4_options->length);
    case IP_TOS_STACK: value = block->tos; break;
    case IP_TTL_STACK: value = block->ttl; break;
    case IP_MINTTL_STACK: value = block->min_ttl; break;
    case IP_PORTRANGE_STACK:
        // Reads back as 1 for high, 2 for low and 0 for the default, the same values set_option
        // accepts. The high bit is tested first.
        value = (block->flags & INP_HIGHPORT) ? 1 : (block->flags & INP_LOWPORT) ? 2 : 0;
        break;
    default: {
        uint32_t flag = flag_of(request->name);
        if (!flag) return STACK_ENOPROTOOPT;
        value = (block->flags & flag) ? 1 : 0;
    }
    }
    return copy_out(request, &value, sizeof value);
}

int set_option(socket* so, inpcb* block, socket_option_request* request, inpcb_list* list) {
    if (request->name == IP_OPTIONS_STACK) {
        if (request->size < 0) return STACK_EINVAL;
        if (request->size > max_option_bytes) return STACK_EMSGSIZE;
        mbuf* m = mbuf_get(MT_DATA, 0);
        if (!m) return STACK_ENOBUFS;
        if (request->size > 0) {
            int error = socket_option_copy_in(request, m->data, request->size, request->size);
            if (error) {
                mbuf_free_chain(m);
                return error;
            }
        }
        m->length = request->size;
        // The list lock is taken before the block lock; a null list falls back to the block's own
        // list. Neither lock is held during the copy-in above.
        stack_lock_guard l(&(list ? list : block->list)->lock);
        stack_lock_guard g(&block->lock);
        // m is not freed here after this call, on success or on error.
        return ipv4_set_options(block, request->name, m);
    }
    uint32_t flag = flag_of(request->name);
    // IP_RETOPTS and IP_HDRINCL have neither a flag nor a field here, so setting them fails with
    // STACK_ENOPROTOOPT.
    bool known = flag || request->name == IP_TOS_STACK || request->name == IP_TTL_STACK ||
                 request->name == IP_MINTTL_STACK || request->name == IP_PORTRANGE_STACK;
    if (!known) return STACK_ENOPROTOOPT;
    int value = 0;
    int error = socket_option_copy_in(request, &value, sizeof value, sizeof value);
    if (error) return error;
    stack_lock_guard g(&block->lock);
    // The pcb was loaded without the lock. If the socket no longer points at this block once the
    // lock is held, the set fails with STACK_EINVAL.
    if (so->pcb.load() != block) return STACK_EINVAL;
    switch (request->name) {
    // TOS and TTL are truncated to 8 bits without a range check, so 300 stores 44.
    case IP_TOS_STACK: block->tos = static_cast<uint8_t>(value); return 0;
    case IP_TTL_STACK: block->ttl = static_cast<uint8_t>(value); return 0;
    case IP_MINTTL_STACK:
        if (value < 1 || value > 255) return STACK_EINVAL;
        block->min_ttl = static_cast<uint8_t>(value);
        return 0;
    case IP_PORTRANGE_STACK:
        if (value < 0 || value > 2) return STACK_EINVAL;
        // Both bits are cleared first so at most one is ever set; a value of 0 leaves both clear.
        block->flags &= ~uint32_t{INP_HIGHPORT | INP_LOWPORT};
        if (value == 1) block->flags |= INP_HIGHPORT;
        if (value == 2) block->flags |= INP_LOWPORT;
        return 0;
    default:
        // Any nonzero value turns the flag on.
        if (value) block->flags |= flag;
        else block->flags &= ~flag;
        return 0;
    }
}

}  // namespace

int ipv4_socket_options(socket* so, socket_option_request* request, inpcb_list* list) {
    auto* block = static_cast<inpcb*>(so->pcb.load());
    // Only level 0 is handled. Direction 0 is a get; any other direction is a set.
    if (request->level != 0 || !block) return STACK_EINVAL;
    if (request->direction == 0) return get_option(block, request);
    return set_option(so, block, request, list);
}

void ipv4_save_control(inpcb* block, mbuf** slot, const ipv4_header* ip, mbuf* chain) {
    // Each built message is linked at *slot, and slot then moves to that message's next field. A
    // null message is skipped and slot stays where it was.
    auto append = [&slot](mbuf* m) {
        if (!m) return;
        *slot = m;
        slot = &m->next;
    };
    // The timestamp message comes first. It is built from the socket's options, or from 0 when the
    // block has no socket.
    append(control_message_time_stamp(block->so ? block->so->options.load() : 0));
    if (block->flags & INP_RECVDSTADDR) append(control_message_create(&ip->destination, 4, 7, 0));
    if (block->flags & INP_RECVTTL) append(control_message_create(&ip->ttl, 1, 65, 0));
    if (block->flags & INP_RECVIF) {
        // The receiving interface's link-level address when it is shorter
        // than 87 bytes; otherwise an empty one.
        uint8_t link[86];
        net_interface* ifp = mbuf_packet_header(chain).receiving_interface;
        // When there is no receiving interface or nothing is copied, the empty link address below
        // is sent instead.
        int size = ifp ? interface_copy_link_address(ifp, link, sizeof link) : 0;
        if (size == 0) {
            // An 8-byte link address carrying only length and family, with no name or address
            // bytes.
            socket_address_link empty{};
            empty.length = 8;
            empty.family = AF_LINK_STACK;
            size = empty.length;
            std::memcpy(link, &empty, static_cast<size_t>(size));
        }
        append(control_message_create(link, size, 20, 0));
    }
}

}  // namespace Kstn::System::Net
