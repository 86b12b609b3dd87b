// Descriptors and open files: the one process-wide descriptor table, the
// open_file records with their reference counts and per-type operations,
// and the call context every descriptor-level call carries.
//
// Lock order: giant_lock -> the table lock -> an open file's lock;
// "filelist lock" -> the table lock. The table lock is a busy state under
// the table's mutex: the long form releases the mutex while held (so the
// holder may wait), the short form keeps it for a quick lookup.
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"
#include "lib/stack/socket/socket_limits.h"

namespace Kstn::System::Net {

struct socket;
struct event_queue;
struct event_note;
struct io_transfer;
struct open_file;
struct descriptor_table;
struct zone;

struct process_record {
    descriptor_table* table;
};

struct call_context {
    process_record* process;
    intptr_t result;
    intptr_t result2;
};

// The stack's one process and a context for calls made on its behalf.
extern process_record stack_process;
inline call_context process_context() { return {&stack_process, 0, 0}; }

struct file_status {
    uint16_t mode;
    uint16_t spare;
    uint32_t pad;
    int64_t size;
    uint32_t block_size;
    uint8_t rest[100];
};
static_assert(sizeof(file_status) == 120);

enum open_file_type : int16_t {
    FILE_SOCKET = 2,
    FILE_LINK_EVENTS = 4,
    FILE_EVENT_QUEUE = 5,
};

namespace open_file_flag {
inline constexpr uint32_t read = 1;
inline constexpr uint32_t write = 2;
inline constexpr uint32_t nonblocking = 4;
inline constexpr uint32_t async = 0x40;
inline constexpr uint32_t fcntl_mask = 0x101cc;
}  // namespace open_file_flag

struct file_operations {
    int (*read)(open_file* file, io_transfer* io, call_context* context);
    int (*write)(open_file* file, io_transfer* io, call_context* context);
    int (*ioctl)(open_file* file, unsigned long command, void* data, call_context* context);
    int (*poll)(open_file* file, int events, call_context* context);
    int (*attach_event_filter)(open_file* file, event_note* note);
    int (*stat)(open_file* file, file_status* status);
    int (*close)(open_file* file, call_context* context);
    int flags;  // 1: may be passed
};

struct open_file {
    open_file* list_next;
    open_file** list_prev;
    int16_t type;
    void* data;       // socket, event queue or interface; under the table lock
    uint32_t flags;   // under lock
    stack_mutex* lock;
    const file_operations* operations;
    void* credentials;
    int32_t references;  // under lock
};

struct descriptor_table {
    open_file** slots;
    uint8_t* slot_flags;
    int capacity;
    uint32_t* in_use;
    int highest_used;
    int lowest_free;
    uint16_t creation_mask;
    uint16_t references;
    uint16_t holds;
    stack_mutex mutex;
    int busy;  // 0 free, 1 short form (mutex held), 2 long form
    int waiters;
    event_queue* queues;  // the process's event queues, under the table lock
    int shared_close[2];
    stack_condition condition;
    // The initial arrays live in the table itself.
    open_file* embedded_slots[descriptor_initial_capacity];
    uint8_t embedded_flags[descriptor_initial_capacity];
    uint32_t embedded_in_use[1];
};

extern const file_operations bad_file_ops;
extern const file_operations socket_file_ops;
extern const file_operations link_event_file_ops;
extern zone files_zone;
extern int open_file_count;  // under the filelist lock

// Creates the "Files" zone, the filelist lock and the process's table once.
void descriptor_table_init();
// A fresh table (tests give each case its own process record).
descriptor_table* descriptor_table_create();
void descriptor_table_destroy(descriptor_table* table);

void descriptor_table_lock(descriptor_table* table);        // long form
void descriptor_table_lock_short(descriptor_table* table);  // short form
void descriptor_table_unlock(descriptor_table* table);

int file_alloc(call_context* context, open_file** out_file, int* out_descriptor);
int descriptor_alloc(descriptor_table* table, int minimum, int* out_descriptor);  // table held
void descriptor_table_grow(descriptor_table* table, int wanted);                   // table held (long)
int descriptor_bitmap_find_free(descriptor_table* table, int low, int size);
int descriptor_last_used(descriptor_table* table, int low, int size);
int descriptor_close(call_context* context, int descriptor);
void descriptor_undo_alloc(descriptor_table* table, open_file* file, int descriptor, call_context* context);
int file_from_descriptor(call_context* context, int descriptor, open_file** out, int ignored, bool hold);
int socket_file_from_descriptor(call_context* context, int descriptor, socket** out, uint32_t* out_flags);
int socket_from_descriptor(descriptor_table* table, int descriptor, open_file** out);
void file_reference(open_file* file);
int file_release(open_file* file, call_context* context);
int file_release_last(open_file* file, call_context* context);
int stack_fcntl(call_context* context, int descriptor, int command, intptr_t argument);

// Socket file operations.
int socket_file_read(open_file* file, io_transfer* io, call_context* context);
int socket_file_write(open_file* file, io_transfer* io, call_context* context);
int socket_file_ioctl(open_file* file, unsigned long command, void* data, call_context* context);
int socket_file_poll(open_file* file, int events, call_context* context);
int socket_file_stat(open_file* file, file_status* status);
int socket_file_close(open_file* file, call_context* context);
int link_event_close(open_file* file, call_context* context);

// ioctl commands of socket files.
namespace socket_ioctl {
inline constexpr unsigned long set_nonblocking = 0x8004667e;
inline constexpr unsigned long set_async = 0x8004667d;
inline constexpr unsigned long bytes_readable = 0x4004667f;
inline constexpr unsigned long at_mark = 0x40047307;
}  // namespace socket_ioctl

// Interface requests on socket descriptors (commands whose second byte is
// 0x69) go here once the interface code sets it; until then they fail
// with 6 (ENXIO).
using interface_ioctl_handler = int (*)(socket* so, unsigned long command, void* data, call_context* context);
void socket_set_interface_ioctl(interface_ioctl_handler handler);

// The link-event source (the interface's event list, set by the interface
// code) that link-event descriptors watch.
struct link_event_source {
    void* interface;
    int (*attach)(open_file* file, event_note* note);
};
void link_events_set_source(void* interface, int (*attach)(open_file* file, event_note* note));
link_event_source link_events_source();

}  // namespace Kstn::System::Net
