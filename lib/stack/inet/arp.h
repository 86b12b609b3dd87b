// ARP (hub mode): the IPv4 neighbours of an Ethernet interface. Each
// neighbour is a host route cloned from the cloning route of the
// interface's network; its gateway is a link-level address that holds the
// neighbour's hardware address once known, and its arp_entry holds one
// packet while ARP asks.
//
//   ethernet_output (IPv4) -> arp_resolve -> [arp_lookup -> route_lookup,
//       which clones] -> [arp_request -> interface output, family 35]
//   ethernet_demux -> queue 18 -> arp_queue_handler (checks) -> arp_input
//       -> [entry updated, held packet sent] [request for us: reply]
//   arp_timer (1 s after start, then every 300 s): expired entries are
//       cleared (still referenced) or deleted
//   route add/delete -> arp_route_request (the address's route hook)
//   interface_set_link_address (a socket's request) -> arp_announce_address
//       for every IPv4 address of the interface
//
// Locking: arp_lock guards the ARP list, every entry and the link-level
// gateway and expiry of their routes. It comes after a route head's
// mutex (the route hook runs under it); ARP never asks the routing table
// for anything while it holds arp_lock, and sends outside it.
//
// ARP packets are outside input: they are checked (types, both lengths,
// the whole packet there) before any address is read, and every one that
// is dropped is counted. Only requests for our own addresses are answered
// (no proxy ARP), and a group address is never stored as a neighbour's.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kstn::System::Net {

struct mbuf;
struct net_interface;
struct rtentry;
struct route_request_info;
struct socket_address;
struct ipv4_interface_address;

namespace arp_limit {
inline constexpr int timer_first_ms = 1000;         // first run after arp_init
inline constexpr int timer_period_seconds = 300;    // then every 300 s
inline constexpr int64_t entry_lifetime_seconds = 1200;  // after each update
inline constexpr int max_requests = 5;              // before the neighbour counts as down
inline constexpr int queue_limit = 50;              // input queue 18
}  // namespace arp_limit

// One per resolved or pending neighbour, hung on its route (link_info).
// Guarded by arp_lock.
struct arp_entry {
    arp_entry* next;
    arp_entry* previous;
    rtentry* route;
    mbuf* hold;        // the packet waiting for the answer
    uint16_t asked;    // requests sent since the last update
    uint16_t preempt;  // set on each update; kept for the record
};

struct arp_statistics {
    std::atomic<uint32_t> received, no_interface, too_short, bad_hardware_type, bad_protocol_type, bad_length,
        from_us, group_sender, sender_is_us, no_address, requests_received, replies_received, replies_sent,
        requests_sent, entries_updated, entries_made, no_entry_memory, held_replaced, held_sent, timer_cleared,
        timer_deleted, timer_runs;
};
extern arp_statistics arpstat;

// Input queue 18 with its thread, the timer (first run after 1 s). Once.
// 0, or the error of the queue's registration (then the stack's start
// fails: it would drop every ARP frame).
int arp_init();
// Stops and destroys the timer (stack stop).
void arp_stop();
// Handler of queue 18: checks the packet, then arp_input.
void arp_queue_handler(mbuf* chain);
// A checked ARP packet (whole, contiguous, trimmed to its length).
void arp_input(mbuf* chain);
// The hardware address for an IPv4 destination, into out (6 bytes): 0.
// Otherwise the chain is ARP's: held while it asks (35 for the first five
// requests, then 64 when route was the neighbour's own route, else 65),
// or freed (22: no entry can be had).
int arp_resolve(net_interface* interface, rtentry* route, mbuf* chain, const socket_address* destination,
                uint8_t* out);
// Sends one broadcast request for target (addresses in network order).
void arp_request(net_interface* interface, uint32_t sender, uint32_t target, const uint8_t* sender_hardware);
void arp_timer(void* argument);
// The route-request hook ARP installs on an interface address.
void arp_route_request(int command, rtentry* route, route_request_info* info);
// The neighbour's route with one reference (made when create is set and a
// cloning route covers the address), or null. No proxy ARP: only the
// neighbour's own entry is looked for.
rtentry* arp_lookup(uint32_t address, bool create);
// Announces the address (a request for it, from it) and makes its
// network's routes ARP's: cloning, with arp_route_request as their hook.
void arp_announce_address(net_interface* interface, ipv4_interface_address* address);

// Tests: entries now, and every entry deleted with its route.
int arp_entry_count();
void arp_flush_for_tests();

}  // namespace Kstn::System::Net
