// Ethernet output and input for hub mode.
#include "lib/stack/if/ethernet.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/arp_wire.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/socket_address.h"

namespace Kstn::System::Net {

// Counters shared by the output and input paths below; every drop or refusal bumps one of them
// through count.
ethernet_statistics etherstat;

namespace {

// Counts, frees the chain and returns the error, so a refused chain is always consumed before the
// caller returns.
int refuse(mbuf* m, std::atomic<uint32_t>& counter, int error) {
    count(counter);
    mbuf_free_chain(m);
    return error;
}

void drop(mbuf* m, std::atomic<uint32_t>& counter) {
    count(counter);
    mbuf_free_chain(m);
}

// The interface counter is skipped when ifp is null; bad_frames and the specific counter are
// always bumped before the chain is freed.
void input_error(net_interface* ifp, mbuf* m, std::atomic<uint32_t>& counter) {
    if (ifp) count(ifp->counters.input_errors);
    count(etherstat.bad_frames);
    drop(m, counter);
}

}  // namespace

// The shared lock keeps this copy from interleaving with interface_set_link_address, which writes
// the address under the same lock held uniquely. Without a record, out is left untouched.
bool ethernet_copy_address(const net_interface* ifp, uint8_t* out) {
    std::shared_lock<std::shared_mutex> g(interface_address_lock());
    const ethernet_link* link = ethernet_link_of(ifp);
    if (!link) return false;
    test_hook_reached(test_hook_point::ethernet_address_copy);
    std::memcpy(out, link->address, ethernet_address_length);
    return true;
}

int ethernet_output(net_interface* ifp, mbuf* m, socket_address* destination, rtentry* route) {
    ethernet_link* link = ethernet_link_of(ifp);
    // Monitor mode, down, not running or no Ethernet record all give ENETDOWN and count
    // refused_down.
    if ((ifp->flags & IFF_MONITOR_STACK) || !(ifp->flags & IFF_UP_STACK) ||
        !(ifp->driver_flags & IFF_DRV_RUNNING_STACK) || !link)
        return refuse(m, etherstat.refused_down, STACK_ENETDOWN);
    uint8_t own[ethernet_address_length];
    // The copy is the default source and the address the simplex check compares against.
    ethernet_copy_address(ifp, own);
    uint8_t to[ethernet_address_length];
    uint8_t from[ethernet_address_length];
    std::memcpy(from, own, sizeof from);
    uint16_t type = 0;
    const int family = socket_address_family(destination);
    switch (family) {
    case AF_INET_STACK:
        if (int error = arp_resolve(ifp, route, m, destination, to)) {
            // 35: ARP holds the packet while it asks; as sent for the caller.
            return error == STACK_EWOULDBLOCK ? 0 : error;
        }
        type = ethernet_type::ipv4;
        break;
    case AF_INET6_STACK:
        // Without neighbour discovery there is no destination to send to.
        return refuse(m, etherstat.ipv6_refused, STACK_EHOSTUNREACH);
    case AF_UNSPEC_STACK:
    case AF_HEADER_COMPLETE_STACK: {
        // The length counts two bytes ahead of data, so at least 16 are needed for the 14-byte
        // header, e.g. a length of 15 gives EINVAL.
        if (socket_address_length(destination) < 2 + ethernet_header_length) {
            mbuf_free_chain(m);
            return STACK_EINVAL;
        }
        const uint8_t* header = destination->data;
        std::memcpy(to, header + ethernet_destination_offset, sizeof to);
        type = ethernet_header_type(header);
        // AF_UNSPEC keeps our own address as source; only the complete-header family takes the
        // header's.
        if (family == AF_HEADER_COMPLETE_STACK) std::memcpy(from, header + ethernet_source_offset, sizeof from);
        break;
    }
    case AF_ARP_STACK: {
        // Our own ARP packets (requests and replies), whole and contiguous.
        const int length = arp_packet_length(ifp->address_length);
        // Pulls the whole ARP packet into the first mbuf so arp_view reads it contiguously; on
        // failure ENOBUFS is returned with nothing freed here.
        if (m->length < length && !(m = mbuf_pull_up(m, length))) return STACK_ENOBUFS;
        arp_view ah(m->data);
        if (ah.hardware_length() != ethernet_address_length || ah.protocol_length() != arp_ipv4_length) {
            mbuf_free_chain(m);
            return STACK_EINVAL;
        }
        ah.set_hardware_type(arp_hardware_ethernet);
        const uint16_t op = ah.operation();
        // Reverse requests and replies get the reverse ARP type; every other operation goes out as
        // ordinary ARP.
        type = op == arp_operation::reverse_request || op == arp_operation::reverse_reply ? ethernet_type::reverse_arp
                                                                                          : ethernet_type::arp;
        // A chain marked broadcast goes to the link's broadcast address; otherwise to the target
        // hardware address inside the ARP packet.
        std::memcpy(to, (m->flags & M_BCAST) ? link->broadcast : ah.target_hardware(), sizeof to);
        break;
    }
    default:
        mbuf_free_chain(m);
        return STACK_EAFNOSUPPORT;
    }
    // Makes room for the 14-byte header in front; a null result ends with ENOBUFS.
    m = mbuf_prepend_room(m, ethernet_header_length, 0);
    if (!m) return STACK_ENOBUFS;
    ethernet_write_header(m->data, to, from, type);
    // A simplex interface does not hear itself: a frame to our own address
    // goes nowhere. Broadcasts go out without a copy for us.
    if ((ifp->flags & IFF_SIMPLEX_STACK) && std::memcmp(to, own, sizeof to) == 0)
        return refuse(m, etherstat.own_address, 0);
    if (!packet_filter_hook(ifp, m)) {
        mbuf_free_chain(m);
        return 0;
    }
    return ethernet_output_frame(ifp, m);
}

int ethernet_output_frame(net_interface* ifp, mbuf* m) {
    // Read before the tunnel call, which frees the chain.
    const bool multicast = (m->flags & M_MCAST) != 0;
    // On error, frames_out and the multicast counter stay unchanged.
    int error = tunnel_output_and_free(ifp, m);
    if (error) return error;
    count(etherstat.frames_out);
    if (multicast) count(ifp->counters.multicasts_out);
    return 0;
}

void ethernet_input(net_interface* ifp, mbuf* m) {
    count(etherstat.frames_in);
    if (!(m->flags & MBUF_PACKET_HEADER)) return input_error(ifp, m, etherstat.no_interface);
    packet_header& header = mbuf_packet_header(m);
    if (!header.receiving_interface) return input_error(ifp, m, etherstat.no_interface);
    if (m->length < ethernet_header_length) return input_error(ifp, m, etherstat.too_short);
    // The largest accepted total: e.g. MTU 1500 gives 1514, 1518 with a VLAN type, 1522 when the
    // frame also carries its checksum.
    int limit = static_cast<int>(ifp->mtu) + ethernet_header_length;
    if (ethernet_header_type(m->data) == ethernet_type::vlan) limit += ethernet_vlan_length;
    if (m->flags & M_HASFCS) limit += ethernet_fcs_length;
    if (header.total_length > limit) return input_error(ifp, m, etherstat.too_long);
    // Monitor mode drops only after the length checks, so malformed frames are still counted as
    // input errors.
    if (ifp->flags & IFF_MONITOR_STACK) return drop(m, etherstat.monitor_dropped);
    // A negative count trims from the tail; the flag is cleared so demux does not trim again.
    if (m->flags & M_HASFCS) {
        mbuf_trim(m, -ethernet_fcs_length);
        m->flags &= ~uint32_t{M_HASFCS};
    }
    count(ifp->counters.packets_in);
    // Counts total_length as received, checksum bytes included.
    ifp->counters.bytes_in.fetch_add(static_cast<uint32_t>(header.total_length), std::memory_order_relaxed);
    if (!packet_filter_hook(ifp, m)) {
        mbuf_free_chain(m);
        return;
    }
    ethernet_demux(ifp, m);
}

void ethernet_demux(net_interface* ifp, mbuf* m) {
    // Checked again because demux can be entered without ethernet_input.
    if (m->length < ethernet_header_length) return input_error(ifp, m, etherstat.too_short);
    const uint8_t* destination = m->data + ethernet_destination_offset;
    // In promiscuous mode that is not permanent, unicast frames for another address, or any
    // unicast frame when there is no Ethernet record, are dropped.
    if ((ifp->flags & IFF_PROMISC_STACK) && !(ifp->flags & IFF_PPROMISC_STACK) && !ethernet_is_group(destination)) {
        uint8_t own[ethernet_address_length];
        if (!ethernet_copy_address(ifp, own) || std::memcmp(destination, own, ethernet_address_length) != 0)
            return drop(m, etherstat.not_ours);
    }
    if (!(ifp->flags & IFF_UP_STACK)) return drop(m, etherstat.interface_down);
    if (ethernet_is_group(destination)) {
        // Group frames are marked broadcast only when all six bytes are 0xff; any other group
        // address is multicast.
        m->flags |= ethernet_is_broadcast(destination) ? M_BCAST : M_MCAST;
        count(ifp->counters.multicasts_in);
    }
    const uint16_t type = ethernet_header_type(m->data);
    // No VLAN is ever configured.
    if ((m->flags & M_VLANTAG) || type == ethernet_type::vlan) {
        count(ifp->counters.unknown_protocol);
        return drop(m, etherstat.vlan_dropped);
    }
    // Strips the header from the front so the protocol queue sees the payload first.
    mbuf_trim(m, ethernet_header_length);
    if (m->flags & M_HASFCS) {
        mbuf_trim(m, -ethernet_fcs_length);
        m->flags &= ~uint32_t{M_HASFCS};
    }
    switch (type) {
    case ethernet_type::ipv4:
        protocol_queue_dispatch(PROTOCOL_QUEUE_IPV4, m);
        return;
    case ethernet_type::arp:
        // ARP frames are refused on interfaces marked NOARP before reaching the ARP queue.
        if (ifp->flags & IFF_NOARP_STACK) return drop(m, etherstat.no_arp);
        protocol_queue_dispatch(PROTOCOL_QUEUE_ARP, m);
        return;
    case ethernet_type::ipv6:
        protocol_queue_dispatch(PROTOCOL_QUEUE_IPV6, m);
        return;
    default:
        // Unknown types count both as an interface protocol miss and as unknown_type.
        count(ifp->counters.unknown_protocol);
        drop(m, etherstat.unknown_type);
    }
}

}  // namespace Kstn::System::Net
