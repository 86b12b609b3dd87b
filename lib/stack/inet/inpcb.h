// Internet protocol control blocks: the record every TCP, UDP and raw
// socket has (addresses, ports, IP options and settings), the per-protocol
// list with its connection and port hashes, binding with automatic port
// choice, connecting, the IPv4 lookups and error notification.
//
// Locking: the list lock guards the list, both hashes, the port records,
// the generation and the last-port fields; each block's own lock guards its
// fields. Order: list lock, block lock, socket-buffer locks. Every
// operation except inpcb_alloc, the address queries and the port tick
// expects the caller to hold the list lock and the block's lock.
//
// The socket record belongs to the socket layer; the blocks reach it only
// through inpcb_socket_ops (options, type, domain, attach and release), so
// this file builds and tests on its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "lib/stack/inet/ip_delivery.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/zone.h"

namespace Kstn::System::Net {

struct mbuf;
struct socket;
struct inpcb;
struct inpcb_list;

struct connection_info {
    uint8_t ipv6_marker;    // 1 for a TCP block connected over IPv6
    uint16_t foreign_port;  // network order
    uint16_t local_port;    // network order
    in_address46 foreign;
    in_address46 local;
};

// Block flags (IP-level flags and the block's own, one field).
enum inpcb_flag : uint32_t {
    INP_RECVOPTS = 0x1,
    INP_RECVRETOPTS = 0x2,
    INP_RECVDSTADDR = 0x4,
    INP_HDRINCL = 0x8,
    INP_HIGHPORT = 0x10,  // high port range, and nothing else
    INP_LOWPORT = 0x20,
    INP_ANONPORT = 0x40,
    INP_RECVIF = 0x80,
    INP_FAITH = 0x200,
    INP_RECVTTL = 0x400,
    INP_DONTFRAG = 0x800,
    INP_IPV6ONLY = 0x8000,
    INP_AUTOFLOWLABEL = 0x800000,
    // Send to the all-ones broadcast: a bit of its own, so that choosing
    // the high port range never changes where unicast datagrams go.
    INP_ONESBCAST = 0x4000000,
};

enum inpcb_version : uint8_t {
    INP_IPV4 = 1,
    INP_IPV6 = 2,
    INP_IPV6PROTO = 4,
    INP_TIMEWAIT = 8,
};

struct inpcb_port {
    inpcb_port* hash_next;
    inpcb_port** hash_prev;
    inpcb* blocks;
    uint16_t port;  // network order
};

struct inpcb {
    inpcb* hash_next;
    inpcb** hash_prev;
    inpcb* list_next;
    inpcb** list_prev;
    uint32_t flow_info;
    connection_info connection;
    void* protocol_block;  // tcpcb, tcptw or null
    inpcb_list* list;
    socket* so;  // null for a time-wait block
    uint32_t flags;
    uint8_t version_flags;
    uint8_t ttl;
    uint8_t protocol;
    uint8_t min_ttl;
    uint8_t tos;
    mbuf* ipv4_options;
    void* ipv4_multicast_options;
    mbuf* ipv6_options;
    void* ipv6_output_options;
    void* ipv6_multicast_options;
    void* icmpv6_filter;
    int32_t ipv6_checksum_offset;
    int16_t ipv6_hop_limit;
    // Socket options saved when the block entered time-wait (it has no
    // socket then); TCP fills them.
    int16_t timewait_socket_options;
    inpcb* port_next;
    inpcb** port_prev;
    inpcb_port* port;
    uint64_t generation;
    stack_mutex lock;
    bool hashed;

    uint32_t local_ipv4() const { return connection.local.ipv4(); }
    uint32_t foreign_ipv4() const { return connection.foreign.ipv4(); }
};

struct inpcb_list {
    inpcb** hash;  // connection hash
    uint32_t hash_mask;
    inpcb_port** port_hash;
    uint32_t port_hash_mask;
    inpcb* all;
    uint16_t last_port, last_low, last_high;  // host order
    zone* block_zone;
    uint32_t count;
    uint64_t generation;
    stack_mutex lock;
    bool is_udp;  // UDP's list takes random ports always and counts none
};

// What the blocks need of the socket record.
struct inpcb_socket_ops {
    int (*options)(const socket* so);        // SO_* bits: 0x4 reuse address, 0x10 do not route, 0x200 reuse port
    int (*type)(const socket* so);           // 1 stream, 2 datagram, 3 raw
    int (*family)(const socket* so);         // 2 or 23: the socket's domain
    void (*attach)(socket* so, inpcb* block);
    // Clears the socket's control-block pointer (under the accept lock and
    // the socket's lock) and frees the socket when nothing references it.
    void (*release)(socket* so);
};
void inpcb_set_socket_ops(const inpcb_socket_ops& ops);
// The socket facts the blocks read through those operations (0 / false
// without a socket).
int inpcb_socket_options(const socket* so);
int inpcb_socket_type(const socket* so);
bool inpcb_socket_is_inet6(const socket* so);
// The connection-hash bucket of a foreign address (its last 32-bit word as
// stored) and the two ports (network order); both families use it.
uint32_t inpcb_connection_bucket(const inpcb_list* list, uint32_t foreign_last_word, uint16_t local_port,
                                 uint16_t foreign_port);
// An automatic port for the block (network order in *port): from the
// range its flags choose (default and high 49152..65535 counting up, low
// 1023..600 counting down), starting at a random place when asked, the
// first that in_use refuses. False when every port of the range is in use.
bool inpcb_pick_port(inpcb* block, bool randomize, uint16_t* port, const std::function<bool(uint16_t)>& in_use);
// The port record of a local port, or null (list lock held).
inpcb_port* inpcb_find_port(inpcb_list* list, uint16_t port);

inline constexpr int SO_REUSEADDR_STACK = 0x4;
inline constexpr int SO_DONTROUTE_STACK = 0x10;
inline constexpr int SO_REUSEPORT_STACK = 0x200;

// Makes a list: its zone (capacity blocks), hashes of hash_size buckets.
// False when memory runs out.
bool inpcb_list_init(inpcb_list* list, const char* zone_name, int capacity, int hash_size, bool udp);

// Returns what a list holds (its blocks must be freed first); for owners
// that end before the process (tests).
void inpcb_list_destroy(inpcb_list* list);

int inpcb_alloc(socket* so, inpcb_list* list, const char* lock_name);
void inpcb_free(inpcb* block);
int inpcb_bind(inpcb* block, const socket_address_ipv4* address);
int inpcb_bind_setup(inpcb* block, const socket_address_ipv4* address, uint32_t* local_address,
                     uint16_t* local_port);
int inpcb_connect(inpcb* block, const socket_address_ipv4* address);
int inpcb_connect_setup(inpcb* block, const socket_address_ipv4* address, uint32_t* local_address,
                        uint16_t* local_port, uint32_t* foreign_address, uint16_t* foreign_port,
                        inpcb** conflicting);
inpcb* inpcb_lookup_local(inpcb_list* list, uint32_t local_address, uint16_t local_port, bool wildcard);
inpcb* inpcb_lookup_hash(inpcb_list* list, uint32_t foreign_address, uint16_t foreign_port, uint32_t local_address,
                         uint16_t local_port, bool wildcard, void* receiving_interface);
int inpcb_hash_insert(inpcb* block);
void inpcb_rehash(inpcb* block);
void inpcb_remove(inpcb* block);
// Calls notify for every connected IPv4 block to the foreign address;
// notify returns null when it freed the block.
void inpcb_notify_all(inpcb_list* list, uint32_t foreign_address, int error, inpcb* (*notify)(inpcb*, int));
// A new 16-byte address the caller frees with delete: 0, 54 (ECONNRESET)
// without a block, 55 when memory runs out. Take the list lock inside.
int inpcb_local_address(inpcb* block, socket_address_ipv4** out);
int inpcb_peer_address(inpcb* block, socket_address_ipv4** out);
// The same as a copy the socket layer frees (socket_address_free), for the
// sockaddr and peeraddr requests of IPv4 sockets.
int inpcb_socket_address(inpcb* block, socket_address** out, bool peer);

// The error a control command means for IPv4 sockets (0: ignored); the map
// every IPv4 transport uses.
int ipv4_control_error(int command);

// Replaces the block's IP options (socket option 1): 0 or 22.
int ipv4_set_options(inpcb* block, int name, mbuf* buffer);

}  // namespace Kstn::System::Net
