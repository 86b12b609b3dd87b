// Socket buffers: records of mbufs with byte and storage accounting, water
// marks, a time-out, a mutex, a data condition, an I/O-lock condition and a
// list of event notes. Protocols append received data and drop acknowledged
// data here; the wake-up at the end of every change lets blocked senders,
// receivers and selectors go on.
//
// Records are chained through the first mbuf's next_packet; mbufs of a
// record through next. Accounting of an mbuf: its length counts as bytes
// (and as control bytes unless it is data, header or out-of-band), 256 as
// storage, plus 2048 with a cluster.
#pragma once

#include <cstdint>

#include "lib/stack/event/event_list.h"
#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

struct mbuf;
struct socket;
struct socket_address;

enum socket_buffer_state : int16_t {
    SBS_CANTSENDMORE = 0x10,
    SBS_CANTRCVMORE = 0x20,
    SBS_RCVATMARK = 0x40,
};

enum socket_buffer_flags : int16_t {
    SB_LOCK = 0x1,
    SB_WANT = 0x2,
    SB_WAIT = 0x4,
    SB_SEL = 0x8,
    SB_ASYNC = 0x10,
    SB_UPCALL = 0x20,
    SB_NOINTR = 0x40,
    SB_AIO = 0x80,
    SB_KNOTE = 0x100,
    SB_WAKEUP_MASK = 0x1bc,
};

struct socket_buffer {
    event_note_list notes;  // lock: this buffer's mutex
    stack_mutex mutex;
    int16_t state;  // socket_buffer_state; under mutex
    stack_condition data_condition;
    stack_condition io_condition;
    // Everything below is guarded by mutex.
    mbuf* first;
    mbuf* last;
    mbuf* last_record;
    uint32_t bytes;
    uint32_t high_water;
    uint32_t storage;
    uint32_t storage_limit;
    uint32_t control_bytes;
    int32_t low_water;
    int32_t timeout;  // ticks; 0 waits without limit
    int16_t flags;    // socket_buffer_flags
};

// min(high water - bytes, storage limit - storage), signed.
inline long socket_buffer_space(const socket_buffer* sb) {
    long a = static_cast<long>(sb->high_water) - static_cast<long>(sb->bytes);
    long b = static_cast<long>(sb->storage_limit) - static_cast<long>(sb->storage);
    return a < b ? a : b;
}

void socket_buffer_account(socket_buffer* sb, mbuf* m);
void socket_buffer_unaccount(socket_buffer* sb, mbuf* m);

int socket_reserve_buffers(socket* so, uint32_t send_size, uint32_t receive_size);
// 1 appended; 0 refused (the caller keeps and frees the chains). Mutex held.
int socket_buffer_append_address_locked(socket_buffer* sb, const socket_address* address, mbuf* data,
                                        mbuf* control);
int socket_buffer_append_address(socket_buffer* sb, const socket_address* address, mbuf* data, mbuf* control);
// Links m at the end of the buffer's data, merging small mbufs into n, the
// buffer's current last mbuf (null for an empty buffer). Mutex held.
void socket_buffer_compress_append(socket_buffer* sb, mbuf* m, mbuf* n);
// Stream data: compress_append after the buffer's last mbuf. Mutex held.
void socket_buffer_append_stream(socket_buffer* sb, mbuf* m);
void socket_buffer_drop(socket_buffer* sb, int count);
void socket_buffer_drop_record(socket_buffer* sb);
// Drops all data; high water and storage limit 0. Mutex held.
void socket_buffer_flush(socket_buffer* sb);
// A control message {length = size + 12, level, type, data} in a type-14
// mbuf; null when size is outside 0..2036 or buffers run out.
mbuf* control_message_create(const void* data, int size, int type, int level);
// The receive time stamp a socket's options ask for (binary time 0x2000
// before time of day 0x400), as a level-0xffff control message; null when
// they ask for none or buffers run out.
mbuf* control_message_time_stamp(int socket_options);

// Mutex held on entry, released on return.
void socket_buffer_wakeup(socket* so, socket_buffer* sb);
// Read and write wake-ups: take the buffer's mutex and wake when anyone
// waits or watches.
void socket_read_wakeup(socket* so);
void socket_write_wakeup(socket* so);
void socket_read_wakeup_locked(socket* so);   // receive mutex held; released
void socket_write_wakeup_locked(socket* so);  // send mutex held; released

// The buffer's I/O lock (keeps senders, or receivers, of one socket in
// line across waits). Mutex held. 35 when wait is false and it is taken.
int socket_buffer_io_lock(socket_buffer* sb, bool wait);
void socket_buffer_io_unlock(socket_buffer* sb);
// Waits for data or space: flag 4, the buffer's time-out; 35 when it
// passes. Mutex held.
int socket_buffer_wait(socket_buffer* sb);

// A socket buffer held for one send or receive: its mutex from the start,
// its I/O lock once taken, both released when the holder goes (the mutex
// taken again first when the I/O lock must go without it).
class socket_buffer_lock {
public:
    explicit socket_buffer_lock(socket_buffer* sb) : sb_(sb) { stack_lock(&sb_->mutex); }
    ~socket_buffer_lock() {
        if (io_held_) {
            relock();
            socket_buffer_io_unlock(sb_);
        }
        if (mutex_held_) stack_unlock(&sb_->mutex);
    }
    socket_buffer_lock(const socket_buffer_lock&) = delete;
    socket_buffer_lock& operator=(const socket_buffer_lock&) = delete;

    // Takes the I/O lock unless already held, waiting for it unless `wait`
    // is false: 0, or 35 (EWOULDBLOCK) when it is busy. Mutex held.
    int take_io(bool wait) {
        if (io_held_) return 0;
        int error = socket_buffer_io_lock(sb_, wait);
        io_held_ = error == 0;
        return error;
    }
    // Lets the I/O lock go (a waiting sender or receiver may go first).
    // Mutex held.
    void release_io() {
        if (!io_held_) return;
        socket_buffer_io_unlock(sb_);
        io_held_ = false;
    }
    // Waits for data or space (socket_buffer_wait): 0 when woken, else the
    // error. The I/O lock stays as it is. Mutex held.
    int wait() { return socket_buffer_wait(sb_); }
    // The mutex alone, let go around work that must not hold it and taken
    // again after.
    void unlock() {
        stack_unlock(&sb_->mutex);
        mutex_held_ = false;
    }
    void relock() {
        if (mutex_held_) return;
        stack_lock(&sb_->mutex);
        mutex_held_ = true;
    }

private:
    socket_buffer* sb_;
    bool mutex_held_ = true;
    bool io_held_ = false;
};

}  // namespace Kstn::System::Net
