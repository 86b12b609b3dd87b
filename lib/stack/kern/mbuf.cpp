// Mbuf and cluster zones and the chain operations.
#include "lib/stack/kern/mbuf.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

// Holds the mbuf records; cluster_zone holds cluster slots, each a 4-byte reference count followed
// by MBUF_CLUSTER_SIZE data bytes (cluster_construct, and the slot header set in mbuf_init).
zone mbuf_zone;
zone cluster_zone;
mbuf_statistics mbstat;
// mbuf_from_buffer leaves this many bytes free before the data of a small first mbuf, when they
// fit.
int max_link_header = 16;
// mbuf_pull_up copies at least this many bytes when the source and the room allow; at 0 it copies
// only what is asked.
int max_protocol_header = 0;

namespace {

// The count sits in the first four bytes of a cluster slot; the data starts right after them.
uint32_t* cluster_count(void* slot) { return static_cast<uint32_t*>(slot); }

// The count is a plain uint32_t shared by every mbuf that refers to the storage, so it is changed
// through atomic_ref.
void cluster_ref(mbuf* m) { std::atomic_ref<uint32_t>(*mbuf_ext(m).reference_count).fetch_add(1); }

// m takes a share of the external storage of src, data at `at`.
void share_storage(mbuf* m, mbuf* src, uint8_t* at) {
    // The whole descriptor is copied (buffer, free callback, count pointer), so m and src later
    // release through the same count in mbuf_free.
    mbuf_ext(m) = mbuf_ext(src);
    m->flags |= MBUF_EXTERNAL;
    m->data = at;
    // m and src now hold the same count pointer, so this raises the count that both of them share.
    cluster_ref(src);
}

}  // namespace

// The external check comes first because ext overlays the header data area: a header mbuf with a
// cluster keeps its data in the cluster.
uint8_t* mbuf_area_start(mbuf* m) {
    if (m->flags & MBUF_EXTERNAL) return mbuf_ext(m).buffer;
    if (m->flags & MBUF_PACKET_HEADER) return m->body.pkt.u.data;
    return m->body.plain.data;
}

int mbuf_area_size(const mbuf* m) {
    // Clusters record MBUF_CLUSTER_SIZE here.
    if (m->flags & MBUF_EXTERNAL) return static_cast<int>(m->body.pkt.u.ext.size);
    return (m->flags & MBUF_PACKET_HEADER) ? MBUF_HEADER_DATA : MBUF_PLAIN_DATA;
}

int mbuf_leading_space(mbuf* m) {
    // Storage that more than one mbuf refers to reports no room. For example, after mbuf_copy
    // shares a cluster the count is 2, so writing in place would change bytes the other mbuf still
    // holds.
    if ((m->flags & MBUF_EXTERNAL) &&
        std::atomic_ref<uint32_t>(*mbuf_ext(m).reference_count).load() != 1)
        return 0;
    // For example, a plain mbuf whose data starts 40 bytes into its area reports 40.
    return static_cast<int>(m->data - mbuf_area_start(m));
}

int mbuf_trailing_space(mbuf* m) {
    if ((m->flags & MBUF_EXTERNAL) &&
        std::atomic_ref<uint32_t>(*mbuf_ext(m).reference_count).load() != 1)
        return 0;
    // Room runs from the end of the data to the end of the logical area. A plain mbuf with data 40
    // bytes in and length 100 has 232 - 140 = 92.
    return static_cast<int>(mbuf_area_end(m) - (m->data + m->length));
}

// Zone constructor. The record is zeroed first, so next, length and every header field, tags
// included, start at null or 0. A null argument or MT_PROBE leaves it zeroed and uncounted.
int mbuf_construct(void* item, int, void* argument, int) {
    auto* m = static_cast<mbuf*>(item);
    std::memset(static_cast<void*>(m), 0, sizeof(mbuf));
    auto* a = static_cast<mbuf_construct_argument*>(argument);
    if (!a || a->type == MT_PROBE) return 0;
    m->flags = a->flags;
    m->type = a->type;
    // data starts at the beginning of the header area or the plain area; cluster_construct later
    // points it at the cluster instead.
    m->data = (a->flags & MBUF_PACKET_HEADER) ? m->body.pkt.u.data : m->body.plain.data;
    // Only real mbufs are counted, which matches mbuf_destruct skipping MT_PROBE.
    mbstat.mbufs_in_use.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Zone destructor. packet_tag_delete unlinks the head tag each time, so the loop ends once the
// list is empty.
void mbuf_destruct(void* item, int, void*) {
    auto* m = static_cast<mbuf*>(item);
    if (m->type == MT_PROBE) return;
    if (m->flags & MBUF_PACKET_HEADER) {
        while (packet_tag* t = mbuf_packet_header(m).tags) packet_tag_delete(m, t);
    }
    m->type = MT_FREE;
    mbstat.mbufs_in_use.fetch_sub(1, std::memory_order_relaxed);
}

// The argument is the mbuf to attach, or null. The data starts after the slot's 4-byte count,
// which is why a slot is MBUF_CLUSTER_SLOT bytes.
int cluster_construct(void* slot, int, void* argument, int) {
    auto* m = static_cast<mbuf*>(argument);
    uint8_t* data = static_cast<uint8_t*>(slot) + 4;
    if (m) {
        m->flags |= MBUF_EXTERNAL;
        mbuf_external_storage& ext = mbuf_ext(m);
        ext.buffer = data;
        ext.free = nullptr;
        ext.free_argument = nullptr;
        ext.size = MBUF_CLUSTER_SIZE;
        // The count lives inside the slot, so it goes back to the zone with the cluster when the
        // last holder frees it.
        ext.reference_count = cluster_count(slot);
        ext.kind = 1;
        m->data = data;
        // Starts at 1 for the attaching mbuf; share_storage raises it for each further mbuf.
        std::atomic_ref<uint32_t>(*ext.reference_count).store(1);
    }
    // Counted even when no mbuf is given.
    mbstat.clusters_in_use.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void cluster_destruct(void*, int, void*) { mbstat.clusters_in_use.fetch_sub(1, std::memory_order_relaxed); }

// call_once makes later and concurrent calls wait for the first run. Any zone failure aborts the
// process instead of returning.
void mbuf_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel_init();
        // mbufs get nmbclusters + 2048 slots, more than clusters, so an mbuf remains for each
        // cluster with some to spare.
        bool ok = zone_create("mbuf", sizeof(mbuf), mbuf_construct, mbuf_destruct, &mbuf_zone) &&
                  zone_set_capacity(&mbuf_zone, nmbclusters + 2048);
        if (ok) {
            // One allocation and free with MT_PROBE as both the constructor's type and the
            // record's type, so neither the constructor nor the destructor touches the counters or
            // tags.
            mbuf_construct_argument probe{0, MT_PROBE};
            void* item = zone_alloc(&mbuf_zone, &probe, ZONE_NOWAIT);
            static_cast<mbuf*>(item)->type = MT_PROBE;
            zone_free(&mbuf_zone, item);
        }
        ok = ok && zone_create("mbuf_cluster", MBUF_CLUSTER_SIZE, cluster_construct, cluster_destruct, &cluster_zone);
        // The 4-byte slot header holds the cluster reference count; it is set before the capacity.
        if (ok) zone_set_slot_header(&cluster_zone, 4);
        ok = ok && zone_set_capacity(&cluster_zone, nmbclusters);
        if (!ok) {
            std::fprintf(stderr, "stack: no memory for the packet buffer zones\n");
            std::abort();
        }
        // Fixed sizes reported with the statistics; they never change after this.
        mbstat.record_size = MBUF_RECORD_SIZE;
        mbstat.cluster_size = MBUF_CLUSTER_SIZE;
        mbstat.min_cluster = MBUF_MIN_CLUSTER;
        mbstat.plain_data = MBUF_PLAIN_DATA;
        mbstat.header_data = MBUF_HEADER_DATA;
        mbstat.types = 16;
    });
}

namespace {

// Set by a failed allocation, taken by the protocols' slow timer, which
// then drains what the protocols hold for later (reassembly queues). The
// failing allocation itself only sets it: it may run under any protocol's
// locks.
std::atomic<bool> shortage{false};

}  // namespace

// Never waits. A failure only raises the shortage flag, because the caller may hold protocol
// locks.
mbuf* mbuf_get(int16_t type, uint32_t flags) {
    mbuf_construct_argument a{flags, type};
    auto* m = static_cast<mbuf*>(zone_alloc(&mbuf_zone, &a, ZONE_NOWAIT));
    if (!m) shortage.store(true, std::memory_order_relaxed);
    return m;
}

bool mbuf_attach_cluster(mbuf* m) {
    // The mbuf is the constructor argument, so cluster_construct sets its ext fields and data. On
    // failure the zone does not run the constructor, and m is left untouched.
    if (zone_alloc(&cluster_zone, m, ZONE_NOWAIT)) return true;
    shortage.store(true, std::memory_order_relaxed);
    return false;
}

// exchange reads and clears in one step: each raise of the flag is seen by only one caller.
bool mbuf_take_shortage() { return shortage.exchange(false, std::memory_order_relaxed); }

mbuf* mbuf_get_cluster(int16_t type, uint32_t flags) {
    mbuf* m = mbuf_get(type, flags);
    if (!m) return nullptr;
    // Without a cluster the bare mbuf goes back, so on failure the caller holds nothing.
    if (!mbuf_attach_cluster(m)) {
        zone_free(&mbuf_zone, m);
        return nullptr;
    }
    return m;
}

// fetch_sub returns the old value, so 1 means this holder was the last. Clusters (kind 1) go back
// to cluster_zone, other storage goes to its own free callback.
void mbuf_free(mbuf* m) {
    mbuf_external_storage& ext = mbuf_ext(m);
    if (ext.reference_count && std::atomic_ref<uint32_t>(*ext.reference_count).fetch_sub(1) == 1) {
        if (ext.kind == 1) {
            zone_free(&cluster_zone, ext.buffer);
        } else if (ext.free) {
            ext.free(ext.buffer, ext.free_argument);
        }
    }
    ext.buffer = nullptr;
    zone_free(&mbuf_zone, m);
}

// next is read before the record is freed. Only external mbufs go through mbuf_free, which drops a
// storage reference.
mbuf* mbuf_free_one(mbuf* m) {
    mbuf* next = m->next;
    if (m->flags & MBUF_EXTERNAL) {
        mbuf_free(m);
    } else {
        zone_free(&mbuf_zone, m);
    }
    return next;
}

void mbuf_free_chain(mbuf* chain) {
    while (chain) chain = mbuf_free_one(chain);
}

// to keeps its own EXTERNAL bit and takes from's copyable flags, PACKET_HEADER among them. Because
// the plain and header areas end at the same place, only the start of data needs resetting. The
// tag list moves by pointer and is cleared in from, so freeing from does not delete it.
void mbuf_move_packet_header(mbuf* to, mbuf* from) {
    to->flags = (to->flags & MBUF_EXTERNAL) | (from->flags & MBUF_COPY_FLAGS);
    if (!(to->flags & MBUF_EXTERNAL)) to->data = to->body.pkt.u.data;
    mbuf_packet_header(to) = mbuf_packet_header(from);
    mbuf_packet_header(from).tags = nullptr;
    from->flags &= ~uint32_t{MBUF_PACKET_HEADER};
}

// Copies every header field, then deep-copies the tags in their order. If a tag allocation fails,
// the copies made so far are deleted and 0 is returned, with the other fields already copied.
int mbuf_copy_packet_header(mbuf* to, mbuf* from, int) {
    to->flags = (to->flags & MBUF_EXTERNAL) | (from->flags & MBUF_COPY_FLAGS);
    if (!(to->flags & MBUF_EXTERNAL)) to->data = to->body.pkt.u.data;
    mbuf_packet_header(to) = mbuf_packet_header(from);
    mbuf_packet_header(to).tags = nullptr;
    // tail always points at the last next field, so each copy is appended in the source's order.
    packet_tag** tail = &mbuf_packet_header(to).tags;
    for (packet_tag* t = mbuf_packet_header(from).tags; t; t = t->next) {
        packet_tag* copy = packet_tag_alloc(t->id, t->length, t->cookie);
        if (!copy) {
            while (packet_tag* c = mbuf_packet_header(to).tags) packet_tag_delete(to, c);
            return 0;
        }
        std::memcpy(copy->data(), t->data(), t->length);
        *tail = copy;
        tail = &copy->next;
    }
    return 1;
}

// Any failure frees the whole chain. The length limit is the room of the new head: 208 for a
// header chain, else 232.
mbuf* mbuf_prepend(mbuf* chain, int length, int) {
    bool header = (chain->flags & MBUF_PACKET_HEADER) != 0;
    int room = header ? MBUF_HEADER_DATA : MBUF_PLAIN_DATA;
    if (length < 0 || length > room) {
        mbuf_free_chain(chain);
        return nullptr;
    }
    mbuf* m = mbuf_get(chain->type, header ? uint32_t{MBUF_PACKET_HEADER} : 0u);
    if (!m) {
        mbuf_free_chain(chain);
        return nullptr;
    }
    // The header moves before linking, so the old head becomes a plain mbuf inside the chain.
    if (header) mbuf_move_packet_header(m, chain);
    m->next = chain;
    // Puts the bytes near the area end with the start rounded down to 4. For length 14: (208 - 14)
    // & ~3 = 192, so the data spans bytes 192 to 205. Length 208 leaves data at the start.
    if (length < MBUF_HEADER_DATA) m->data += (MBUF_HEADER_DATA - length) & ~3;
    m->length = length;
    return m;
}

mbuf* mbuf_prepend_room(mbuf* chain, int length, int how) {
    // Shared storage reports 0 leading space, so it always takes the prepend path. For example, 16
    // free bytes and length 14 move data back 14 in place.
    if (length >= 0 && mbuf_leading_space(chain) >= length) {
        chain->data -= length;
        chain->length += length;
    } else {
        chain = mbuf_prepend(chain, length, how);
        if (!chain) return nullptr;
    }
    // Covers both paths, since mbuf_prepend leaves the total unchanged.
    if (chain->flags & MBUF_PACKET_HEADER) mbuf_packet_header(chain).total_length += length;
    return chain;
}

mbuf* mbuf_copy(mbuf* chain, int offset, int length, int how) {
    if (!chain || offset < 0 || length < 1) {
        mbstat.copy_failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // Only a copy that starts at byte 0 of a header chain gets a packet header.
    bool copy_header = offset == 0 && (chain->flags & MBUF_PACKET_HEADER);
    const mbuf* m = chain;
    // Skips mbufs that lie wholly before offset. For lengths 100 and 50 with offset 120, it stops
    // in the second mbuf at offset 20. The offset > 0 test keeps offset 0 at the first mbuf even
    // when that mbuf is empty.
    while (m && offset >= m->length && offset > 0) {
        offset -= m->length;
        m = m->next;
    }
    if (!m && offset > 0) {  // offset past the chain
        mbstat.copy_failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // With MBUF_COPY_ALL, length is never lowered, so the loop runs to the end of the chain.
    bool to_end = length == MBUF_COPY_ALL;
    int copied = 0;
    mbuf* top = nullptr;
    mbuf** tail = &top;
    while (length > 0 && m) {
        if (m->length - offset <= 0) {  // an empty mbuf in the chain
            m = m->next;
            offset = 0;
            continue;
        }
        mbuf* n = mbuf_get(m->type, copy_header ? uint32_t{MBUF_PACKET_HEADER} : 0u);
        if (!n || (copy_header && !mbuf_copy_packet_header(n, chain, how))) {
            if (n) zone_free(&mbuf_zone, n);
            mbuf_free_chain(top);
            mbstat.copy_failures.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        // A limited copy first claims the requested length; the check after the loop lowers it if
        // the source runs short.
        if (copy_header && !to_end) mbuf_packet_header(n).total_length = length;
        copy_header = false;
        int chunk = std::min(length, m->length - offset);
        if (m->flags & MBUF_EXTERNAL) {
            // External data is shared rather than copied: n points into the same storage at
            // offset, and one mbuf can take the whole remainder.
            share_storage(n, const_cast<mbuf*>(m), m->data + offset);
        } else {
            // Internal bytes are limited by n's room: 208 for the header copy, 232 otherwise. A
            // 232-byte source mbuf copied into a header mbuf becomes 208 bytes, then 24 in a
            // second mbuf.
            chunk = std::min(chunk, mbuf_trailing_space(n));
            std::memcpy(n->data, m->data + offset, static_cast<size_t>(chunk));
        }
        n->length = chunk;
        copied += chunk;
        offset += chunk;
        // The source advances only once it is used up; a partial chunk repeats on the same source.
        if (offset >= m->length) {
            m = m->next;
            offset = 0;
        }
        if (!to_end) length -= chunk;
        *tail = n;
        tail = &n->next;
    }
    // Nothing copied, for example when only empty mbufs follow offset, counts as a failure.
    if (!top) {
        mbstat.copy_failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // A source shorter than asked: the copy says how much it really holds.
    if (!to_end && length > 0 && (top->flags & MBUF_PACKET_HEADER)) mbuf_packet_header(top).total_length = copied;
    return top;
}

int mbuf_copy_data(const mbuf* chain, int offset, int length, void* buffer) {
    // 22 is EINVAL, as the header states.
    if (offset < 0 || length < 0) return 22;
    const mbuf* m = chain;
    // For lengths 10 and 10 with offset 10, this skips the first mbuf and copies from the start of
    // the second.
    while (m && offset >= m->length) {
        offset -= m->length;
        m = m->next;
    }
    if (!m && offset > 0) return 22;
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // The chain ended early; the buffer holds the bytes copied so far.
        if (!m) return 22;
        int chunk = std::min(length, m->length - offset);
        std::memcpy(out, m->data + offset, static_cast<size_t>(chunk));
        out += chunk;
        length -= chunk;
        offset = 0;
        m = m->next;
    }
    return 0;
}

// Appends n to m's chain, copying bytes into m's last mbuf while they fit and freeing each mbuf it
// absorbs. No packet total is updated here.
void mbuf_concatenate(mbuf* m, mbuf* n) {
    while (m->next) m = m->next;
    while (n) {
        // An external last mbuf never takes bytes. The first mbuf of n that does not fit is linked
        // as is, with everything after it.
        if ((m->flags & MBUF_EXTERNAL) || m->data + m->length + n->length >= mbuf_area_end(m)) {
            m->next = n;
            return;
        }
        std::memcpy(m->data + m->length, n->data, static_cast<size_t>(n->length));
        m->length += n->length;
        n = mbuf_free_one(n);
    }
}

// A positive count trims from the front, a negative one from the end.
void mbuf_trim(mbuf* chain, int count) {
    if (!chain) return;
    mbuf* m = chain;
    // From the front, emptied mbufs stay in the chain with length 0. For lengths 30 and 50 with
    // count 40, the first becomes 0 and the second 40, its data moved 10 forward.
    if (count >= 0) {
        int left = count;
        while (m && left > 0) {
            if (m->length <= left) {
                left -= m->length;
                m->length = 0;
                m = m->next;
            } else {
                m->length -= left;
                m->data += left;
                left = 0;
            }
        }
        // count - left is what was really removed, so a count past the chain's end lowers the
        // total only by the chain's length.
        if (chain->flags & MBUF_PACKET_HEADER) mbuf_packet_header(chain).total_length -= count - left;
        return;
    }
    int cut = -count;
    int total = 0;
    mbuf* last = chain;
    for (m = chain; m; m = m->next) {
        total += m->length;
        last = m;
    }
    // The last mbuf alone holds enough, so only its length changes.
    if (last->length >= cut) {
        last->length -= cut;
        if (chain->flags & MBUF_PACKET_HEADER) mbuf_packet_header(chain).total_length -= cut;
        return;
    }
    // Otherwise keep the first total - cut bytes. For lengths 100 and 20 with cut 50: keep is 70,
    // the first mbuf becomes 70 bytes and the second is freed.
    int keep = std::max(total - cut, 0);
    if (chain->flags & MBUF_PACKET_HEADER) mbuf_packet_header(chain).total_length = keep;
    for (m = chain; m; m = m->next) {
        if (m->length >= keep) {
            m->length = keep;
            mbuf_free_chain(m->next);
            m->next = nullptr;
            break;
        }
        keep -= m->length;
    }
}

// Makes the first length bytes contiguous in the head mbuf. On failure the whole chain is freed
// and null is returned.
mbuf* mbuf_pull_up(mbuf* chain, int length) {
    if (length <= chain->length) return chain;
    mbuf* n;
    mbuf* m = chain;
    // Reuses the head when it is not external, the bytes would fit after its data, and more mbufs
    // follow. length then counts only the bytes still missing.
    if (!(m->flags & MBUF_EXTERNAL) && m->data + length < mbuf_area_end(m) && m->next) {
        n = m;
        m = m->next;
        length -= n->length;
    } else {
        // A new head is a plain mbuf or, once given a header, a header mbuf, so 208 is the most it
        // can gather.
        if (length > MBUF_HEADER_DATA) {
            mbuf_free_chain(chain);
            mbstat.pull_up_failures.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        n = mbuf_get(m->type, 0);
        if (!n) {
            mbuf_free_chain(chain);
            mbstat.pull_up_failures.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        // Moving the header sets n's flags and points its data at the header area.
        if (m->flags & MBUF_PACKET_HEADER) mbuf_move_packet_header(n, m);
    }
    int space = static_cast<int>(mbuf_area_end(n) - (n->data + n->length));
    while (length > 0 && m) {
        // Takes at least max_protocol_header bytes when it can, to spare later pull-ups. With
        // length 20, max_protocol_header 60, space 200 and a 100-byte source, it copies 60.
        int count = std::min({std::max(length, max_protocol_header), space, m->length});
        std::memcpy(n->data + n->length, m->data, static_cast<size_t>(count));
        length -= count;
        m->length -= count;
        n->length += count;
        space -= count;
        if (m->length > 0) {
            m->data += count;
        } else {
            // mbuf_free_one returns the next source.
            m = mbuf_free_one(m);
        }
        if (space == 0) break;
    }
    if (length > 0) {
        n->next = nullptr;
        // next is cleared first so that only n is freed here; m and the rest go separately.
        mbuf_free_one(n);
        mbuf_free_chain(m);
        mbstat.pull_up_failures.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    n->next = m;
    return n;
}

namespace {

// Places `remain` bytes at the end of an area of `size` bytes, start
// rounded down to 4.
void align_at_end(mbuf* n, int size, int remain) { n->data += (size - remain) & ~3; }

}  // namespace

// The chain keeps the first offset bytes and the tail is returned. A bad or too large offset, or a
// failed allocation, returns null. For lengths 100 and 50 with offset 120, m is the second mbuf,
// len 20, remain 30.
mbuf* mbuf_split(mbuf* chain, int offset, int how) {
    if (offset < 0) return nullptr;
    mbuf* m = chain;
    int len = offset;
    while (m && len > m->length) {
        len -= m->length;
        m = m->next;
    }
    if (!m) return nullptr;
    int remain = m->length - len;
    mbuf* n;
    // The tail of a header chain gets its own header, holding the receiving interface and the rest
    // of the total.
    if (chain->flags & MBUF_PACKET_HEADER) {
        n = mbuf_get(chain->type, MBUF_PACKET_HEADER);
        if (!n) return nullptr;
        if (!(m->flags & MBUF_EXTERNAL) && remain > MBUF_HEADER_DATA) {
            // m cannot be the lead mbuf here (it holds more than a header
            // mbuf can): split its tail off as a plain mbuf.
            n->data += MBUF_HEADER_DATA;
            // m carries no packet header, so this call takes the plain branch. n stays an empty
            // header mbuf in front of the split-off bytes.
            mbuf* rest = mbuf_split(m, len, how);
            if (!rest) {
                zone_free(&mbuf_zone, n);
                return nullptr;
            }
            n->next = rest;
            mbuf_packet_header(n).receiving_interface = mbuf_packet_header(chain).receiving_interface;
            mbuf_packet_header(n).total_length = mbuf_packet_header(chain).total_length - offset;
            mbuf_packet_header(chain).total_length = offset;
            return n;
        }
        mbuf_packet_header(n).receiving_interface = mbuf_packet_header(chain).receiving_interface;
        mbuf_packet_header(n).total_length = mbuf_packet_header(chain).total_length - offset;
        mbuf_packet_header(chain).total_length = offset;
        if (m->flags & MBUF_EXTERNAL) {
            // No bytes are copied; the storage's count goes up.
            share_storage(n, m, m->data + len);
        } else {
            align_at_end(n, MBUF_HEADER_DATA, remain);
            std::memcpy(n->data, m->data + len, static_cast<size_t>(remain));
        }
    } else {
        // A split at an mbuf boundary allocates nothing and only unlinks.
        if (remain == 0) {
            n = m->next;
            m->next = nullptr;
            return n;
        }
        n = mbuf_get(m->type, 0);
        if (!n) return nullptr;
        if (m->flags & MBUF_EXTERNAL) {
            share_storage(n, m, m->data + len);
        } else {
            align_at_end(n, MBUF_PLAIN_DATA, remain);
            std::memcpy(n->data, m->data + len, static_cast<size_t>(remain));
        }
    }
    n->length = remain;
    m->length = len;
    n->next = m->next;
    m->next = nullptr;
    return n;
}

// Fills a new header chain from a flat buffer, with the receiving interface and total set in the
// first mbuf. offset bytes are left free before the first data. On failure everything built so far
// is freed.
mbuf* mbuf_from_buffer(const void* bytes, int length, int offset, net_interface* interface) {
    if (offset < 0 || offset > MBUF_HEADER_DATA || length < 1) return nullptr;
    const auto* in = static_cast<const uint8_t*>(bytes);
    mbuf* top = nullptr;
    mbuf** tail = &top;
    int left = length;
    while (left > 0) {
        mbuf* m;
        int room;
        if (!top) {
            // With length 100, offset 0 and max_link_header 16: 16 + 100 <= 232 and 16 < 208, so
            // the data starts 16 in with 192 bytes of room. Length 200 gets 192 bytes here and 8
            // in a following plain mbuf.
            if (left + offset < MBUF_MIN_CLUSTER) {
                m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
                room = MBUF_HEADER_DATA;
                // Room for a link header in front, unless the offset would
                // then push the data past the end of the area.
                if (m && max_link_header + left + offset < MBUF_PLAIN_DATA + 1 &&
                    max_link_header + offset < MBUF_HEADER_DATA) {
                    m->data += max_link_header;
                    room -= max_link_header;
                }
            } else {
                m = mbuf_get_cluster(MT_DATA, MBUF_PACKET_HEADER);
                room = MBUF_CLUSTER_SIZE;
            }
            if (!m) return nullptr;
            mbuf_packet_header(m).receiving_interface = interface;
            mbuf_packet_header(m).total_length = length;
            // offset is applied after the link-header space, and room shrinks by the same amount.
            m->data += offset;
            room -= offset;
        } else {
            // The offset moves only the first mbuf's data: a later one needs room for what is left.
            if (left < MBUF_MIN_CLUSTER) {
                m = mbuf_get(MT_DATA, 0);
                room = MBUF_PLAIN_DATA;
            } else {
                m = mbuf_get_cluster(MT_DATA, 0);
                room = MBUF_CLUSTER_SIZE;
            }
            if (!m) {
                mbuf_free_chain(top);
                return nullptr;
            }
        }
        int chunk = std::min(left, room);
        std::memcpy(m->data, in, static_cast<size_t>(chunk));
        m->length = chunk;
        in += chunk;
        left -= chunk;
        *tail = m;
        tail = &m->next;
    }
    return top;
}

int mbuf_chain_length(const mbuf* chain) {
    int total = 0;
    for (; chain; chain = chain->next) total += chain->length;
    return total;
}

// The record is found by its slab index in mbuf_zone; an address outside the zone gives null.
mbuf* mbuf_owning(const void* address) {
    int index = zone_index_of(&mbuf_zone, address);
    return index < 0 ? nullptr : reinterpret_cast<mbuf*>(zone_slot(&mbuf_zone, static_cast<uint32_t>(index)));
}

packet_tag* packet_tag_alloc(uint16_t id, uint16_t length, uint32_t cookie) {
    // The header and its length data bytes come in one block, which data() reaches as this + 1.
    // Allocation failure gives null.
    void* block = ::operator new(sizeof(packet_tag) + length, std::nothrow);
    if (!block) return nullptr;
    auto* t = static_cast<packet_tag*>(block);
    t->next = nullptr;
    t->id = id;
    t->length = length;
    t->cookie = cookie;
    t->free = packet_tag_free_default;
    return t;
}

void packet_tag_prepend(mbuf* m, packet_tag* tag) {
    // The newest tag goes first, so packet_tag_find returns it ahead of an older tag with the same
    // id.
    tag->next = mbuf_packet_header(m).tags;
    mbuf_packet_header(m).tags = tag;
}

packet_tag* packet_tag_find(mbuf* m, uint16_t id) {
    for (packet_tag* t = mbuf_packet_header(m).tags; t; t = t->next)
        if (t->id == id) return t;
    return nullptr;
}

void packet_tag_delete(mbuf* m, packet_tag* tag) {
    // Unlinks the tag if it is in the list; it is freed through its own callback in either case.
    for (packet_tag** p = &mbuf_packet_header(m).tags; *p; p = &(*p)->next) {
        if (*p == tag) {
            *p = tag->next;
            break;
        }
    }
    tag->free(tag);
}

void packet_tag_free_default(packet_tag* tag) { ::operator delete(static_cast<void*>(tag)); }

}  // namespace Kstn::System::Net
