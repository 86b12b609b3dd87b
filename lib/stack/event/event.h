// Event queues: a descriptor on which stack_event changes are registered
// and from which active events are collected, with a time-out. The SDK's
// selector waits on one for several sockets and for the loss of the link.
//
// A note (one registration) lives on its queue's per-descriptor list and on
// the watched object's note list (a socket buffer's, or the interface's
// link-event list), and on the queue's pending list while active. Its
// status is guarded by the queue's mutex; a thread that must work on a note
// without that mutex marks it in flux, and others wait for it.
//
// Lock order: an object's note-list lock, then a queue's mutex. A scan
// marks the note in flux and releases the queue's mutex before it takes the
// object's lock, so scans and posts cannot deadlock.
#pragma once

#include <cstdint>

#include "lib/stack/event/event_list.h"
#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

struct open_file;
struct call_context;
struct descriptor_table;

struct stack_event {
    uint32_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t filter_flags;
    int32_t data;
    uint32_t user_data;
};
static_assert(sizeof(stack_event) == 20);

enum event_filter : int16_t {
    EVFILT_READ = -1,
    EVFILT_WRITE = -2,
    EVFILT_LINK = -3,
};
inline constexpr int event_filter_count = 3;

enum event_flag : uint16_t {
    EV_ADD = 0x1,
    EV_DELETE = 0x2,
    EV_ENABLE = 0x4,
    EV_DISABLE = 0x8,
    EV_ONESHOT = 0x10,
    EV_CLEAR = 0x20,
    EV_ERROR = 0x4000,
    EV_EOF = 0x8000,
    EV_CALLER_MASK = 0x0fff,
};

// Filter flag of the read and write filters: the registered data is a low
// water mark.
inline constexpr uint32_t NOTE_LOWAT = 1;

enum event_note_status : int {
    NOTE_ACTIVE = 0x1,
    NOTE_QUEUED = 0x2,
    NOTE_DISABLED = 0x4,
    NOTE_DETACHED = 0x8,
    NOTE_INFLUX = 0x10,
    NOTE_MARKER = 0x20,
    NOTE_QUEUE_LOCKED = 0x80,
};

enum event_queue_state : int {
    EQ_SLEEP = 0x2,
    EQ_FLUX_WAIT = 0x4,
    EQ_CLOSING = 0x10,
};

struct event_note;

struct event_filter_operations {
    int descriptor_based;
    int (*attach)(event_note* note);
    void (*detach)(event_note* note);
    int (*check)(event_note* note, long hint);
};

struct event_queue;

struct event_note {
    event_note* descriptor_next;
    event_note** descriptor_prev;
    event_note* object_next;
    event_note** object_prev;
    event_note_list* list;  // the object's list; null once detached
    event_note* pending_next;
    event_note** pending_prev;
    event_queue* queue;
    stack_event event;
    int status;
    uint32_t saved_filter_flags;
    intptr_t saved_data;
    open_file* file;
    const event_filter_operations* operations;
    void* hook;
};

struct event_queue {
    stack_mutex mutex;
    int references;  // mutex
    event_queue* process_next;  // the table's list (table lock)
    event_queue** process_prev;
    event_note* pending_first;
    event_note** pending_last;
    int pending_count;
    event_note_list notes;
    descriptor_table* table;
    int state;
    int array_size;
    event_note** per_descriptor;
    stack_condition wait_condition;
    stack_condition reference_condition;
    stack_condition spare_condition;
};

struct event_copy_operations {
    void* argument;
    int (*copy_out)(void* argument, stack_event* events, int count);
    int (*copy_in)(void* argument, stack_event* events, int count);
};

// The caller's arrays for event_copy_in / event_copy_out; both advance.
struct event_copy_arrays {
    const stack_event* changes;
    stack_event* events;
};

// Copies over caller arrays; the argument points at the caller's pointer,
// which advances.
int event_copy_out(void* argument, stack_event* events, int count);
int event_copy_in(void* argument, stack_event* events, int count);

// Time-out of a scan.
struct event_timeout {
    int64_t seconds;
    int32_t nanoseconds;
};

void event_filters_init();
int stack_create_event_queue(call_context* context, void* arguments);
int event_queue_run(call_context* context, int descriptor, int change_count, int event_count,
                    const event_copy_operations* copy, const event_timeout* timeout);
int event_queue_acquire(open_file* file, event_queue** out);
void event_queue_release(event_queue* queue);
int event_queue_register(event_queue* queue, stack_event* event, call_context* context, bool may_wait);
int event_queue_expand(event_queue* queue, const event_filter_operations* operations, int descriptor,
                       bool may_wait);
int event_queue_scan(event_queue* queue, int maximum, const event_copy_operations* copy,
                     const event_timeout* timeout, stack_event* buffer, call_context* context);
int event_filter_file_attach(event_note* note);
void event_filter_release(int filter);
// Detaches and drops every note registered on the descriptor for that file,
// in every queue of the process.
void event_notes_close_descriptor(call_context* context, int descriptor, open_file* file);
void event_note_drop(event_note* note, call_context* context);
// Activation: the queue's mutex held.
void event_note_activate(event_note* note);

// Event-queue file operations.
extern const struct file_operations event_queue_file_ops;

// Socket filters.
int socket_attach_event_filter(open_file* file, event_note* note);
extern const event_filter_operations socket_read_filter;
extern const event_filter_operations socket_listen_filter;
extern const event_filter_operations socket_write_filter;

}  // namespace Kstn::System::Net
