// TCP input: a received segment of either family is checked and parsed
// (tcp_parse_segment), its connection found, and the segment handed on:
// listening sockets take SYNs into the SYN cache and complete connections
// from it (listen_input), time-wait answers for its closed connection,
// every other state runs the state machine (tcp_segment_arrives). ICMP and
// ICMPv6 reports about TCP segments come in through tcp_control_input and
// tcp6_control_input. Segments no connection takes are answered with a
// rate-limited reset.
#include "lib/stack/tcp/tcp_input.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_ipv6.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_output.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_socket_adapter.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timewait.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "lib/stack/tcp/tcp_user_requests.h"

namespace Kstn::System::Net {

namespace {

response_rate_limit closed_port_limit{"closed port RST response", {0}, {0}};
response_rate_limit open_port_limit{"open port RST response", {0}, {0}};

std::atomic<tcp_source_route_reader> source_route_reader{ipv4_source_route};

// Listening sockets: SYNs go to the SYN cache, ACKs complete connections.
// An IPv4 segment's saved source route (may be null) goes with a SYN into
// the cache and with an ACK into the new connection. Both locks held;
// released.
void listen_input(tcpcb* listener, tcp_segment& s, mbuf_chain source_route) {
    tcp_endpoint* lep = listener->endpoint;
    socket* lso = static_cast<socket*>(lep->socket);
    auto* lb = static_cast<inpcb*>(lep->owner);
    syncache_listener_view view{listener, 0, 0, (listener->flags & TF_NOOPT) != 0, lb->ttl, lb->tos};
    view.automatic_flow_label = (lb->flags & INP_AUTOFLOWLABEL) != 0;
    uint16_t queue_limit = 0;
    {
        stack_lock_guard g(&lso->receive.mutex);
        long space = socket_buffer_space(&lso->receive);
        view.receive_space = space < 0 ? 0 : static_cast<uint32_t>(space);
        view.receive_high_water = lso->receive.high_water;
        // Set under the socket lock once the socket listens.
        queue_limit = lso->queue_limit;
    }
    uint8_t f = s.flags & (tcp_flag::syn | tcp_flag::ack | tcp_flag::rst);
    auto done = [&](bool reset) {
        mbuf_free_chain(s.data);
        s.data = nullptr;
        tcp_endpoint_unlock(lep);
        stack_unlock(&tcp_list_lock);
        if (reset) tcp_reset_answer(s, TCP_RESET_OPEN_PORT);
    };
    if (f == tcp_flag::ack) {
        syncache* e = syncache_complete_handshake(s.key, s.seq, s.ack, s.options, view);
        if (!e) {
            tcp_count(tcpstat.bad_syn);
            done(true);
            return;
        }
        socket* so = socket_new_connection(lso, SS_ISCONNECTED);
        inpcb* b = so ? tcp_block_of(so) : nullptr;
        if (!b) {
            syncache_free(e);
            tcp_count(tcpstat.syncache_aborted);
            done(false);
            return;
        }
        stack_lock(&b->lock);
        // The route this ACK came by, else the one its SYN came by.
        mbuf* ip_options = source_route.release();
        if (!ip_options) ip_options = std::exchange(e->ip_options, nullptr);
        int err = tcp_connect_from_syncache(b, lb, s.key, e->flow_label, ip_options);
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        if (err || !tp) {
            syncache_free(e);
            stack_unlock(&b->lock);
            tcp_endpoint_unlock(lep);
            stack_unlock(&tcp_list_lock);
            mbuf_free_chain(s.data);
            socket_abort(so);
            return;
        }
        tcp_sync_key(tp->endpoint);
        tcp_connection_from_syncache(tp, e, listener->flags);
        syncache_free(e);
        tcp_endpoint_unlock(lep);
        tcp_passive_open_completes(tp, s);
        return;
    }
    if (s.flags & tcp_flag::rst) {
        syncache_bucket* bucket = nullptr;
        if (syncache* e = syncache_lookup(s.key, &bucket)) {
            if (seq_geq(s.seq, e->initial_receive_seq) && seq_leq(s.seq, e->initial_receive_seq + e->window)) {
                syncache_drop(e, bucket);
                tcp_count(tcpstat.syncache_reset);
            }
        }
        done(false);
        return;
    }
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
    bool self = s.key.foreign_port == s.key.local_port &&
                std::memcmp(s.key.foreign_address, s.key.local_address, 16) == 0;
    if (self || tcp_segment_broadcast_or_multicast(s) || lso->completed_count > queue_limit) {
        done(false);
        return;
    }
    syncache_add(s.key, s.options, s.seq, view, source_route.release());
    done(false);
}

// The block of a key's connection (of a listener with wildcard), in the
// key's family. List lock held.
inpcb* lookup_connection(const tcp_connection_key& key, bool wildcard) {
    if (!key.ipv6)
        return inpcb_lookup_hash(&tcp_control_blocks, tcp_key_foreign_ipv4(key), key.foreign_port,
                                 tcp_key_local_ipv4(key), key.local_port, wildcard, nullptr);
    ipv6_address foreign, local;
    std::memcpy(foreign.bytes, key.foreign_address, 16);
    std::memcpy(local.bytes, key.local_address, 16);
    return inpcb6_lookup_hash(&tcp_control_blocks, foreign, key.foreign_port, local, key.local_port, wildcard);
}


}  // namespace

bool tcp_segment_broadcast_or_multicast(const tcp_segment& s) {
    // In PPP mode no link-level mark says so: the addresses themselves do.
    if (s.link_flags & (M_BCAST | M_MCAST)) return true;
    if (s.key.ipv6) return s.key.foreign_address[0] == 0xff || s.key.local_address[0] == 0xff;
    uint32_t source = tcp_key_foreign_ipv4(s.key), destination = tcp_key_local_ipv4(s.key);
    return ipv4_is_multicast(source) || ipv4_is_multicast(destination) || source == 0xffffffffu ||
           ipv4_is_broadcast(destination, s.interface ? s.interface : tun0);
}

void tcp_set_source_route_reader(tcp_source_route_reader reader) {
    source_route_reader.store(reader ? reader : ipv4_source_route);
}

void tcp_reset_answer(const tcp_segment& s, int reason) {
    if (s.flags & tcp_flag::rst) return;
    if (tcp_segment_broadcast_or_multicast(s)) return;
    // response_rate_check lets limit - 1 through in a second.
    if (reason == TCP_RESET_CLOSED_PORT && !response_rate_check(&closed_port_limit, tcp_reset_rate_limit + 1)) return;
    if (reason == TCP_RESET_OPEN_PORT && !response_rate_check(&open_port_limit, tcp_reset_rate_limit + 1)) return;
    if (s.flags & tcp_flag::ack) {
        tcp_respond(nullptr, s.key, 0, s.ack, tcp_flag::rst);
    } else {
        uint32_t extent = static_cast<uint32_t>(s.length) + ((s.flags & tcp_flag::syn) ? 1 : 0);
        tcp_respond(nullptr, s.key, s.seq + extent, 0, tcp_flag::rst | tcp_flag::ack);
    }
}

bool tcp_parse_segment(mbuf* packet, const ip_delivery& delivery, bool ipv6, tcp_segment* s) {
    mbuf_chain m(packet);
    *s = tcp_segment{};
    tcp_count(tcpstat.received_total);
    const int header_length = delivery.header_length;
    int total = mbuf_chain_length(m.get());
    if (total < header_length + tcp_header_size) {
        tcp_count(tcpstat.too_short);
        return false;
    }
    int tcp_length = total - header_length;  // input cut the packet to its payload
    // Verified with the pseudo-header sum; nothing of the received header
    // is written.
    bool sum_ok;
    if (ipv6) {
        ipv6_address source, destination;
        std::memcpy(source.bytes, delivery.source.bytes, 16);
        std::memcpy(destination.bytes, delivery.destination.bytes, 16);
        sum_ok = ipv6_pseudo_checksum(source, destination, m.get(), ipv6_nh::tcp, header_length, tcp_length) == 0;
    } else {
        uint32_t sum = static_cast<uint16_t>(~internet_checksum_mbuf(m.get(), total, header_length));
        sum += internet_checksum_pseudo_header(delivery.source.ipv4(), delivery.destination.ipv4(),
                                               host_to_be32(static_cast<uint32_t>(tcp_length + 6)));
        sum_ok = checksum_fold16(sum) == 0xffff;
    }
    if (!sum_ok) {
        tcp_count(tcpstat.bad_checksum);
        return false;
    }
    static const uint8_t unspecified[16] = {};
    if (ipv6 && std::memcmp(delivery.source.bytes, unspecified, 16) == 0) {
        // Nobody can be answered at the unspecified address.
        return false;
    }
    tcp_header th;
    mbuf_copy_data(m.get(), header_length, tcp_header_size, &th);
    int offset = tcp_header_length(th);
    if (offset < tcp_header_size || offset > tcp_length) {
        tcp_count(tcpstat.bad_offset);
        return false;
    }
    s->key = ipv6 ? tcp_key_ipv6(delivery.source.bytes, th.source_port, delivery.destination.bytes,
                                 th.destination_port)
                  : tcp_key_ipv4(delivery.source.ipv4(), th.source_port, delivery.destination.ipv4(),
                                 th.destination_port);
    s->seq = load_be32(&th.sequence);
    s->ack = load_be32(&th.acknowledgement);
    s->flags = th.flags & 0x3f;
    s->window = load_be16(&th.window);
    s->urgent = load_be16(&th.urgent);
    s->ttl = delivery.ttl;
    if (offset > tcp_header_size) {
        uint8_t options[tcp_max_options];
        mbuf_copy_data(m.get(), header_length + tcp_header_size, offset - tcp_header_size, options);
        tcp_parse_options(options, offset - tcp_header_size, (s->flags & tcp_flag::syn) != 0, &s->options);
        s->has_options = true;
    }
    s->length = tcp_length - offset;
    if (s->length > 0) {
        mbuf_trim(m.get(), header_length + offset);
        s->data = m.release();
    }
    return true;
}

bool tcp_parse_ipv4_segment(mbuf* m, const ip_delivery& delivery, tcp_segment* s) {
    return tcp_parse_segment(m, delivery, false, s);
}

namespace {

using tcp_notify_function = tcpcb* (*)(tcpcb*, int);

// inpcb_notify_all calls these with the list lock and the block's lock
// held; a connection that was dropped is left unlocked (and released).
template <tcp_notify_function notify>
inpcb* notify_block(inpcb* b, int error) {
    if (!b->protocol_block || (b->version_flags & INP_TIMEWAIT)) return b;
    tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
    tcp_endpoint* ep = tp->endpoint;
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
    if (mtu == 0) {
        const uint32_t quoted_length = load_be16(&ip->total_length);
        for (int i = 0; mtu_plateaus[i] != 0; ++i) {
            if (mtu_plateaus[i] < quoted_length) {
                mtu = mtu_plateaus[i];
                break;
            }
        }
    }
    if (mtu < 296) mtu = 0;
    return mtu == 0 ? tcp_default_mss + tcp_ipv4_header_room : mtu;
}

}  // namespace

void tcp_control_input(int command, socket_address* address, void* extra) {
    if (socket_address_family(address) != 2 || command < 0 || command > 21) return;
    uint32_t faddr = as_ipv4(address)->address;
    if (faddr == 0) return;
    // Source quench and redirects change nothing.
    if (command == 4 || (command >= 14 && command <= 17)) return;
    int error = ipv4_control_error(command);
    if (error == 0) return;
    tcp_notify_function notify = tcp_notify;
    if (command == 5) {
        notify = tcp_mtu_discovery;
    } else if (extra && (command == 21 || command == 11 || command == 18)) {
        notify = tcp_drop_syn_sent;
    }
    if (command == 6) {
        inpcb_notify_all(&tcp_control_blocks, faddr, error, notify_block<tcp_notify>);
        return;
    }
    if (!extra) {
        inpcb_notify_all(&tcp_control_blocks, faddr, error,
                         command == 5 ? notify_block<tcp_mtu_discovery> : notify_block<tcp_notify>);
        return;
    }
    // The quote holds the IPv4 header and at least the first 8 bytes of the
    // TCP header.
    const auto* ip = static_cast<const ipv4_header*>(extra);
    const auto* bytes = reinterpret_cast<const uint8_t*>(ip) + ip->header_length();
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
                if (mtu <= tcp_max_mtu(ep->key)) hostcache_update_mtu(ep->key, mtu);
            }
            notify(tp, error);
        }
        tcp_endpoint_unlock(ep);
        return;
    }
    if (!b) syncache_unreachable(tcp_key_ipv4(faddr, dport, ip->source, sport), seq);
}

// No path-MTU notice is given here: no TCP block asks for one (the option
// is taken but not set on a stream socket, whose byte stream could not
// carry the notice), and TCP follows the path itself.
void tcp6_control_input(int command, socket_address* address, void* extra) {
    if (socket_address_family(address) != AF_INET6_FAMILY || socket_address_length(address) != 28) return;
    // Source quench and redirects change nothing.
    if (command < 0 || command > 21 || command == 4 || (command >= 14 && command <= 17)) return;
    int error = ipv6_control_error(command);
    if (error == 0) return;
    const auto* destination = as_ipv6(address);
    if (ipv6_is_unspecified(destination->address)) return;
    const auto* p = static_cast<const ipv6_control_parameters*>(extra);
    if (!p) {
        inpcb6_notify_all(&tcp_control_blocks, destination, 0, nullptr, 0, command, nullptr,
                          command == 5 ? notify_block<tcp_mtu_discovery> : notify_block<tcp_notify>);
        return;
    }
    // The quoted ports and sequence number; a shorter quote says nothing.
    uint8_t quoted[8];
    if (mbuf_copy_data(p->packet, p->offset, 8, quoted) != 0) return;
    uint16_t sport, dport;  // network order, as the control blocks keep them
    std::memcpy(&sport, quoted, 2);
    std::memcpy(&dport, quoted + 2, 2);
    const uint32_t seq = load_be32(quoted + 4);
    const ipv6_address& source = p->source->address;
    stack_lock_guard list(&tcp_list_lock);
    inpcb* b = inpcb6_lookup_hash(&tcp_control_blocks, destination->address, dport, source, sport, false);
    if (b && b->so && b->protocol_block && !(b->version_flags & INP_TIMEWAIT)) {
        stack_lock(&b->lock);
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        tcp_endpoint* ep = tp->endpoint;
        // Only a report about a segment still in flight is believed, and
        // only then does a Packet Too Big teach the host cache.
        if (seq_in_range(seq, tp->send_unacked, tp->send_max)) {
            if (command == 5) icmpv6_path_mtu_update(ep->key, p->argument);
            if (command == 5) tcp_mtu_discovery(tp, error);
            else tcp_notify(tp, error);
        }
        tcp_endpoint_unlock(ep);
        return;
    }
    if (!b) syncache_unreachable(tcp_key_ipv6(destination->address.bytes, dport, source.bytes, sport), seq);
}

void tcp_input(mbuf* m, const ip_delivery& delivery) {
    tcp_init();
    const uint32_t link_flags = m->flags & (M_BCAST | M_MCAST);
    net_interface* ifp = mbuf_packet_header(m).receiving_interface;
    const bool ipv6 = (m->data[0] >> 4) == 6;
    // Read before the headers go; only a listener uses it.
    mbuf_chain source_route(ipv6 ? nullptr : source_route_reader.load()(m));
    tcp_segment s;
    if (!tcp_parse_segment(m, delivery, ipv6, &s)) return;
    s.link_flags = link_flags;
    s.interface = ifp;
    for (;;) {
        stack_lock(&tcp_list_lock);
        inpcb* b = lookup_connection(s.key, true);
        tcp_endpoint* ep = b ? tcp_endpoint_of(b) : nullptr;
        if (!ep) {
            stack_unlock(&tcp_list_lock);
            mbuf_free_chain(s.data);
            s.data = nullptr;
            tcp_reset_answer(s, TCP_RESET_CLOSED_PORT);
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
            if (tcp_time_wait_input(static_cast<tcptw*>(b->protocol_block), s) == 1) {
                stack_unlock(&tcp_list_lock);
                s.data = nullptr;
                continue;
            }
            stack_unlock(&tcp_list_lock);
            return;
        }
        tcpcb* tp = static_cast<tcpcb*>(b->protocol_block);
        if (tp->state == TCPS_CLOSED) {
            mbuf_free_chain(s.data);
            tcp_endpoint_unlock(ep);
            stack_unlock(&tcp_list_lock);
            return;
        }
        if (tp->state == TCPS_LISTEN) {
            listen_input(tp, s, std::move(source_route));
            return;
        }
        tcp_segment_arrives(tp, s);
        return;
    }
}

}  // namespace Kstn::System::Net
