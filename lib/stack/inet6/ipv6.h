// IPv6 start-up, input, output and the statistics of the layer. The call
// order through it:
//
//   tunnel_receive -> queue 27 -> ipv6_input -> [ipv6_hop_by_hop_input]
//     -> dispatch loop: ipv6_protocols[index[next header]].input6
//        (ipv6_fragment_input, tcp6_input, udp6_input, icmpv6_input,
//        raw6_input for every other next header, ...)
//        until an entry returns ipv6_nh::done
//   transport -> ipv6_output -> [jumbo option] -> [fragments]
//     -> tun0->output (ip_tunnel_output) -> tunnel_output
//
// Upper-layer input entries take the packet and the offset of their header
// by pointer (reassembly replaces both) and return the next header to
// process, or ipv6_nh::done once they consumed the packet. Headers are read
// in place: ipv6_header_check makes sure the bytes an entry reads lie in the
// first buffer.
//
// Received packets carry addresses as the wire has them; link-local ones
// get the receiving interface's zone in bytes 2 and 3 while they are inside
// the stack, and that zone never reaches the wire, a checksum or a socket
// address (ipv6_clear_scope / ipv6_recover_scope take it out).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/inet6/ipv6_wire.h"

namespace Kstn::System::Net {

struct mbuf;
struct net_interface;
struct route_cache;
struct inpcb;
struct ipv6_packet_options;
struct ipv6_interface_address;
struct tcp_connection_key;

using ipv6_counter = std::atomic<uint64_t>;

inline void count6(ipv6_counter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

// Process-wide counters (relaxed atomics, read by tests and the harness).
struct ipv6_statistics {
    ipv6_counter total, too_short, too_small, fragments, fragments_dropped, fragments_timed_out,
        fragment_overflow, delivered, locally_sent, output_dropped, reassembled, fragmented, fragments_created,
        fragmentation_failed, bad_options, bad_version, bad_scope, no_route, no_interface_data, no_transport;
    ipv6_counter next_header[256];
    ipv6_counter one_buffer, several_buffers, cluster_buffers;
    ipv6_counter extension_too_long, too_many_headers;
};
extern ipv6_statistics ip6stat;

// Per-interface counters (RFC 4293 names where there is one).
struct ipv6_interface_statistics {
    ipv6_counter received, header_errors, too_big, no_route, address_errors, unknown_protocol, truncated,
        discarded, delivered, forwarded, output_requests, output_discards, fragments_ok, fragments_failed,
        fragments_created, reassembly_required, reassembled, reassembly_failed, multicast_in, multicast_out;
};
static_assert(sizeof(ipv6_interface_statistics) == 20 * 8);

struct icmpv6_interface_statistics {
    ipv6_counter in_messages, in_errors, in_unreachable, in_prohibited, in_time_exceeded, in_parameter_problem,
        in_packet_too_big, in_echo, in_echo_reply, in_router_solicit, in_router_advert, in_neighbor_solicit,
        in_neighbor_advert, in_redirect, in_mld_query, in_mld_report, in_mld_done;
    ipv6_counter out_messages, out_errors, out_unreachable, out_prohibited, out_time_exceeded,
        out_parameter_problem, out_packet_too_big, out_echo, out_echo_reply, out_router_solicit,
        out_router_advert, out_neighbor_solicit, out_neighbor_advert, out_redirect, out_mld_query,
        out_mld_report, out_mld_done;
};
static_assert(sizeof(icmpv6_interface_statistics) == 34 * 8);

inline constexpr int ipv6_scope_count = 16;

// What IPv6 keeps per interface (made at attach, zeroed).
struct ipv6_interface_data {
    ipv6_interface_statistics statistics;
    icmpv6_interface_statistics icmp;
    uint32_t zones[ipv6_scope_count];  // under the scope-zone lock
};

// The interface's IPv6 data, or null before it has any (published with
// release order at attach, read with acquire order).
ipv6_interface_data* ipv6_data_of(net_interface* interface);
void* ipv6_domain_interface_attach(net_interface* interface);
void ipv6_domain_interface_detach(net_interface* interface, void* data);

// Receive-control request flags of a control block and the mask that says
// whether a block wants any control data.
enum ipv6_control_flag : uint32_t {
    IN6P_PKTINFO = 0x10000,
    IN6P_HOPLIMIT = 0x20000,
    IN6P_HOPOPTS = 0x40000,
    IN6P_DSTOPTS = 0x80000,
    IN6P_RTHDR = 0x100000,
    IN6P_RTHDRDSTOPTS = 0x200000,
    IN6P_TCLASS = 0x400000,
    IN6P_RFC2292 = 0x40000000,
    IN6P_MTU = 0x80000000,
    IN6P_CONTROL_OPTIONS = 0xc0ff0487,
};

// Buffer flags of received packets.
inline constexpr uint32_t IPV6_MBUF_LOOPED = 0x80;
inline constexpr uint32_t IPV6_MBUF_BROADCAST = 0x200;
inline constexpr uint32_t IPV6_MBUF_MULTICAST = 0x400;
// Protocol-private flag: never answer this packet with an ICMPv6 error.
inline constexpr uint32_t IPV6_MBUF_NO_ERROR_REPLY = 0x40;

// What a control-input entry gets with an ICMPv6 error: the packet (still
// the caller's), its ICMPv6 header, the quoted IPv6 header, the offset of
// the quoted upper-layer header in the packet, the quoted source (flow
// label in its flow information) and final destination, the command's
// argument (the MTU of a Packet Too Big) and the quoted upper layer.
struct ipv6_control_parameters {
    mbuf* packet;
    const icmpv6_header* icmp;
    const ipv6_header* quoted;
    int offset;
    const socket_address_ipv6* source;
    const socket_address_ipv6* destination;
    uint32_t argument;
    int next_header;
};

// Init entry of the IPv6 protocol_switch entry (domain_init runs it).
void ipv6_init();
// Handler of protocol queue 27: consumes the packet.
void ipv6_input(mbuf* chain);

// Packet tag (cookie 0) that records the interface address a packet was
// addressed to: a pointer to its ipv6_interface_address record. Input
// removes any it finds and attaches none.
inline constexpr uint16_t IPV6_DESTINATION_TAG = 14;
// The interface address the packet's tag records, or null.
ipv6_interface_address* ipv6_packet_destination_address(mbuf* chain);

// Makes sure the first buffer holds `need` bytes. False when it does not
// (the packet is then counted and freed; *chain is null).
bool ipv6_header_check(mbuf** chain, int need);

int ipv6_hop_by_hop_input(int* payload_length, uint32_t* router_alert, mbuf** chain, int* offset);
int ipv6_process_hop_by_hop(mbuf* chain, uint8_t* options, int length, uint32_t* router_alert,
                            int* payload_length);
int ipv6_unknown_option(const uint8_t* option, mbuf* chain, int offset);
// Offset of the header after the one at offset (of the given type), with
// its type in *next; -1 at the end, past the packet or for a fragment header
// that is not a first fragment.
int ipv6_next_header(const mbuf* chain, int offset, int type, int* next);
// Walks ipv6_next_header from the IPv6 header to the last header; its
// offset, with its type in *last.
int ipv6_last_header(const mbuf* chain, int* last);

// Appends at *slot the control messages (level 41, and the socket's time
// stamp) that the block's receive flags, less `ignored`, ask for with the
// received packet whose IPv6 header starts the chain; a message that cannot
// be built is left out. Block lock held.
void ipv6_save_control(inpcb* block, mbuf* chain, mbuf** slot, uint32_t ignored = 0);

// Queues a path-MTU report (level 41, type 44) on the block's socket.
void ipv6_notify_path_mtu(inpcb* block, const socket_address_ipv6* destination, const uint32_t* mtu);

// Output flags.
enum ipv6_output_flag : int {
    IPV6_OUTPUT_UNSPECIFIED_SOURCE = 0x1,
    IPV6_OUTPUT_FORWARDING = 0x2,
    IPV6_OUTPUT_MINIMUM_MTU = 0x4,
    IPV6_OUTPUT_DONT_ROUTE = 0x10,
};

// Sends a packet that starts with a complete IPv6 header (payload length
// still to fill); always consumes it. 0 or a stack_errno.
int ipv6_output(mbuf* chain, ipv6_packet_options* options, route_cache* route, int flags, void* multicast_options,
                net_interface** interface_out, inpcb* block);
// Path MTU towards the destination: 0 or 65 (EHOSTUNREACH) without an
// interface.
int ipv6_path_mtu(net_interface* interface, const ipv6_address& destination, uint32_t* mtu, bool* always_fragment);

// What Packet Too Big messages taught about paths lives in TCP's host
// cache. The IPv6 layer sits below TCP and reaches it only through these
// entries, which TCP registers when it starts, as a report reaches TCP
// only through its control input. Without them every path has the
// interface's MTU and reports teach nothing.
struct ipv6_path_mtu_hooks {
    // The MTU learned for the destination (no zone), 0 for none.
    uint32_t (*learned)(const ipv6_address& destination);
    // Keeps the MTU for the connection's peer when it is below what the
    // path allows and what was learned before; true when it did.
    bool (*record)(const tcp_connection_key& key, uint32_t mtu);
};
void ipv6_set_path_mtu_hooks(const ipv6_path_mtu_hooks* hooks);
// Through the hooks: 0, and false, while none are registered.
uint32_t ipv6_learned_path_mtu(const ipv6_address& destination);
bool ipv6_record_path_mtu(const tcp_connection_key& key, uint32_t mtu);
// Checksum of an upper-layer segment over the IPv6 pseudo header (addresses
// as they stand in the packet); 0 for a correct received segment.
uint16_t ipv6_upper_checksum(const mbuf* chain, int next_header, int offset, int length);
// The same over a zone-free copy of the addresses: for output of packets
// whose header still carries embedded zones.
uint16_t ipv6_pseudo_checksum(const ipv6_address& source, const ipv6_address& destination, const mbuf* chain,
                              int next_header, int offset, int length);
// The next fragment identification: a 32-bit CSPRNG draw (network order
// when stored).
uint32_t ipv6_fragment_identification();
// A 20-bit flow label from the CSPRNG.
uint32_t ipv6_random_flow_label();

// Reassembly (ipv6_reassembly.cpp).
void ipv6_reassembly_init();
int ipv6_fragment_input(mbuf** chain, int* offset, int next_header);
void ipv6_slow_timer();
void ipv6_drain();
int ipv6_reassembly_queue_count();
int ipv6_reassembly_fragment_count();
int ipv6_reassembly_cluster_count();

// Map from next-header number to ipv6_protocols index.
extern uint8_t ipv6_next_header_index[256];

}  // namespace Kstn::System::Net
