// Packet buffers: 256-byte mbuf records (logical size; the physical record
// is larger on 64-bit) with 232 bytes of data, or 208 after the packet
// header, and 2048-byte clusters for anything of 209 bytes or more.
//
// "The end of the record" in the chain operations is the end of the
// logical data area: plain data + 232, packet-header data + 208, or the end
// of the external storage. An mbuf's owner record is found by its slab
// index (mbuf_owning), never by rounding an address.
//
// Chain operations return the resulting chain or null for failure; those
// that consume a chain (prepend, pull-up, split's head stays the caller's)
// free what they do not return. Lengths that callers (and through them,
// peers) control are checked: nothing walks off a chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/stack/kern/zone.h"

namespace Kstn::System::Net {

struct net_interface;

inline constexpr int MBUF_RECORD_SIZE = 256;  // accounted per mbuf
inline constexpr int MBUF_PLAIN_DATA = 232;
inline constexpr int MBUF_HEADER_DATA = 208;
inline constexpr int MBUF_CLUSTER_SIZE = 2048;
inline constexpr int MBUF_MIN_CLUSTER = 209;  // smallest length that goes into a cluster
inline constexpr int MBUF_COPY_ALL = 1000000000;
inline constexpr int MBUF_CLUSTER_SLOT = MBUF_CLUSTER_SIZE + 4;

enum mbuf_flag : uint32_t {
    MBUF_EXTERNAL = 0x1,
    MBUF_PACKET_HEADER = 0x2,
    MBUF_END_OF_RECORD = 0x4,
    MBUF_COPY_FLAGS = 0x17ffe,  // flags that move or copy with a packet header
};

enum mbuf_type : int16_t {
    MT_FREE = 0,
    MT_DATA = 1,
    MT_HEADER = 2,
    MT_SONAME = 8,
    MT_CONTROL = 14,
    MT_OOBDATA = 15,
    MT_PROBE = 255,
};

struct packet_tag {
    packet_tag* next;
    uint16_t id;
    uint16_t length;  // data bytes after the header
    uint32_t cookie;
    void (*free)(packet_tag*);
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct packet_header {
    net_interface* receiving_interface;
    int32_t total_length;
    void* protocol_header;
    uint32_t checksum_flags;
    uint32_t checksum_data;
    packet_tag* tags;
};

struct mbuf_external_storage {
    uint8_t* buffer;
    void (*free)(void* buffer, void* argument);
    void* free_argument;
    uint32_t size;
    uint32_t* reference_count;  // shared; changed atomically
    int kind;                   // 1 cluster
};

struct mbuf {
    mbuf* next;         // next mbuf of the same packet
    mbuf* next_packet;  // next record or packet
    uint8_t* data;
    int32_t length;
    uint32_t flags;
    int16_t type;
    union {
        struct {
            packet_header header;
            union {
                mbuf_external_storage ext;  // same place in plain mbufs
                uint8_t data[MBUF_HEADER_DATA];
            } u;
        } pkt;
        // The plain area ends where the header area ends, as in the
        // logical layout, so an mbuf that gains or loses its packet header
        // keeps a consistent end of record.
        struct {
            uint8_t pad[sizeof(packet_header) + MBUF_HEADER_DATA - MBUF_PLAIN_DATA];
            uint8_t data[MBUF_PLAIN_DATA];
        } plain;
    } body;
};
static_assert(sizeof(packet_header) + MBUF_HEADER_DATA >= MBUF_PLAIN_DATA);

inline packet_header& mbuf_packet_header(mbuf* m) { return m->body.pkt.header; }
inline mbuf_external_storage& mbuf_ext(mbuf* m) { return m->body.pkt.u.ext; }
inline bool mbuf_has(const mbuf* m, uint32_t flag) { return (m->flags & flag) != 0; }

// Start and size of the logical data area of m.
uint8_t* mbuf_area_start(mbuf* m);
int mbuf_area_size(const mbuf* m);
inline uint8_t* mbuf_area_end(mbuf* m) { return mbuf_area_start(m) + mbuf_area_size(m); }
// Room before the data / after it (0 before the data of shared storage).
int mbuf_leading_space(mbuf* m);
int mbuf_trailing_space(mbuf* m);

struct mbuf_statistics {
    std::atomic<uint32_t> mbufs_in_use;
    std::atomic<uint32_t> clusters_in_use;
    uint32_t drains;
    std::atomic<uint32_t> copy_failures;
    std::atomic<uint32_t> pull_up_failures;
    uint32_t record_size, cluster_size, min_cluster, plain_data, header_data;
    uint16_t types;
    uint32_t spare[3];
};

extern zone mbuf_zone;
extern zone cluster_zone;
extern mbuf_statistics mbstat;
extern int max_link_header;      // at least 16
extern int max_protocol_header;  // at least 60 once TCP has started

// Creates the two zones (once). Needs kernel_init.
void mbuf_init();

struct mbuf_construct_argument {
    uint32_t flags;
    int16_t type;
};
int mbuf_construct(void* item, int size, void* argument, int flags);
void mbuf_destruct(void* item, int size, void* argument);
int cluster_construct(void* slot, int size, void* argument, int flags);
void cluster_destruct(void* slot, int size, void* argument);

// Allocation helpers over zone_alloc.
mbuf* mbuf_get(int16_t type, uint32_t flags);
// Attaches a cluster to m; false (m untouched) when none is left.
bool mbuf_attach_cluster(mbuf* m);
// An mbuf with a cluster, or null (nothing held) when either runs out.
mbuf* mbuf_get_cluster(int16_t type, uint32_t flags);
// True once after an mbuf or cluster allocation has failed: the
// protocols' slow timer then runs their drain entries.
bool mbuf_take_shortage();
// Frees one mbuf (external storage through mbuf_free) and returns its
// successor.
mbuf* mbuf_free_one(mbuf* m);

void mbuf_free_chain(mbuf* chain);

// An owned chain: freed whole when its owner goes, unless handed on with
// release(). For a function that owns a chain on more than one way out.
struct mbuf_chain_free {
    void operator()(mbuf* chain) const { mbuf_free_chain(chain); }
};
using mbuf_chain = std::unique_ptr<mbuf, mbuf_chain_free>;

void mbuf_free(mbuf* m);
void mbuf_move_packet_header(mbuf* to, mbuf* from);
int mbuf_copy_packet_header(mbuf* to, mbuf* from, int how);
// A new head of `length` bytes before the chain; the packet header moves to
// it. Lengths above 208 (packet header) or 232 fail. The chain is freed on
// failure. The packet total is left as it was.
mbuf* mbuf_prepend(mbuf* chain, int length, int how);
// Makes `length` bytes of room before the data, in place when the first mbuf
// has it, else with mbuf_prepend; the packet total grows by length.
mbuf* mbuf_prepend_room(mbuf* chain, int length, int how);
mbuf* mbuf_copy(mbuf* chain, int offset, int length, int how);
// 0, or 22 (EINVAL) when the chain holds fewer than offset + length bytes
// or either is negative.
int mbuf_copy_data(const mbuf* chain, int offset, int length, void* buffer);
void mbuf_concatenate(mbuf* m, mbuf* n);
void mbuf_trim(mbuf* chain, int count);
mbuf* mbuf_pull_up(mbuf* chain, int length);
mbuf* mbuf_split(mbuf* chain, int offset, int how);
mbuf* mbuf_from_buffer(const void* bytes, int length, int offset, net_interface* interface);
// Sum of the lengths of the chain.
int mbuf_chain_length(const mbuf* chain);
// The mbuf whose record holds address, or null.
mbuf* mbuf_owning(const void* address);

packet_tag* packet_tag_alloc(uint16_t id, uint16_t length, uint32_t cookie);
void packet_tag_prepend(mbuf* m, packet_tag* tag);
packet_tag* packet_tag_find(mbuf* m, uint16_t id);
void packet_tag_delete(mbuf* m, packet_tag* tag);
void packet_tag_free_default(packet_tag* tag);

}  // namespace Kstn::System::Net
