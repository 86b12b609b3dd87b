// IPv6 control blocks.
#include "lib/stack/inet6/inpcb6.h"

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/socket/socket_address.h"

namespace Kstn::System::Net {

namespace {

// A block is treated as IPv6 only when its INP_IPV6 version flag is set; blocks that carry only
// IPv4 traffic are skipped by every IPv6 lookup below.
bool is_ipv6_block(const inpcb* b) { return (b->version_flags & INP_IPV6) != 0; }

// A block counts as connected when its stored foreign address is not all zero.
bool has_foreign(const inpcb* b) { return !ipv6_is_unspecified(inpcb6_foreign(b)); }

// The connection hash is keyed on the value ipv6_mapped_ipv4 takes from the foreign address; the
// exact search in inpcb6_lookup_hash picks its bucket with it.
uint32_t last_word(const ipv6_address& a) { return ipv6_mapped_ipv4(a); }

ipv6_packet_options* sticky_of(inpcb* b) { return static_cast<ipv6_packet_options*>(b->ipv6_output_options); }

// A block in time-wait answers with the options kept in timewait_socket_options; any other block
// reads them from its socket.
int socket_options_of(const inpcb* b) {
    return b->version_flags & INP_TIMEWAIT ? b->timewait_socket_options : inpcb_socket_options(b->so);
}

// A socket address leaves the stack with its zone in the scope id, never
// in the address bytes.
int copy_address(socket_address_ipv6 a, socket_address** out) {
    // When the zone cannot be moved into the scope id, the zone bytes are zeroed instead, so the
    // copy goes out with no scope id rather than with a zone inside the address.
    if (ipv6_recover_scope(&a) != 0) ipv6_clear_scope(&a.address);
    *out = socket_address_copy(&a, sizeof a);
    // socket_address_copy gives null without memory, which becomes ENOBUFS; *out is then null.
    return *out ? 0 : STACK_ENOBUFS;
}

// The address and port under the list lock and the block's, in that order:
// a connection a SYN-cache entry completes is visible to accept before its
// input is done with it (it holds both locks until then), and only then
// are its family and addresses final. mapped: a block of IPv4 traffic
// gives its address IPv4-mapped.
int address_query(inpcb* block, socket_address** out, bool peer, bool mapped) {
    // A null block is refused before any lock is taken.
    if (!block) return STACK_EINVAL;
    socket_address_ipv6 a;
    {
        stack_lock_guard l(&block->list->lock);
        stack_lock_guard g(&block->lock);
        const uint16_t port = peer ? block->connection.foreign_port : block->connection.local_port;
        if (mapped && (block->version_flags & INP_IPV4) && !(block->version_flags & INP_IPV6))
            a = socket_address_ipv6_new(port, ipv6_v4_mapped(peer ? block->foreign_ipv4() : block->local_ipv4()));
        else
            a = socket_address_ipv6_new(port, peer ? inpcb6_foreign(block) : inpcb6_local(block));
    }
    // The copy is allocated after both locks are released, from the values captured under them.
    return copy_address(a, out);
}

}  // namespace

// Any command not listed, negative ones included, gives 0, and inpcb6_notify_all notifies no block
// for a zero error.
int ipv6_control_error(int command) {
    switch (command) {
    case 5: case 12: return STACK_EMSGSIZE;
    case 6: return STACK_EHOSTDOWN;
    case 7: case 8: case 9: case 13: return STACK_EHOSTUNREACH;
    case 10: case 11: return STACK_ECONNREFUSED;
    case 20: return STACK_ENOPROTOOPT;
    default: return 0;
    }
}

// Takes the port first and hands the arguments to make_socket_address_ipv6 in its own order.
socket_address_ipv6 socket_address_ipv6_new(uint16_t port, const ipv6_address& address) {
    return make_socket_address_ipv6(address, port);
}

int inpcb6_local_address(inpcb* block, socket_address** out) { return address_query(block, out, false, false); }
int inpcb6_peer_address(inpcb* block, socket_address** out) { return address_query(block, out, true, false); }
int inpcb6_mapped_local_address(inpcb* block, socket_address** out) { return address_query(block, out, false, true); }
int inpcb6_mapped_peer_address(inpcb* block, socket_address** out) { return address_query(block, out, true, true); }

// Without wildcard, only the bucket of the unconnected key (0, lport, 0) is searched, for an
// unconnected IPv6 block whose local address equals the given one byte for byte (:: matches only
// ::).
inpcb* inpcb6_lookup_local(inpcb_list* list, const ipv6_address& local, uint16_t lport, bool wildcard) {
    if (!wildcard) {
        for (inpcb* b = list->hash[inpcb_connection_bucket(list, 0, lport, 0)]; b; b = b->hash_next)
            if (is_ipv6_block(b) && !has_foreign(b) && inpcb6_local(b) == local && b->connection.local_port == lport)
                return b;
        return nullptr;
    }
    // With wildcard, every block on the port is scored: one point when the block is connected, one
    // when exactly one of the two local addresses is unspecified. A score of 0 returns at once;
    // otherwise the lowest score wins and ties keep the first block met. Example: looking up
    // 2001:db8::1 finds an unconnected block on :: (score 1) and a connected one on 2001:db8::1
    // (score 1); the first in the chain is returned.
    inpcb_port* port = inpcb_find_port(list, lport);
    if (!port) return nullptr;
    bool given_unspecified = ipv6_is_unspecified(local);
    inpcb* best = nullptr;
    // 3 is above the largest possible score of 2, so the first candidate always becomes best.
    int best_wildcards = 3;
    for (inpcb* b = port->blocks; b; b = b->port_next) {
        if (!is_ipv6_block(b)) continue;
        int wildcards = has_foreign(b) ? 1 : 0;
        ipv6_address bl = inpcb6_local(b);
        bool block_unspecified = ipv6_is_unspecified(bl);
        // Two specific addresses that differ never match.
        if (!block_unspecified && !given_unspecified && !(bl == local)) continue;
        if (block_unspecified != given_unspecified) ++wildcards;
        if (wildcards == 0) return b;
        if (wildcards < best_wildcards) {
            best = b;
            best_wildcards = wildcards;
        }
    }
    return best;
}

inpcb* inpcb6_lookup_hash(inpcb_list* list, const ipv6_address& foreign, uint16_t fport, const ipv6_address& local,
                          uint16_t lport, bool wildcard) {
    // First pass: an exact match on both addresses and both ports in the connection's bucket.
    for (inpcb* b = list->hash[inpcb_connection_bucket(list, last_word(foreign), lport, fport)]; b; b = b->hash_next)
        if (is_ipv6_block(b) && inpcb6_foreign(b) == foreign && inpcb6_local(b) == local &&
            b->connection.foreign_port == fport && b->connection.local_port == lport)
            return b;
    if (!wildcard) return nullptr;
    inpcb* any = nullptr;
    // Second pass: unconnected listeners on the local port. An exact local address returns at
    // once; otherwise the last block bound to :: in the chain is returned.
    for (inpcb* b = list->hash[inpcb_connection_bucket(list, 0, lport, 0)]; b; b = b->hash_next) {
        if (!is_ipv6_block(b) || has_foreign(b) || b->connection.local_port != lport) continue;
        ipv6_address bl = inpcb6_local(b);
        if (bl == local) return b;
        if (ipv6_is_unspecified(bl)) any = b;
    }
    return any;
}

// Stores the bound address and port and hashes the block; on failure both
// are cleared again and 35 (EAGAIN) returned.
static int hash_bound(inpcb* block, const ipv6_address& local, uint16_t lport) {
    inpcb6_set_local(block, local);
    block->connection.local_port = lport;
    if (inpcb_hash_insert(block) == 0) return 0;
    block->connection.local_port = 0;
    // Both fields are cleared because inpcb6_bind refuses a block that has a port or a local
    // address, so clearing them lets bind be tried again.
    inpcb6_set_local(block, ipv6_address{});
    return STACK_EAGAIN;
}

int inpcb6_set_port(const ipv6_address& local, inpcb* block) {
    inpcb_list* list = block->list;
    block->flags |= INP_ANONPORT;
    // Without SO_REUSEADDR or SO_REUSEPORT, any wildcard match makes a port count as taken; with
    // either option set, only an exact local match does.
    bool wildcard = !(inpcb_socket_options(block->so) & (SO_REUSEADDR_STACK | SO_REUSEPORT_STACK));
    uint16_t lport = 0;
    if (!inpcb_pick_port(block, true, &lport,
                         [&](uint16_t port) { return inpcb6_lookup_local(list, local, port, wildcard) != nullptr; })) {
        // The address that inpcb6_bind stored before calling here is taken back, so a failed
        // automatic port leaves the block unbound.
        inpcb6_set_local(block, ipv6_address{});
        return STACK_EAGAIN;
    }
    return hash_bound(block, local, lport);
}

int inpcb6_bind(inpcb* block, const socket_address_ipv6* address) {
    inpcb_list* list = block->list;
    // With no IPv6 address configured at all, even a bind to :: fails.
    if (!ipv6_any_address()) return STACK_EADDRNOTAVAIL;
    // A block that already has a port or a local address cannot be bound again.
    if (block->connection.local_port != 0 || !ipv6_is_unspecified(inpcb6_local(block))) return STACK_EINVAL;
    int options = inpcb_socket_options(block->so);
    bool wildcard = !(options & (SO_REUSEADDR_STACK | SO_REUSEPORT_STACK));
    // reuse is the set of option bits that the other block must have for the port to be shared; by
    // default it is only SO_REUSEPORT.
    int reuse = options & SO_REUSEPORT_STACK;
    ipv6_address local{};
    uint16_t lport = 0;
    if (address) {
        if (address->length != 28) return STACK_EINVAL;
        if (address->family != AF_INET6_FAMILY) return STACK_EAFNOSUPPORT;
        local = address->address;
        lport = address->port;
        // On a multicast address, SO_REUSEADDR alone allows sharing with holders of either reuse
        // option.
        if (ipv6_is_multicast(local)) {
            if (options & SO_REUSEADDR_STACK) reuse = SO_REUSEADDR_STACK | SO_REUSEPORT_STACK;
        } else if (!ipv6_is_unspecified(local)) {
            // A specific unicast address must be configured here and must not be anycast, not
            // ready or detached.
            ipv6_interface_address* r = ipv6_address_lookup(local);
            test_hook_reached(test_hook_point::ipv6_bind_address_flags);
            if (!r ||
                (interface_address_read(r->address_flags) & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED)))
                return STACK_EADDRNOTAVAIL;
        }
    }
    bool v6only = (block->flags & INP_IPV6ONLY) != 0;
    bool unspecified = ipv6_is_unspecified(local);
    bool stream = inpcb_socket_type(block->so) == 1;
    // Conflicts are checked only for an explicit port; port 0 is left to inpcb6_set_port.
    if (lport != 0) {
        if (!ipv6_is_multicast(local)) {
            // This first check ignores our own reuse options. A wildcard match blocks the bind
            // unless it is in time-wait, or it is connected and this is a stream socket, or both
            // sides are on :: and the other block has SO_REUSEPORT.
            inpcb* t = inpcb6_lookup_local(list, local, lport, true);
            if (t && !(t->version_flags & INP_TIMEWAIT) && !(stream && has_foreign(t)) &&
                !(unspecified && ipv6_is_unspecified(inpcb6_local(t)) &&
                  (inpcb_socket_options(t->so) & SO_REUSEPORT_STACK)))
                return STACK_EADDRINUSE;
            // A dual-stack bind to :: also claims the IPv4 port, so IPv4 blocks on that port are
            // checked too.
            if (!v6only && unspecified) {
                inpcb* t4 = inpcb_lookup_local(list, 0, lport, true);
                if (t4 && t4 != block && !(t4->version_flags & INP_TIMEWAIT) && !(stream && t4->foreign_ipv4() != 0))
                    return STACK_EADDRINUSE;
            }
        }
        // This second check looks for a block whose options lack the reuse bits this bind needs; a
        // block in time-wait answers with its saved options.
        inpcb* t = inpcb6_lookup_local(list, local, lport, wildcard);
        if (t && !(socket_options_of(t) & reuse)) return STACK_EADDRINUSE;
        if (!v6only && unspecified) {
            inpcb* t4 = inpcb_lookup_local(list, 0, lport, wildcard);
            if (t4 && t4 != block && !(socket_options_of(t4) & reuse)) {
                // An IPv4 holder is tolerated only when its IPv4 address is unspecified and its
                // INP_IPV6PROTO flag differs from this block's.
                bool same_domain = (t4->version_flags & INP_IPV6PROTO) == (block->version_flags & INP_IPV6PROTO);
                if (t4->local_ipv4() != 0 || same_domain) return STACK_EADDRINUSE;
            }
        }
    }
    inpcb6_set_local(block, local);
    if (lport == 0) return inpcb6_set_port(local, block);
    return hash_bound(block, local, lport);
}

int inpcb6_connect_setup(inpcb* block, const socket_address_ipv6* destination, ipv6_address* local) {
    if (destination->length != 28) return STACK_EINVAL;
    if (destination->family != AF_INET6_FAMILY) return STACK_EAFNOSUPPORT;
    if (destination->port == 0) return STACK_EADDRNOTAVAIL;
    socket_address_ipv6 to = *destination;
    // With any address configured, a destination of :: is sent to ::1 instead.
    if (ipv6_any_address() && ipv6_is_unspecified(to.address)) to.address.bytes[15] = 1;  // ::1
    ipv6_address own = inpcb6_local(block);
    int error = ipv6_select_source_address(to, sticky_of(block), &own, nullptr, local);
    return error ? error : 0;
}

int inpcb6_connect(inpcb* block, const socket_address_ipv6* destination) {
    ipv6_address chosen{};
    if (int error = inpcb6_connect_setup(block, destination, &chosen)) return error;
    ipv6_address foreign = destination->address;
    if (ipv6_any_address() && ipv6_is_unspecified(foreign)) foreign.bytes[15] = 1;
    ipv6_address own = inpcb6_local(block);
    // The duplicate check uses the bound address if there is one, else the source that was just
    // chosen.
    const ipv6_address& local = ipv6_is_unspecified(own) ? chosen : own;
    if (inpcb6_lookup_hash(block->list, foreign, destination->port, local, block->connection.local_port, false))
        return STACK_EADDRINUSE;
    // An unbound block first gets a port (bind with a null address picks one and hashes it) and
    // then the chosen source as its local address.
    if (ipv6_is_unspecified(own)) {
        if (block->connection.local_port == 0) {
            if (int error = inpcb6_bind(block, nullptr)) return error;
        }
        inpcb6_set_local(block, chosen);
    }
    inpcb6_set_foreign(block, foreign);
    block->connection.foreign_port = destination->port;
    // The label bits are cleared and, with INP_AUTOFLOWLABEL, replaced by a new random label; the
    // other bits of flow_info survive. The field is stored big-endian, hence the conversions.
    uint32_t flow = be32_to_host(block->flow_info) & ~IPV6_FLOW_LABEL_MASK;
    if (block->flags & INP_AUTOFLOWLABEL) flow |= ipv6_random_flow_label();
    block->flow_info = host_to_be32(flow);
    // A block that is not yet hashed is inserted and the foreign side is undone if that fails; a
    // hashed block is moved to the bucket that its new foreign address and port select.
    if (!block->hashed) {
        if (inpcb_hash_insert(block) != 0) {
            inpcb6_set_foreign(block, ipv6_address{});
            block->connection.foreign_port = 0;
            return STACK_EAGAIN;
        }
    } else {
        inpcb_rehash(block);
    }
    return 0;
}

void inpcb6_free(inpcb* block) {
    // The options pointer is cleared after the options are freed, before inpcb_free releases the
    // block.
    if (block->ipv6_output_options) {
        ipv6_free_packet_options(sticky_of(block));
        block->ipv6_output_options = nullptr;
    }
    inpcb_free(block);
}

void inpcb6_notify_all(inpcb_list* list, const socket_address_ipv6* destination, uint16_t fport,
                       const socket_address_ipv6* source, uint16_t lport, int command, const uint32_t* argument,
                       inpcb6_notify_function notify) {
    // Commands outside 0..21, and a missing, non-IPv6 or unspecified destination, notify nothing.
    if (command < 0 || command > 21 || !destination || destination->family != AF_INET6_FAMILY ||
        ipv6_is_unspecified(destination->address))
        return;
    // Without a source, an all-zero source is used, and it matches any local address below.
    socket_address_ipv6 from = source ? *source : make_socket_address_ipv6(ipv6_address{});
    // For command 6 and commands 14 to 17, ports and source are dropped, so every block whose
    // foreign address is the destination is matched.
    if (command == 6 || (command >= 14 && command <= 17)) {
        fport = 0;
        lport = 0;
        from.address = ipv6_address{};
    }
    int error = ipv6_control_error(command);
    uint32_t flow_label = be32_to_host(from.flow_info) & IPV6_FLOW_LABEL_MASK;
    stack_lock_guard g(&list->lock);
    for (inpcb* b = list->all; b;) {
        // next is read before the block is handed to notify, so the walk reads nothing from the
        // block after the callback.
        inpcb* next = b->list_next;
        if (!is_ipv6_block(b) || (b->version_flags & INP_TIMEWAIT)) {
            b = next;
            continue;
        }
        stack_lock(&b->lock);
        // Zone-free copies of the block's addresses are compared against the destination and
        // source.
        ipv6_address foreign = ipv6_without_scope(inpcb6_foreign(b));
        ipv6_address local = ipv6_without_scope(inpcb6_local(b));
        // Command 5 queues a path-MTU report on blocks that asked for IN6P_MTU and are unconnected
        // or connected to the destination, whether or not they are notified below.
        if (command == 5 && (b->flags & IN6P_MTU) &&
            (ipv6_is_unspecified(foreign) || foreign == destination->address))
            ipv6_notify_path_mtu(b, destination, argument);
        // Without ports, a nonzero flow label in the source selects blocks with the same label
        // whose local address is the source.
        bool by_flow = fport == 0 && lport == 0 && flow_label != 0 &&
                       flow_label == (be32_to_host(b->flow_info) & IPV6_FLOW_LABEL_MASK) && b->so && local == from.address;
        bool by_address = foreign == destination->address && b->so && (lport == 0 || b->connection.local_port == lport) &&
                          (ipv6_is_unspecified(from.address) || local == from.address) &&
                          (fport == 0 || b->connection.foreign_port == fport);
        if ((by_flow || by_address) && error != 0) {
            // Only a non-null return from notify is followed by an unlock; after a null return the
            // walk does not touch the block again.
            if (notify(b, error)) stack_unlock(&b->lock);
        } else {
            stack_unlock(&b->lock);
        }
        b = next;
    }
}

}  // namespace Kstn::System::Net
