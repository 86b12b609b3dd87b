// IPv4 input, reassembly, options and output, and the statistics of the
// layer. The call order through the layer:
//
//   tunnel_receive -> queue 2 -> ipv4_input -> [ipv4_process_options]
//     -> [ipv4_reassemble] -> ipv4_protocols[map[protocol]].input
//   transport -> ipv4_output -> [ipv4_insert_options] -> [ipv4_fragment]
//     -> tun0->output (ip_tunnel_output) -> tunnel_output
//
// Contract with the transports: on delivery the packet's headers are as
// received (wire order) and the transport gets an ip_delivery record with
// the addresses, the transport's offset and length, TTL and TOS; on output
// the transport passes total length and fragment field in host order and
// ipv4_output converts them.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/inet/ipv4_wire.h"

namespace Kstn::System::Net {

struct mbuf;
struct net_interface;
struct route_cache;
struct inpcb;

// Process-wide counters, updated from several threads (relaxed atomics).
struct ipv4_statistics {
    std::atomic<uint32_t> total, bad_checksum, too_short, too_small, bad_header_length, bad_length,
        fragments_received, fragments_dropped, fragments_timed_out, forwarded, fast_forwarded, cannot_forward,
        redirects_sent, unknown_protocol, delivered, locally_sent, output_dropped, reassembled, fragmented,
        output_fragments, cannot_fragment, bad_options, no_route, bad_version, raw_sent, too_long, not_member,
        no_tunnel_match, bad_address;
};
extern ipv4_statistics ipstat;

inline void count(std::atomic<uint32_t>& counter, uint32_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Packet marks of a chain (mbuf flags).
enum ipv4_mbuf_flag : uint32_t {
    M_BCAST = 0x200,
    M_MCAST = 0x400,
    M_FRAG = 0x800,
    M_FIRSTFRAG = 0x1000,
    M_LASTFRAG = 0x2000,
};

// Checksum flags of a packet header.
enum checksum_flag : uint32_t {
    CSUM_IP = 0x1,
    CSUM_TCP = 0x2,
    CSUM_UDP = 0x4,
    CSUM_DELAY_DATA = CSUM_TCP | CSUM_UDP,
    CSUM_IP_CHECKED = 0x100,
    CSUM_IP_VALID = 0x200,
};

// Output flags.
enum ipv4_output_flag : int {
    IP_FORWARDING = 0x1,
    IP_RAWOUTPUT = 0x2,
    IP_SENDONES = 0x4,
    IP_ROUTETOIF = 0x10,
    IP_ALLOWBROADCAST = 0x20,
};

// Init entry of the IPv4 protocol_switch entry (domain_init runs it).
void ipv4_init();
void ipv4_input(mbuf* chain);
mbuf* ipv4_reassemble(mbuf* chain);
void ipv4_slow_timer();
void ipv4_drain();
int ipv4_process_options(mbuf* chain);
// Interface address of the route to the address, or null.
struct interface_address* ipv4_route_to(uint32_t address);
mbuf* ipv4_source_route(mbuf* chain);

int ipv4_output(mbuf* chain, mbuf* options, route_cache* route, int flags, void* multicast_options, inpcb* cb);
int ipv4_fragment(ipv4_header* header, mbuf** chain_slot, int mtu, uint32_t offload, uint32_t checksum_flags);
mbuf* ipv4_insert_options(mbuf* chain, mbuf* options, int* header_length);
// Next identification (network order): atomic, started at a random value.
uint16_t ipv4_next_id();
// Completes a delayed TCP or UDP checksum over the payload and writes it at
// header_length + offset, wherever those two bytes lie in the chain.
void ipv4_complete_delayed_checksum(mbuf* chain, int header_length, int total_length, uint32_t flags);

// Reassembly state, for tests and the statistics snapshot.
int ipv4_reassembly_queue_count();
int ipv4_reassembly_buffer_count();

// The map from IP protocol number to ipv4_protocols index.
extern uint8_t ipv4_protocol_map[256];

// Writes bytes at offset into the chain (the chain must hold them).
bool mbuf_write_bytes(mbuf* chain, int offset, const void* bytes, int length);

}  // namespace Kstn::System::Net
