// UDP input of both families, delivery to sockets, and the error reports
// ICMP and ICMPv6 hand over. Every datagram that fails a check is counted
// and freed; a unicast datagram for a port nobody holds is answered with a
// port unreachable (rate-limited), a broadcast or multicast one is not.
#include <cstring>
#include <mutex>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/udp/udp_limits.h"
#include "lib/stack/udp/udp_protocol.h"
#include "lib/stack/udp/udp_wire.h"

namespace Kstn::System::Net {

// Counters that every drop and delivery path in this file increments.
udp_statistics udpstat;
// Holds every UDP block of both families. Its lock covers the list walks and hash lookups, and
// each block's own lock is taken inside it for delivery.
inpcb_list udp_control_blocks{};

namespace {

// Rate state shared by all IPv4 port-unreachable replies, checked against icmp_reply_rate_limit
// before each one.
response_rate_limit unreachable_limit{"icmp unreach response", {0}, {0}};

// Receive flags of an IPv6 socket that IPv4 datagrams cannot answer.
constexpr uint32_t ipv6_only_receive_flags = 0xdc0000;

// Control data is built when the block asks for control options or its socket has the timestamp or
// bintime option.
bool wants_control(const inpcb* b) {
    return (b->flags & IN6P_CONTROL_OPTIONS) ||
           (b->so->options.load() & (socket_option::timestamp | socket_option::bintime));
}

// In deliver_to_all a block with either reuse option lets the walk continue to further matching
// blocks.
bool reuses(const inpcb* b) { return (inpcb_socket_options(b->so) & (SO_REUSEPORT_STACK | SO_REUSEADDR_STACK)) != 0; }

// Queues one datagram (headers already trimmed) with its source and
// control data on the block's socket. Block lock held.
void append(inpcb* b, const socket_address* from, mbuf* data, mbuf* control) {
    // On a failed append both chains are freed, the drop counts as full_socket, and no wakeup
    // happens. On success the receive mutex is handed to socket_read_wakeup_locked still held.
    socket* so = b->so;
    stack_lock(&so->receive.mutex);
    if (!socket_buffer_append_address_locked(&so->receive, from, data, control)) {
        stack_unlock(&so->receive.mutex);
        mbuf_free_chain(data);
        mbuf_free_chain(control);
        count(udpstat.full_socket);
        return;
    }
    socket_read_wakeup_locked(so);
}

// An IPv4 datagram for one socket of either family. Block lock held.
void deliver_ipv4(inpcb* b, const ip_delivery& d, mbuf* m, uint16_t source_port) {
    mbuf* control = nullptr;
    // An IPv6 socket can receive this datagram, so its control data uses the IPv6 path with the
    // IPv4-incompatible flags masked, and its source address is the v4-mapped form.
    const bool ipv6_socket = (b->version_flags & INP_IPV6PROTO) != 0;
    if (wants_control(b)) {
        if (ipv6_socket) {
            ipv6_save_control(b, m, &control, ipv6_only_receive_flags);
        } else {
            ipv4_header ip;
            // The header is copied out with memcpy because m->data need not be aligned for
            // ipv4_header.
            std::memcpy(&ip, m->data, sizeof ip);
            ipv4_save_control(b, &control, &ip, m);
        }
    }
    // Control data is saved first because it reads the IP header, which this trim removes along
    // with the UDP header.
    mbuf_trim(m, d.header_length + udp_header_size);
    if (ipv6_socket) {
        socket_address_ipv6 from = make_socket_address_ipv6(ipv6_v4_mapped(d.source.ipv4()), source_port);
        append(b, as_socket_address(&from), m, control);
    } else {
        socket_address_ipv4 from = make_socket_address_ipv4(d.source.ipv4(), source_port);
        append(b, as_socket_address(&from), m, control);
    }
}

// An IPv6 datagram for one socket. Block lock held.
void deliver_ipv6(inpcb* b, mbuf* m, int offset, uint16_t source_port) {
    mbuf* control = nullptr;
    if (wants_control(b)) ipv6_save_control(b, m, &control);
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    // A link-local source leaves the stack with its zone in the scope id.
    socket_address_ipv6 from = make_socket_address_ipv6(ip->source, source_port);
    // When the zone cannot be recovered into the scope id, any scope embedded in the address is
    // cleared instead.
    if (ipv6_recover_scope(&from) != 0) ipv6_clear_scope(&from.address);
    // The source was already copied into from, so trimming the headers afterwards loses nothing.
    mbuf_trim(m, offset + udp_header_size);
    append(b, as_socket_address(&from), m, control);
}

// Every block that matches gets the datagram (a copy, except the last);
// the walk stops after a socket that does not share its port. False when
// no block matched (the chain is then still the caller's). List lock held.
template <class Matches, class Deliver>
bool deliver_to_all(mbuf* m, Matches matches, Deliver deliver) {
    // Delivery runs one match behind: each new match gives a copy to the previous one, and the
    // last match gets the original chain, so n matches cost n minus 1 copies. A failed copy
    // silently skips that block. With A (reuse), B (no reuse) and C all matching, A gets a copy, B
    // the original, and C nothing.
    inpcb* last = nullptr;
    for (inpcb* b = udp_control_blocks.all; b; b = b->list_next) {
        // Blocks without a socket are passed over.
        if (!b->so || !matches(b)) continue;
        if (last) {
            if (mbuf* copy = mbuf_copy(m, 0, MBUF_COPY_ALL, 0)) {
                stack_lock_guard g(&last->lock);
                deliver(last, copy);
            }
        }
        last = b;
        if (!reuses(b)) break;
    }
    // No match: the chain was never touched, so the caller still owns it and frees it.
    if (!last) return false;
    stack_lock_guard g(&last->lock);
    deliver(last, m);
    return true;
}

}  // namespace

// Adds the pseudo-header sum to the uncomplemented data sum over the UDP header and payload, then
// folds and complements. Over a received datagram whose stored checksum is right, the result is 0.
uint16_t udp_ipv4_checksum(const mbuf* chain, int offset, int length, uint32_t source, uint32_t destination) {
    uint64_t sum = internet_checksum_pseudo_header(source, destination,
                                                   host_to_be32(static_cast<uint32_t>(length + IPPROTO_UDP_STACK)));
    sum += static_cast<uint16_t>(~internet_checksum_mbuf(chain, offset + length, offset));
    return static_cast<uint16_t>(~checksum_fold16(sum));
}

void udp_init() {
    static std::once_flag once;
    // call_once sets up the list only once, even when udp_init is called again or from several
    // threads.
    std::call_once(once, [] {
        inpcb_list_init(&udp_control_blocks, "udpcb", udp_control_block_capacity, udp_hash_buckets, true);
    });
}

void udp_input(mbuf* chain, const ip_delivery& d) {
    count(udpstat.received);
    const int hlen = d.header_length;
    // The pull-up makes the IP and UDP headers contiguous in the first mbuf so the memcpy below
    // can read them.
    if (chain->length < hlen + udp_header_size && !(chain = mbuf_pull_up(chain, hlen + udp_header_size))) {
        count(udpstat.header_too_short);
        return;
    }
    // m now owns the chain; each return before release() leaves it to m to free.
    mbuf_chain m(chain);
    udp_header uh;
    std::memcpy(&uh, m->data + hlen, sizeof uh);
    // Destination port 0 is dropped without a counter.
    if (uh.destination_port == 0) return;
    const int length = uh.datagram_length();
    // A UDP length above the IP payload or below the UDP header is bad. A shorter length passes
    // mbuf_trim the negative difference to cut the surplus; UDP length 60 in a 100-byte payload
    // gives -40.
    if (length != d.payload_length) {
        if (length > d.payload_length || length < udp_header_size) {
            count(udpstat.bad_length);
            return;
        }
        mbuf_trim(m.get(), length - d.payload_length);
    }
    const uint32_t source = d.source.ipv4();
    const uint32_t destination = d.destination.ipv4();
    // A checksum of 0 means the sender computed none (RFC 768); any other
    // value is checked, so that corrupted data never reaches a socket.
    if (uh.has_checksum()) {
        if (udp_ipv4_checksum(m.get(), hlen, length, source, destination) != 0) {
            count(udpstat.bad_checksum);
            return;
        }
    } else {
        count(udpstat.no_checksum);
    }
    const uint16_t sport = uh.source_port;
    const uint16_t dport = uh.destination_port;
    net_interface* ifp = mbuf_packet_header(m.get()).receiving_interface;

    // The list lock is held through matching and delivery and is released before any ICMP reply.
    stack_unique_lock list_guard(&udp_control_blocks.lock);
    // For multicast or broadcast, each IPv4 block on the port matches if its local address is a
    // wildcard or the destination, and its foreign side is a wildcard or the exact sender.
    if (ipv4_is_multicast(destination) || ipv4_is_broadcast(destination, ifp)) {
        auto matches = [&](const inpcb* b) {
            return (b->version_flags & INP_IPV4) && b->connection.local_port == dport &&
                   (b->local_ipv4() == 0 || b->local_ipv4() == destination) &&
                   (b->foreign_ipv4() == 0 || (b->foreign_ipv4() == source && b->connection.foreign_port == sport));
        };
        if (!deliver_to_all(m.get(), matches, [&](inpcb* b, mbuf* p) { deliver_ipv4(b, d, p, sport); })) {
            count(udpstat.no_port_broadcast);
            return;
        }
        // Delivery took the chain, so m must not free it.
        m.release();
        return;
    }
    // Unicast goes to one block through the hash, with wildcard matches allowed.
    inpcb* b = inpcb_lookup_hash(&udp_control_blocks, source, sport, destination, dport, true, ifp);
    if (!b || !b->so) {
        list_guard.unlock();
        count(udpstat.no_port);
        // A link-layer broadcast or multicast frame gets no reply, even when sent to a unicast IP
        // address.
        if (m->flags & (M_BCAST | M_MCAST)) {
            count(udpstat.no_port_broadcast);
            return;
        }
        // Code 3 is port unreachable; icmpv4_error takes the chain, and when the rate check fails
        // m frees it instead.
        if (response_rate_check(&unreachable_limit, icmp_reply_rate_limit))
            icmpv4_error(m.release(), icmp_type::unreachable, 3, 0, 0);
        return;
    }
    stack_lock_guard g(&b->lock);
    // A datagram arriving with a TTL below the block's minimum is dropped without a counter.
    if (b->min_ttl != 0 && b->min_ttl > d.ttl) return;
    deliver_ipv4(b, d, m.release(), sport);
}

// Takes the chain from *mp and nulls it, so the caller keeps no pointer to it; every path returns
// done.
int udp6_input(mbuf** mp, int* offp, int) {
    const int offset = *offp;
    mbuf* chain = *mp;
    *mp = nullptr;
    if (!ipv6_header_check(&chain, offset + udp_header_size)) {
        count(udpstat.received);
        count(udpstat.header_too_short);
        return ipv6_nh::done;
    }
    mbuf_chain m(chain);
    count(udpstat.received);
    udp_header uh;
    std::memcpy(&uh, m->data + offset, sizeof uh);
    const int length = uh.datagram_length();
    // The UDP length must equal the bytes after the offset exactly. Unlike IPv4, surplus bytes are
    // not trimmed but rejected.
    if (mbuf_packet_header(m.get()).total_length - offset != length) {
        count(udpstat.bad_length);
        return ipv6_nh::done;
    }
    // The checksum is mandatory over IPv6 (RFC 8200).
    if (!uh.has_checksum()) {
        count(udpstat.no_checksum);
        return ipv6_nh::done;
    }
    if (ipv6_upper_checksum(m.get(), ipv6_nh::udp, offset, length) != 0) {
        count(udpstat.bad_checksum);
        return ipv6_nh::done;
    }
    const auto* ip = reinterpret_cast<const ipv6_header*>(m->data);
    const ipv6_address source = ip->source;
    const ipv6_address destination = ip->destination;
    const uint16_t sport = uh.source_port;
    const uint16_t dport = uh.destination_port;

    stack_unique_lock list_guard(&udp_control_blocks.lock);
    // IPv6 has no broadcast, so only multicast goes to every matching block.
    if (ipv6_is_multicast(destination)) {
        auto matches = [&](const inpcb* b) {
            const ipv6_address local = inpcb6_local(b);
            const ipv6_address foreign = inpcb6_foreign(b);
            return (b->version_flags & INP_IPV6) && b->connection.local_port == dport &&
                   (ipv6_is_unspecified(local) || local == destination) &&
                   (ipv6_is_unspecified(foreign) || (foreign == source && b->connection.foreign_port == sport));
        };
        // No match counts both no_port and no_port_broadcast here, while the IPv4 path counts only
        // the latter.
        if (!deliver_to_all(m.get(), matches, [&](inpcb* b, mbuf* p) { deliver_ipv6(b, p, offset, sport); })) {
            count(udpstat.no_port);
            count(udpstat.no_port_broadcast);
            return ipv6_nh::done;
        }
        m.release();
        return ipv6_nh::done;
    }
    inpcb* b = inpcb6_lookup_hash(&udp_control_blocks, source, sport, destination, dport, true);
    if (!b || !b->so) {
        list_guard.unlock();
        count(udpstat.no_port);
        // A packet marked multicast gets no ICMPv6 reply.
        if (m->flags & IPV6_MBUF_MULTICAST) {
            count(udpstat.no_port_broadcast);
            return ipv6_nh::done;
        }
        // Code 4 is port unreachable in ICMPv6.
        icmpv6_error(m.release(), icmpv6_type::unreachable, 4, 0);  // rate-limited there
        return ipv6_nh::done;
    }
    stack_lock_guard g(&b->lock);
    deliver_ipv6(b, m.release(), offset, sport);
    return ipv6_nh::done;
}

// Stores the error, narrowed to 16 bits, and wakes readers and writers so blocked calls see it.
// Returning the block lets the notify-all walks go on to the next block.
inpcb* udp_notify(inpcb* b, int error) {
    socket* so = b->so;
    so->error = static_cast<uint16_t>(error);
    socket_read_wakeup(so);
    socket_write_wakeup(so);
    return b;
}

// Accepts commands 0 to 21 about a nonzero foreign address. Redirects 14 to 17 are ignored.
// Command 6 sets host-down on every block talking to that host. Other commands map through
// ipv4_control_error, and 0 means ignore. Without a quoted header, every block for the host is
// notified; with one, only the connection that sent it.
void udp_control_input(int command, socket_address* address, void* extra) {
    if (socket_address_family(address) != AF_INET_STACK) return;
    const uint32_t foreign = as_ipv4(address)->address;
    if (foreign == 0 || command < 0 || command > 21) return;
    if (command >= 14 && command <= 17) return;  // redirects change nothing here
    if (command == 6) {
        inpcb_notify_all(&udp_control_blocks, foreign, STACK_EHOSTDOWN, udp_notify);
        return;
    }
    const int error = ipv4_control_error(command);
    if (error == 0) return;
    if (!extra) {
        inpcb_notify_all(&udp_control_blocks, foreign, error, udp_notify);
        return;
    }
    // The quoted IPv4 header and the 8 bytes behind it lie together (ICMP
    // made them so): the datagram's ports.
    const auto* ip = static_cast<const ipv4_header*>(extra);
    udp_header uh;
    std::memcpy(&uh, reinterpret_cast<const uint8_t*>(ip) + ip->header_length(), sizeof uh);
    stack_lock_guard list(&udp_control_blocks.lock);
    // The quoted datagram was sent by this host, so its destination is the foreign side and its
    // source the local one. Wildcard matching is off, so only an exact connection is notified.
    inpcb* b = inpcb_lookup_hash(&udp_control_blocks, foreign, uh.destination_port, ip->source, uh.source_port, false,
                                 nullptr);
    if (!b || !b->so) return;
    stack_lock_guard g(&b->lock);
    udp_notify(b, error);
}

void udp6_control_input(int command, socket_address* address, void* extra) {
    // 28 is the length the address must have to be read as an IPv6 socket address.
    if (socket_address_length(address) != 28 || socket_address_family(address) != AF_INET6_FAMILY || command < 0 ||
        command >= 22)
        return;
    const auto* p = static_cast<const ipv6_control_parameters*>(extra);
    inpcb6_notify_function notify = udp_notify;
    // Redirects walk the matching blocks with a notify that changes nothing. Command 6 notifies
    // with no port filter. Other commands continue only if ipv6_control_error maps them to a
    // nonzero error.
    if (command >= 14 && command <= 17) {
        notify = [](inpcb* b, int) { return b; };
        p = nullptr;
    } else if (command == 6) {
        p = nullptr;
    } else if (ipv6_control_error(command) == 0) {
        return;
    }
    const auto* destination = as_ipv6(address);
    if (!p) {
        inpcb6_notify_all(&udp_control_blocks, destination, 0, nullptr, 0, command, nullptr, notify);
        return;
    }
    uint8_t ports[4];
    // The quoted datagram's first four bytes are its source and destination ports; if they cannot
    // be copied, nothing is notified.
    if (mbuf_copy_data(p->packet, p->offset, sizeof ports, ports) != 0) return;
    uint16_t sport, dport;  // network order, as the blocks keep them
    std::memcpy(&sport, ports, 2);
    std::memcpy(&dport, ports + 2, 2);
    inpcb6_notify_all(&udp_control_blocks, destination, dport, p->source, sport, command, &p->argument, notify);
}

// The free routine is chosen by the block's INP_IPV6PROTO flag.
void udp_free_block(inpcb* b) {
    if (b->version_flags & INP_IPV6PROTO)
        inpcb6_free(b);
    else
        inpcb_free(b);
}

}  // namespace Kstn::System::Net
