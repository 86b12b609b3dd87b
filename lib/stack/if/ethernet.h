// Ethernet framing for hub mode, where every tunnel frame carries an
// Ethernet frame and tun0's output routine is ethernet_output.
//
//   ipv4_output -> tun0->output = ethernet_output -> [arp_resolve]
//       -> packet_filter_hook -> ethernet_output_frame -> tunnel_output
//   tunnel_receive -> ethernet_input -> packet_filter_hook -> ethernet_demux
//       -> protocol queue 2 (IPv4), 18 (ARP) or 27 (IPv6)
//
// tun0 as built is never marked up or running and has no hardware address,
// so ethernet_output refuses every packet with 50 (ENETDOWN) and
// ethernet_demux drops every frame. Only the test-only hub hook
// (hub_test_hook.h) completes the interface.
//
// Frames from the session are outside input: read within their bytes,
// and every one that is dropped is counted (interface counters and
// etherstat).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/if/ethernet_wire.h"
#include "lib/stack/if/net_interface.h"

namespace Kstn::System::Net {

struct mbuf;
struct rtentry;
struct socket_address;

// Room left before a received frame, so that what follows its 14-byte
// header (the IPv4 header) lies 4-byte aligned.
inline constexpr int ethernet_receive_offset = 2;

// The link-layer record of an Ethernet interface (its link_layer_data).
struct ethernet_link {
    uint8_t address[ethernet_address_length];
    uint8_t broadcast[ethernet_address_length];
};

// The interface's Ethernet record, or null (tun0 as built).
inline ethernet_link* ethernet_link_of(const net_interface* interface) {
    return static_cast<ethernet_link*>(interface->link_layer_data);
}

// A copy of the interface's hardware address. A socket's request may set a
// new one (interface_set_link_address, under interface_address_lock) while
// frames go out and come in, so every reader copies it under that lock.
// False without an Ethernet record.
bool ethernet_copy_address(const net_interface* interface, uint8_t out[ethernet_address_length]);

// Destination families of ethernet_output besides IPv4 (2) and IPv6 (23).
inline constexpr int AF_UNSPEC_STACK = 0;            // data: a ready header (destination, type)
inline constexpr int AF_HEADER_COMPLETE_STACK = 31;  // the same, source included
inline constexpr int AF_ARP_STACK = 35;              // the chain is an ARP packet

// Link-layer marks of a chain besides M_BCAST and M_MCAST.
enum ethernet_mbuf_flag : uint32_t {
    M_HASFCS = 0x100,     // the frame ends with its checksum
    M_VLANTAG = 0x10000,  // a VLAN tag travels in the packet header
};

// What happened to frames (relaxed atomics; tests read them).
struct ethernet_statistics {
    std::atomic<uint32_t> frames_in, frames_out, bad_frames, too_short, too_long, no_interface, monitor_dropped,
        not_ours, interface_down, vlan_dropped, unknown_type, no_arp, own_address, ipv6_refused, refused_down;
};
extern ethernet_statistics etherstat;

// Output routine of tun0 in hub mode: frames the chain for the
// destination's family and sends it. Consumes the chain (ARP may hold it
// while it asks for the neighbour: then 0). 50 while the interface is
// down, not running or without an address; 65 for IPv6 (without neighbour
// discovery there is no destination address); 47 for an unknown family.
int ethernet_output(net_interface* interface, mbuf* chain, socket_address* destination, rtentry* route);
// Hands a finished frame to the tunnel and frees it: 55 when no frame
// could be had, 40 when it does not fit one.
int ethernet_output_frame(net_interface* interface, mbuf* chain);
// A received frame (from tunnel_receive, on the receiver thread).
void ethernet_input(net_interface* interface, mbuf* chain);
void ethernet_demux(net_interface* interface, mbuf* chain);
// The filter step every frame passes on its way in and out; no filter is
// ever installed, so it lets everything through.
inline bool packet_filter_hook(net_interface*, mbuf*) { return true; }

}  // namespace Kstn::System::Net
