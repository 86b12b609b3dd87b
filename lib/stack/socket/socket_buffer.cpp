// Socket buffer operations: reservation, appending records and stream data,
// dropping from the front, control messages, the I/O lock and wake-ups.
#include <algorithm>
#include <cstring>

#include "lib/stack/event/event_list.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Flag bit of an mbuf whose storage must not be written; socket_buffer_compress_append never
// copies bytes into an mbuf that has it.
constexpr uint32_t mbuf_read_only = 0x8;

// Only data, header and out-of-band mbufs count as data; any other type, such as an address or
// control mbuf, adds its length to control_bytes as well as to bytes.
bool counts_as_data(const mbuf* m) { return m->type == MT_DATA || m->type == MT_HEADER || m->type == MT_OOBDATA; }

// Storage is charged whatever the length: the record size, plus the whole external area when there
// is one, e.g. 256 + 2048 = 2304 for a clustered mbuf by the header's figures.
uint32_t storage_of(mbuf* m) {
    uint32_t s = MBUF_RECORD_SIZE;
    if (m->flags & MBUF_EXTERNAL) s += mbuf_ext(m).size;
    return s;
}

// The storage limit is eight times the size, capped at 262144: 8192 gives 65536, 40000 gives
// 262144. Callers check size against socket_buffer_max first, so the product stays within 32 bits.
// Low water is cut to high water so a reader never waits for more than the buffer can hold.
void reserve_one(socket_buffer* sb, uint32_t size) {
    sb->high_water = size;
    sb->storage_limit = std::min(size * socket_buffer_storage_factor, socket_buffer_storage_max);
    if (sb->low_water > static_cast<int32_t>(sb->high_water)) sb->low_water = static_cast<int32_t>(sb->high_water);
}

}  // namespace

// Must run for each mbuf linked into the buffer; socket_buffer_unaccount undoes exactly these
// three sums, so the totals return to zero once the buffer empties.
void socket_buffer_account(socket_buffer* sb, mbuf* m) {
    sb->bytes += static_cast<uint32_t>(m->length);
    if (!counts_as_data(m)) sb->control_bytes += static_cast<uint32_t>(m->length);
    sb->storage += storage_of(m);
}

// Reads the mbuf's length, type and external size, so it has to run before the mbuf is freed.
void socket_buffer_unaccount(socket_buffer* sb, mbuf* m) {
    sb->bytes -= static_cast<uint32_t>(m->length);
    if (!counts_as_data(m)) sb->control_bytes -= static_cast<uint32_t>(m->length);
    sb->storage -= storage_of(m);
}

// Takes send then receive, the same order socket_poll uses. Returns 0 or STACK_ENOBUFS. An
// oversized send size changes nothing. An oversized receive size flushes the send buffer, which
// also zeroes the send reservation it just set.
int socket_reserve_buffers(socket* so, uint32_t send_size, uint32_t receive_size) {
    stack_lock(&so->send.mutex);
    stack_lock(&so->receive.mutex);
    int error = 0;
    if (send_size > socket_buffer_max) {
        error = STACK_ENOBUFS;
    } else {
        reserve_one(&so->send, send_size);
        if (receive_size > socket_buffer_max) {
            socket_buffer_flush(&so->send);
            error = STACK_ENOBUFS;
        } else {
            reserve_one(&so->receive, receive_size);
            // A receive low water of 0 becomes 1, so a reader wakes on any byte. A send low water
            // of 0 becomes 2048, capped at high water: a 1024-byte send buffer gets 1024.
            if (so->receive.low_water == 0) so->receive.low_water = 1;
            if (so->send.low_water == 0) so->send.low_water = socket_send_low_water_default;
            if (so->send.low_water > static_cast<int32_t>(so->send.high_water))
                so->send.low_water = static_cast<int32_t>(so->send.high_water);
        }
    }
    stack_unlock(&so->receive.mutex);
    stack_unlock(&so->send.mutex);
    return error;
}

// Needs the data's packet-header total, so data without a header is refused. Needed space is
// address length plus data total plus every control length, e.g. 16 + 100 + 0 = 116.
// socket_buffer_space may be negative. On any refusal the chains are left untouched.
int socket_buffer_append_address_locked(socket_buffer* sb, const socket_address* address, mbuf* data,
                                        mbuf* control) {
    if (data && !(data->flags & MBUF_PACKET_HEADER)) return 0;
    long needed = address->length;
    if (data) needed += mbuf_packet_header(data).total_length;
    mbuf* control_last = nullptr;
    for (mbuf* n = control; n; n = n->next) {
        needed += n->length;
        control_last = n;
    }
    if (needed > socket_buffer_space(sb)) return 0;
    if (address->length > MBUF_PLAIN_DATA) return 0;
    mbuf* a = mbuf_get(MT_SONAME, 0);
    if (!a) return 0;
    std::memcpy(a->data, address, address->length);
    a->length = address->length;
    // The record becomes one next chain, address then control then data, so the receive side can
    // take the address off its head.
    if (control_last) {
        control_last->next = data;
        a->next = control;
    } else {
        a->next = data;
    }
    mbuf* last = a;
    // The loop charges each mbuf of the new record and finds its tail for sb->last.
    for (mbuf* n = a; n; n = n->next) {
        socket_buffer_account(sb, n);
        last = n;
    }
    // Records are chained through next_packet of their first mbuf, so the new one hangs off the
    // previous record head or, in an empty buffer, becomes first.
    if (sb->last_record) {
        sb->last_record->next_packet = a;
    } else {
        sb->first = a;
    }
    sb->last_record = a;
    sb->last = last;
    return 1;
}

int socket_buffer_append_address(socket_buffer* sb, const socket_address* address, mbuf* data, mbuf* control) {
    stack_lock_guard g(&sb->mutex);
    return socket_buffer_append_address_locked(sb, address, data, control);
}

// Once any mbuf of m carries end-of-record, the flag is cleared on every mbuf that is linked and
// is set again only on the final tail.
void socket_buffer_compress_append(socket_buffer* sb, mbuf* m, mbuf* n) {
    bool eor = false;
    while (m) {
        eor = eor || (m->flags & MBUF_END_OF_RECORD);
        mbuf* next_or_n = m->next ? m->next : n;
        // An empty mbuf is dropped unless it carries an end of record that the next mbuf, of
        // another type, could not carry.
        if (m->length == 0 && (!eor || (next_or_n && next_or_n->type == m->type))) {
            if (sb->last_record == m) sb->last_record = m->next;
            m = mbuf_free_one(m);
            continue;
        }
        // Merging needs a writable, unshared tail that is not a record end, and at most 512 bytes
        // of the same type that fit its trailing space. Only bytes grow: 100 bytes merged into n
        // add 100 to bytes and nothing to storage, because m's storage was never charged.
        if (n && !(n->flags & (MBUF_END_OF_RECORD | mbuf_read_only)) &&
            (!(n->flags & MBUF_EXTERNAL) ||
             std::atomic_ref<uint32_t>(*mbuf_ext(n).reference_count).load() == 1) &&
            m->length <= 512 && m->length <= mbuf_trailing_space(n) && n->type == m->type) {
            std::memcpy(n->data + n->length, m->data, static_cast<size_t>(m->length));
            n->length += m->length;
            sb->bytes += static_cast<uint32_t>(m->length);
            if (!counts_as_data(m)) sb->control_bytes += static_cast<uint32_t>(m->length);
            m = mbuf_free_one(m);
            continue;
        }
        // Otherwise m is relinked alone. Its next is saved first and then cut, so each kept mbuf
        // ends the chain until the following one is linked.
        if (n) {
            n->next = m;
        } else {
            sb->first = m;
            if (!sb->last_record) sb->last_record = m;
        }
        sb->last = m;
        socket_buffer_account(sb, m);
        n = m;
        m->flags &= ~MBUF_END_OF_RECORD;
        m = m->next;
        n->next = nullptr;
    }
    if (eor && n) n->flags |= MBUF_END_OF_RECORD;
}

// A buffer without a first mbuf may still hold stale tail pointers; clearing them makes
// compress_append start with a null n and set first.
void socket_buffer_append_stream(socket_buffer* sb, mbuf* m) {
    if (!sb->first) sb->last = sb->last_record = nullptr;
    socket_buffer_compress_append(sb, m, sb->last);
    if (!sb->last_record) sb->last_record = sb->first;
}

// Frees whole mbufs from the front, crossing into later records, and trims the last one partly
// used. Mbufs of 100 and 200 with count 150: the first is freed, count becomes 50, and the second
// keeps 150 bytes. A trim lowers bytes only, not storage.
void socket_buffer_drop(socket_buffer* sb, int count) {
    mbuf* m = sb->first;
    mbuf* next_record = m ? m->next_packet : nullptr;
    while (count > 0) {
        if (!m) {
            if (!next_record) break;  // never more than the buffer holds
            m = next_record;
            next_record = m->next_packet;
            continue;
        }
        if (m->length > count) {
            m->length -= count;
            m->data += count;
            sb->bytes -= static_cast<uint32_t>(count);
            if (!counts_as_data(m)) sb->control_bytes -= static_cast<uint32_t>(count);
            break;
        }
        count -= m->length;
        socket_buffer_unaccount(sb, m);
        m = mbuf_free_one(m);
    }
    // Empty mbufs left at the front are freed too, so the buffer never starts with one.
    while (m && m->length == 0) {
        socket_buffer_unaccount(sb, m);
        m = mbuf_free_one(m);
    }
    if (m) {
        sb->first = m;
        // The surviving mbuf is now the record head, so it has to carry the link to the following
        // record.
        m->next_packet = next_record;
    } else {
        sb->first = next_record;
    }
    m = sb->first;
    if (!m) {
        sb->last = nullptr;
        sb->last_record = nullptr;
    } else if (!m->next_packet) {
        sb->last_record = m;
    }
}

// Frees each mbuf of the first record with its accounting. An empty buffer only gets its tail
// pointers cleared.
void socket_buffer_drop_record(socket_buffer* sb) {
    mbuf* m = sb->first;
    if (m) {
        sb->first = m->next_packet;
        while (m) {
            socket_buffer_unaccount(sb, m);
            m = mbuf_free_one(m);
        }
    }
    if (!sb->first) {
        sb->last = nullptr;
        sb->last_record = nullptr;
    }
}

void socket_buffer_flush(socket_buffer* sb) {
    while (sb->first) socket_buffer_drop_record(sb);
    // The counters are zeroed outright after the records are gone, and the reservation with them.
    sb->bytes = sb->storage = sb->control_bytes = 0;
    sb->high_water = 0;
    sb->storage_limit = 0;
}

// The header is three 32-bit words: unpadded total, level and type. The data follows, and the
// whole is zero-padded to a multiple of 4. Size 5 gives total 17 and length 20; size 2036 gives
// 2048.
mbuf* control_message_create(const void* data, int size, int type, int level) {
    if (size < 0 || size > control_max_size - control_header_size) return nullptr;
    int total = control_header_size + size;
    int padded = (total + 3) & ~3;
    mbuf* m = padded > MBUF_PLAIN_DATA ? mbuf_get_cluster(MT_CONTROL, 0) : mbuf_get(MT_CONTROL, 0);
    if (!m) return nullptr;
    // Also refuses when even the chosen area cannot hold the padded message.
    if (padded > mbuf_area_size(m)) {
        mbuf_free_one(m);
        return nullptr;
    }
    std::memset(m->data, 0, static_cast<size_t>(padded));
    uint32_t header[3] = {static_cast<uint32_t>(total), static_cast<uint32_t>(level), static_cast<uint32_t>(type)};
    std::memcpy(m->data, header, sizeof header);
    if (size) std::memcpy(m->data + control_header_size, data, static_cast<size_t>(size));
    m->length = padded;
    return m;
}

mbuf* control_message_time_stamp(int options) {
    // Binary time is tested first, so with both options set only it is sent.
    if (options & socket_option::bintime) {
        precise_time_value t;
        precise_time(&t);
        return control_message_create(&t, sizeof t, 4, socket_option_level);
    }
    if (options & socket_option::timestamp) {
        timeval tv;
        current_time(&tv);
        // Two 64-bit values: 16 bytes of data, total 28, already a multiple of 4.
        int64_t pair[2] = {tv.seconds, tv.microseconds};
        return control_message_create(pair, sizeof pair, 2, socket_option_level);
    }
    return nullptr;
}

// SB_SEL is cleared, so a poller must set it again in socket_poll. Waiters are broadcast only when
// one set SB_WAIT. The upcall flag is read while the mutex is still held, and the upcall runs
// after release, so it may take the mutex itself.
void socket_buffer_wakeup(socket* so, socket_buffer* sb) {
    sb->flags &= ~SB_SEL;
    if (sb->flags & SB_WAIT) {
        sb->flags &= ~SB_WAIT;
        condition_broadcast(&sb->data_condition);
    }
    event_list_post(&sb->notes, 0, true);
    bool upcall = (sb->flags & SB_UPCALL) != 0;
    stack_unlock(&sb->mutex);
    if (upcall && so->upcall) so->upcall(so, so->upcall_argument, 1);
}

void socket_read_wakeup_locked(socket* so) {
    // SB_WAKEUP_MASK includes SB_SEL and SB_WAIT, so only watched buffers pay for the wake-up.
    // Either branch releases the mutex.
    if (so->receive.flags & SB_WAKEUP_MASK) {
        socket_buffer_wakeup(so, &so->receive);
    } else {
        stack_unlock(&so->receive.mutex);
    }
}

void socket_write_wakeup_locked(socket* so) {
    if (so->send.flags & SB_WAKEUP_MASK) {
        socket_buffer_wakeup(so, &so->send);
    } else {
        stack_unlock(&so->send.mutex);
    }
}

void socket_read_wakeup(socket* so) {
    stack_lock(&so->receive.mutex);
    socket_read_wakeup_locked(so);
}

void socket_write_wakeup(socket* so) {
    stack_lock(&so->send.mutex);
    socket_write_wakeup_locked(so);
}

// A loop, because a broadcast wakes every waiter and only one of them gets the lock; SB_WANT asks
// the unlocker to broadcast.
int socket_buffer_io_lock(socket_buffer* sb, bool wait) {
    while (sb->flags & SB_LOCK) {
        if (!wait) return STACK_EWOULDBLOCK;
        sb->flags |= SB_WANT;
        condition_wait(sb->io_condition, &sb->mutex);
    }
    sb->flags |= SB_LOCK;
    return 0;
}

// The broadcast happens only when someone set SB_WANT while the lock was held.
void socket_buffer_io_unlock(socket_buffer* sb) {
    sb->flags &= ~SB_LOCK;
    if (sb->flags & SB_WANT) {
        sb->flags &= ~SB_WANT;
        condition_broadcast(&sb->io_condition);
    }
}

// SB_WAIT makes socket_buffer_wakeup broadcast data_condition to end this wait.
int socket_buffer_wait(socket_buffer* sb) {
    sb->flags |= SB_WAIT;
    return condition_timed_wait(sb->data_condition, &sb->mutex, sb->timeout);
}

}  // namespace Kstn::System::Net
