// The descriptor table, open-file records, allocation (lowest free first,
// growing 20 -> 64 -> 128), lookup with references, close and descriptor
// control.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

// The stack's single process record; descriptor_table_init gives it a table and the release
// callback clears it again.
process_record stack_process;
zone files_zone;
int open_file_count;

namespace {

// Guards the open-file list and open_file_count; file_alloc takes it before the table lock.
shared_exclusive_lock filelist_lock;
// Head of the doubly linked open-file list. Each record's list_prev points at the pointer that
// refers to it, so unlinking needs no search.
open_file* open_file_list;
// Read without a lock by link_attach and link_events_source; null until link_events_set_source
// succeeds.
std::atomic<link_event_source*> link_source{nullptr};

// Operations of a file that is unset or closed: they fail with EBADF, except poll, which reports
// no events.
int no_stat(open_file*, file_status*) { return STACK_EBADF; }
int bad_read(open_file*, io_transfer*, call_context*) { return STACK_EBADF; }
int bad_ioctl(open_file*, unsigned long, void*, call_context*) { return STACK_EBADF; }
int bad_poll(open_file*, int, call_context*) { return 0; }
int bad_attach(open_file*, event_note*) { return STACK_EBADF; }
int bad_close(open_file*, call_context*) { return STACK_EBADF; }

// Notes attach only when a source with an attach hook exists and the file watches that source's
// interface; otherwise ENODEV.
int link_attach(open_file* file, event_note* note) {
    link_event_source* s = link_source.load();
    if (!s || !s->attach || file->data != s->interface) return STACK_ENODEV;
    return s->attach(file, note);
}

// Rounds up to a multiple of 32 so the in-use bitmap covers whole words: 40 becomes 64, and 64
// stays 64.
int round_up_32(int n) { return (n + 31) & ~31; }

// Null when there is no context or process, and callers turn that into EBADF.
descriptor_table* table_of(call_context* context) {
    return context && context->process ? context->process->table : nullptr;
}

}  // namespace

const file_operations bad_file_ops = {bad_read, bad_read, bad_ioctl, bad_poll, bad_attach, no_stat, bad_close, 0};
// The last field of 1 marks socket files as passable; the other operation sets use 0.
const file_operations socket_file_ops = {socket_file_read,  socket_file_write,          socket_file_ioctl,
                                         socket_file_poll,  socket_attach_event_filter, socket_file_stat,
                                         socket_file_close, 1};
const file_operations link_event_file_ops = {bad_read, bad_read, bad_ioctl, bad_poll, link_attach, no_stat,
                                             link_event_close, 0};

void link_events_set_source(void* interface, int (*attach)(open_file*, event_note*)) {
    // Kept for the life of the load: attach may read it at any time.
    auto* s = tracked_new<link_event_source>(interface, attach);
    if (!s) return;
    link_source.store(s);
}

// Returns a copy, so the caller gets one consistent interface and hook pair; both are null before
// any source is set.
link_event_source link_events_source() {
    link_event_source* s = link_source.load();
    return s ? *s : link_event_source{nullptr, nullptr};
}

descriptor_table* descriptor_table_create() {
    auto* t = new (std::nothrow) descriptor_table{};
    if (!t) return nullptr;
    if (!stack_mutex_init(&t->mutex) || !(t->condition = condition_create())) {
        stack_mutex_destroy(&t->mutex);
        delete t;
        return nullptr;
    }
    // A new table starts on its embedded arrays; descriptor_table_grow moves it to heap blocks,
    // and destroy frees only those.
    t->slots = t->embedded_slots;
    t->slot_flags = t->embedded_flags;
    t->in_use = t->embedded_in_use;
    t->capacity = descriptor_initial_capacity;
    t->highest_used = -1;
    t->lowest_free = 0;
    t->creation_mask = 18;
    t->references = 1;
    t->holds = 1;
    return t;
}

void descriptor_table_destroy(descriptor_table* t) {
    // Once grown, slot_flags lives inside the slots block, so freeing slots frees it too.
    if (t->slots != t->embedded_slots) std::free(t->slots);
    if (t->in_use != t->embedded_in_use) std::free(t->in_use);
    condition_destroy(&t->condition);
    stack_mutex_destroy(&t->mutex);
    delete t;
}

void descriptor_table_init() {
    static std::once_flag once;
    // call_once sets up the zone, lock and table only once, even when calls repeat or race; a
    // table that cannot be made aborts the process.
    std::call_once(once, [] {
        kernel_init();
        zone_create("Files", static_cast<int>(sizeof(open_file)), nullptr, nullptr, &files_zone);
        zone_set_capacity(&files_zone, files_zone_capacity);
        shared_exclusive_lock_init(&filelist_lock, "filelist lock");
        stack_process.table = descriptor_table_create();
        if (!stack_process.table) {
            std::fprintf(stderr, "stack: no memory for the descriptor table\n");
            std::abort();
        }
        // Returned when the library unloads (its open files are zone items).
        stack_at_release(
            [](void*) {
                if (descriptor_table* t = stack_process.table) {
                    stack_process.table = nullptr;
                    descriptor_table_destroy(t);
                }
            },
            nullptr);
    });
}

// Long form: waits until no one holds the table, marks it busy 2 and drops the mutex, so the
// holder may block or call out while other lockers wait on the condition.
void descriptor_table_lock(descriptor_table* t) {
    stack_lock(&t->mutex);
    // waiters counts threads inside the wait loop, so unlock broadcasts only when someone is
    // waiting.
    t->waiters += 1;
    while (t->busy) condition_wait(t->condition, &t->mutex);
    t->waiters -= 1;
    t->busy = 2;
    stack_unlock(&t->mutex);
}

// Short form: the same wait, but it returns with the mutex still held and busy 1, so every other
// locker blocks on the mutex meanwhile.
void descriptor_table_lock_short(descriptor_table* t) {
    stack_lock(&t->mutex);
    t->waiters += 1;
    while (t->busy) condition_wait(t->condition, &t->mutex);
    t->waiters -= 1;
    t->busy = 1;
}

void descriptor_table_unlock(descriptor_table* t) {
    // In the short form the mutex is already held; otherwise unlock takes it here to clear busy
    // and wake waiters.
    if (t->busy != 1) stack_lock(&t->mutex);
    t->busy = 0;
    if (t->waiters) condition_broadcast(&t->condition);
    stack_unlock(&t->mutex);
}

// Scans bits from low up to the smaller of size and capacity. When none is free it returns
// max(low, limit), a value at or past capacity that callers read as full. Example: capacity 32,
// all in use, low 5 returns 32.
int descriptor_bitmap_find_free(descriptor_table* t, int low, int size) {
    int limit = std::min(size, t->capacity);
    for (int fd = low; fd < limit; ++fd) {
        if (!(t->in_use[fd / 32] & (1u << (fd % 32)))) return fd;
    }
    return std::max(low, limit);
}

// Scans down from just below min(size, capacity) to low and returns the highest set bit, or -1 if
// none is set.
int descriptor_last_used(descriptor_table* t, int low, int size) {
    for (int fd = std::min(size, t->capacity) - 1; fd >= low; --fd) {
        if (t->in_use[fd / 32] & (1u << (fd % 32))) return fd;
    }
    return -1;
}

void descriptor_table_grow(descriptor_table* t, int wanted) {
    int capacity = round_up_32(wanted);
    if (capacity <= t->capacity) return;
    // Allocations happen with the table released; a concurrent grower wins.
    bool short_form = t->busy == 1;
    descriptor_table_unlock(t);
    // One block holds capacity pointers followed by the per-slot flag bytes. With 8-byte pointers
    // and capacity 64 it is 832 bytes, and the flags start at byte 512. calloc zeroes the new
    // slots, flags and bits.
    auto* slots = static_cast<open_file**>(std::calloc(static_cast<size_t>(capacity), 5 + sizeof(open_file*)));
    auto* in_use = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(capacity / 32), sizeof(uint32_t)));
    if (short_form) {
        descriptor_table_lock_short(t);
    } else {
        descriptor_table_lock(t);
    }
    // A failed allocation, or a table another thread already grew this far, keeps the old arrays;
    // callers notice by the unchanged capacity.
    if (!slots || !in_use || t->capacity >= capacity) {
        std::free(slots);
        std::free(in_use);
        return;
    }
    auto* flags = reinterpret_cast<uint8_t*>(slots + capacity);
    // Only the old capacity is copied; entries above it stay zero.
    std::memcpy(slots, t->slots, sizeof(open_file*) * static_cast<size_t>(t->capacity));
    std::memcpy(flags, t->slot_flags, static_cast<size_t>(t->capacity));
    std::memcpy(in_use, t->in_use, sizeof(uint32_t) * static_cast<size_t>((t->capacity + 31) / 32));
    if (t->slots != t->embedded_slots) std::free(t->slots);
    if (t->in_use != t->embedded_in_use) std::free(t->in_use);
    t->slots = slots;
    t->slot_flags = flags;
    t->in_use = in_use;
    t->capacity = capacity;
}

// The caller holds the table, because growing may release it and take it again.
int descriptor_alloc(descriptor_table* t, int minimum, int* out) {
    int fd;
    for (;;) {
        // The scan starts at the larger of the lowest-free hint and minimum, with a negative
        // minimum read as 0. A result at or past capacity but below descriptor_limit means the
        // table must grow first.
        fd = descriptor_bitmap_find_free(t, std::max(t->lowest_free, std::max(minimum, 0)), descriptor_limit);
        if (fd >= descriptor_limit) return STACK_EMFILE;
        if (fd < t->capacity) break;
        int before = t->capacity;
        // Doubles, capped at descriptor_limit and rounded up by grow: 20 becomes 64, then 128.
        descriptor_table_grow(t, std::min(t->capacity * 2, descriptor_limit));
        if (t->capacity == before) return STACK_ENOMEM;
    }
    t->slot_flags[fd] = 0;
    t->in_use[fd / 32] |= 1u << (fd % 32);
    if (fd > t->highest_used) t->highest_used = fd;
    // Moves the hint to the next free slot above fd, or to capacity when none is left.
    if (fd == t->lowest_free) t->lowest_free = descriptor_bitmap_find_free(t, fd + 1, t->capacity);
    *out = fd;
    return 0;
}

namespace {

// Clears the slot, its flags and its bit, lowers the lowest-free hint, and when the top descriptor
// is freed finds the new highest in use (-1 when empty).
void descriptor_free_slot(descriptor_table* t, int fd) {
    t->slots[fd] = nullptr;
    t->slot_flags[fd] = 0;
    t->in_use[fd / 32] &= ~(1u << (fd % 32));
    if (fd < t->lowest_free) t->lowest_free = fd;
    if (fd == t->highest_used) t->highest_used = descriptor_last_used(t, 0, fd);
}

}  // namespace

// The new file sits in the lowest free descriptor with bad_file_ops, so lookups reject it until
// the caller installs real operations and data.
int file_alloc(call_context* context, open_file** out_file, int* out_descriptor) {
    descriptor_table* t = table_of(context);
    if (!t) return STACK_EBADF;
    void* item = zone_alloc(&files_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO);
    shared_exclusive_lock_exclusive(&filelist_lock);
    // Fails with ENFILE when the zone gives no item or the count reaches maxfiles less the
    // reserve.
    if (!item || open_file_count >= maxfiles - open_files_reserve || open_file_count >= maxfiles) {
        shared_exclusive_lock_unlock(&filelist_lock);
        if (item) zone_free(&files_zone, item);
        return STACK_ENFILE;
    }
    auto* f = new (item) open_file{};
    open_file_count += 1;
    f->lock = mutex_pool_next(file_lock_pool);
    // One reference belongs to the descriptor slot; a caller that asks for the file gets a second
    // of its own.
    f->references = out_file ? 2 : 1;
    f->operations = &bad_file_ops;
    descriptor_table_lock(t);
    // The new file is linked right after the file in descriptor 0 when that one is listed,
    // otherwise at the list head.
    open_file* after = t->capacity > 0 ? t->slots[0] : nullptr;
    if (after && after->list_prev) {
        f->list_next = after->list_next;
        f->list_prev = &after->list_next;
        if (after->list_next) after->list_next->list_prev = &f->list_next;
        after->list_next = f;
    } else {
        f->list_next = open_file_list;
        f->list_prev = &open_file_list;
        if (open_file_list) open_file_list->list_prev = &f->list_next;
        open_file_list = f;
    }
    // The filelist lock is dropped only once the table lock is held, which keeps the
    // filelist-then-table order.
    shared_exclusive_lock_unlock(&filelist_lock);
    int fd = -1;
    int error = descriptor_alloc(t, 0, &fd);
    if (error) {
        descriptor_table_unlock(t);
        // Drops the caller's reference, then the slot's, so the last release frees the record.
        if (out_file) file_release(f, context);
        file_release(f, context);
        return error;
    }
    t->slots[fd] = f;
    descriptor_table_unlock(t);
    if (out_file) *out_file = f;
    *out_descriptor = fd;
    return 0;
}

void file_reference(open_file* f) {
    stack_lock_guard g(f->lock);
    f->references += 1;
}

// Only the caller that takes the count to zero runs file_release_last, and it does so outside the
// file's lock.
int file_release(open_file* f, call_context* context) {
    stack_lock(f->lock);
    f->references -= 1;
    int left = f->references;
    stack_unlock(f->lock);
    if (left > 0) return 0;
    return file_release_last(f, context);
}

// Runs the type's close unless the file is on bad_file_ops, then unlinks it if it is listed,
// destroys it and returns it to the zone. The result is close's error; a negative count only
// prints a message.
int file_release_last(open_file* f, call_context* context) {
    if (f->references < 0) std::fprintf(stderr, " panic fdrop: count < 0\n");
    int error = 0;
    if (f->operations != &bad_file_ops) error = f->operations->close(f, context);
    shared_exclusive_lock_exclusive(&filelist_lock);
    if (f->list_prev) {
        *f->list_prev = f->list_next;
        if (f->list_next) f->list_next->list_prev = f->list_prev;
    }
    open_file_count -= 1;
    shared_exclusive_lock_unlock(&filelist_lock);
    f->~open_file();
    zone_free(&files_zone, f);
    return error;
}

// With hold, success leaves the caller a reference and the table unlocked. Without hold, the table
// stays locked in short form and the caller must unlock it. Files still on bad_file_ops read as
// EBADF, and the fourth argument is unused.
int file_from_descriptor(call_context* context, int fd, open_file** out, int, bool hold) {
    descriptor_table* t = table_of(context);
    *out = nullptr;
    if (!t) return STACK_EBADF;
    descriptor_table_lock_short(t);
    open_file* f = (fd >= 0 && fd < t->capacity) ? t->slots[fd] : nullptr;
    if (!f || f->operations == &bad_file_ops) {
        descriptor_table_unlock(t);
        return STACK_EBADF;
    }
    if (hold) {
        file_reference(f);
        descriptor_table_unlock(t);
    }
    *out = f;
    return 0;
}

// The socket reference is taken before the file reference is dropped, so the caller ends up
// holding only the socket; out_flags is read under the file's lock.
int socket_file_from_descriptor(call_context* context, int fd, socket** out, uint32_t* out_flags) {
    open_file* f = nullptr;
    *out = nullptr;
    int error = file_from_descriptor(context, fd, &f, 0, true);
    if (error) return error;
    if (f->type != FILE_SOCKET) {
        file_release(f, context);
        return STACK_ENOTSOCK;
    }
    auto* so = static_cast<socket*>(f->data);
    socket_reference(so);
    if (out_flags) {
        stack_lock_guard g(f->lock);
        *out_flags = f->flags;
    }
    *out = so;
    file_release(f, context);
    return 0;
}

// Looks the descriptor up in a given table through a temporary process record; on success the
// caller owns a file reference and must release it.
int socket_from_descriptor(descriptor_table* t, int fd, open_file** out) {
    process_record p{t};
    call_context c{&p, 0, 0};
    int error = file_from_descriptor(&c, fd, out, 0, true);
    if (error) return error;
    if ((*out)->type != FILE_SOCKET) {
        file_release(*out, &c);
        *out = nullptr;
        return STACK_ENOTSOCK;
    }
    return 0;
}

// The slot is cleared under the table lock before notes are removed and the slot's reference is
// dropped, so other lookups stop finding the file first. The result comes from close only if this
// release is the last.
int descriptor_close(call_context* context, int fd) {
    descriptor_table* t = table_of(context);
    if (!t) return STACK_EBADF;
    descriptor_table_lock(t);
    open_file* f = (fd >= 0 && fd < t->capacity) ? t->slots[fd] : nullptr;
    if (!f) {
        descriptor_table_unlock(t);
        return STACK_EBADF;
    }
    descriptor_free_slot(t, fd);
    descriptor_table_unlock(t);
    // Notes are matched by descriptor and file, so a descriptor handed out
    // again meanwhile keeps its own registrations.
    event_notes_close_descriptor(context, fd, f);
    return file_release(f, context);
}

// Frees the descriptor only while it still holds f, so a descriptor that was closed and handed out
// again is left alone.
void descriptor_undo_alloc(descriptor_table* t, open_file* f, int fd, call_context* context) {
    descriptor_table_lock(t);
    if (fd >= 0 && fd < t->capacity && t->slots[fd] == f) {
        descriptor_free_slot(t, fd);
        descriptor_table_unlock(t);
        file_release(f, context);
        return;
    }
    descriptor_table_unlock(t);
}

// Command 3 reads the file's flags and command 4 replaces them; any other command fails with
// EINVAL. Commands outside 0 to 3, 4 included, run under giant_lock.
int stack_fcntl(call_context* context, int fd, int command, intptr_t argument) {
    descriptor_table* t = table_of(context);
    if (!t) return STACK_EBADF;
    bool giant = command < 0 || command > 3;
    if (giant) stack_lock(&giant_lock);
    int error = 0;
    descriptor_table_lock(t);
    open_file* f = (fd >= 0 && fd < t->capacity) ? t->slots[fd] : nullptr;
    if (!f) {
        descriptor_table_unlock(t);
        error = STACK_EBADF;
    } else if (command == 3) {
        stack_lock(f->lock);
        // Reports the flags less one in context->result.
        context->result = static_cast<intptr_t>(f->flags) - 1;
        stack_unlock(f->lock);
        descriptor_table_unlock(t);
    } else if (command == 4) {
        stack_lock(f->lock);
        // This extra reference keeps the file alive while its ioctls run after the table is
        // released.
        f->references += 1;
        f->flags =
            (f->flags & ~open_file_flag::fcntl_mask) | (static_cast<uint32_t>(argument) & open_file_flag::fcntl_mask);
        uint32_t flags = f->flags;
        stack_unlock(f->lock);
        descriptor_table_unlock(t);
        int value = (flags & open_file_flag::nonblocking) ? 1 : 0;
        error = f->operations->ioctl(f, socket_ioctl::set_nonblocking, &value, context);
        if (!error) {
            value = (flags & open_file_flag::async) ? 1 : 0;
            error = f->operations->ioctl(f, socket_ioctl::set_async, &value, context);
            // If async cannot be set, nonblocking is cleared in the flags and in the socket and
            // the async error is returned. A failure setting nonblocking returns at once and keeps
            // the new flags.
            if (error) {
                stack_lock(f->lock);
                f->flags &= ~open_file_flag::nonblocking;
                stack_unlock(f->lock);
                value = 0;
                f->operations->ioctl(f, socket_ioctl::set_nonblocking, &value, context);
            }
        }
        file_release(f, context);
    } else {
        descriptor_table_unlock(t);
        error = STACK_EINVAL;
    }
    if (giant) stack_unlock(&giant_lock);
    return error;
}

// Drops the interface pointer and puts the file on bad_file_ops; nothing else is released.
int link_event_close(open_file* f, call_context*) {
    f->data = nullptr;
    f->operations = &bad_file_ops;
    return 0;
}

}  // namespace Kstn::System::Net
