// Event queues: creation, registration of changes, the scan that collects
// active events with a time-out, and the clean-up when a watched descriptor
// or the queue itself closes.
//
// event_queue_run: copy changes in -> event_queue_register each (a failure
// becomes an error event while room lasts) -> event_queue_scan.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket_limits.h"

namespace Kstn::System::Net {

namespace {

// Per-filter entry, indexed by ~filter: EVFILT_READ -1 gives 0, EVFILT_WRITE -2 gives 1,
// EVFILT_LINK -3 gives 2. use_count rises once per event_queue_register call and falls through
// event_filter_release.
struct filter_entry {
    const event_filter_operations* operations;
    int use_count;  // event_filter_table_lock
};

// All three filters share this entry. It is descriptor based, so registrations use the
// per-descriptor array, and its attach hands the note to the file's own attach_event_filter.
const event_filter_operations descriptor_filter = {1, event_filter_file_attach, nullptr, nullptr};
filter_entry filter_table[event_filter_count] = {{&descriptor_filter, 0}, {&descriptor_filter, 0},
                                                 {&descriptor_filter, 0}};

// A queue descriptor cannot be read or written (ENXIO), takes no ioctl (ENOTTY), and polls as
// never ready. Notes cannot be attached to it (EINVAL).
int queue_bad_io(open_file*, io_transfer*, call_context*) { return STACK_ENXIO; }
int queue_ioctl(open_file*, unsigned long, void*, call_context*) { return STACK_ENOTTY; }
int queue_poll(open_file*, int, call_context*) { return 0; }
int queue_attach(open_file*, event_note*) { return STACK_EINVAL; }
// Every status field but mode is zero.
int queue_stat(open_file*, file_status* status) {
    std::memset(status, 0, sizeof *status);
    status->mode = 0x1000;
    return 0;
}
int queue_close(open_file* file, call_context* context);

// Broadcasts only when some thread set EQ_FLUX_WAIT before waiting, and clears the flag, so calls
// with no waiter cost nothing. The queue's mutex must be held.
void wake_flux_waiters(event_queue* q) {
    if (q->state & EQ_FLUX_WAIT) {
        q->state &= ~EQ_FLUX_WAIT;
        condition_broadcast(&q->wait_condition);
    }
}

// Tail insertion through pending_last, which points at the last note's pending_next, or at
// pending_first when the list is empty. Callers set NOTE_QUEUED and pending_count themselves.
void pending_append(event_queue* q, event_note* n) {
    n->pending_next = nullptr;
    n->pending_prev = q->pending_last;
    *q->pending_last = n;
    q->pending_last = &n->pending_next;
}

// When the note is last, pending_last moves back to its predecessor's link. Both links are
// cleared, which is how the scan tells whether its marker is still queued.
void pending_remove(event_queue* q, event_note* n) {
    if (n->pending_next) {
        n->pending_next->pending_prev = n->pending_prev;
    } else {
        q->pending_last = n->pending_prev;
    }
    *n->pending_prev = n->pending_next;
    n->pending_next = nullptr;
    n->pending_prev = nullptr;
}

// An ident at or past array_size cannot have a note. This returns the first note of that filter on
// the descriptor's chain, whatever its file.
event_note* find_note(event_queue* q, uint32_t ident, int16_t filter) {
    if (static_cast<int64_t>(ident) >= q->array_size) return nullptr;
    for (event_note* n = q->per_descriptor[ident]; n; n = n->descriptor_next)
        if (n->event.filter == filter) return n;
    return nullptr;
}

// Detaches (unless detached) and drops a note the caller has marked in
// flux; the queue's mutex is released meanwhile and held again on return.
void detach_and_drop(event_queue* q, event_note* n, call_context* context) {
    // The status is read while the mutex is still held, because it is guarded by it. The mutex is
    // released so that detach can take the object's list lock first.
    bool detached = (n->status & NOTE_DETACHED) != 0;
    stack_unlock(&q->mutex);
    if (!detached && n->operations->detach) n->operations->detach(n);
    event_note_drop(n, context);
    stack_lock(&q->mutex);
}

// Drops a note, or when another thread has it in flux waits for that
// thread instead (the caller then looks again). Queue mutex held.
void drop_unless_in_flux(event_queue* q, event_note* n, call_context* context) {
    // Nothing is dropped here: after the wait the note may already be gone, so callers look it up
    // again from the chain's head.
    if (n->status & NOTE_INFLUX) {
        q->state |= EQ_FLUX_WAIT;
        condition_wait(q->wait_condition, &q->mutex);
        return;
    }
    n->status |= NOTE_INFLUX;
    detach_and_drop(q, n, context);
}

}  // namespace

const file_operations event_queue_file_ops = {queue_bad_io, queue_bad_io, queue_ioctl, queue_poll,
                                              queue_attach, queue_stat,   queue_close, 0};

// Nothing to set up: filter_table is initialised statically.
void event_filters_init() {}

// Copies count events into the caller's array and advances the pointer, so successive batches land
// one after another. The result is always 0.
int event_copy_out(void* argument, stack_event* events, int count) {
    auto* a = static_cast<event_copy_arrays*>(argument);
    std::memcpy(a->events, events, sizeof(stack_event) * static_cast<size_t>(count));
    a->events += count;
    return 0;
}

int event_copy_in(void* argument, stack_event* events, int count) {
    auto* a = static_cast<event_copy_arrays*>(argument);
    std::memcpy(events, a->changes, sizeof(stack_event) * static_cast<size_t>(count));
    a->changes += count;
    return 0;
}

// NOTE_ACTIVE is set even on a disabled or already queued note. A disabled one stays off the
// pending list until EV_ENABLE puts it there. A note is never appended twice, and a scan sleeping
// on the queue is woken.
void event_note_activate(event_note* n) {
    event_queue* q = n->queue;
    n->status |= NOTE_ACTIVE;
    if (!(n->status & (NOTE_QUEUED | NOTE_DISABLED))) {
        pending_append(q, n);
        n->status |= NOTE_QUEUED;
        q->pending_count += 1;
        if (q->state & EQ_SLEEP) {
            q->state &= ~EQ_SLEEP;
            condition_broadcast(&q->wait_condition);
        }
    }
}

int event_filter_file_attach(event_note* note) {
    return note->file->operations->attach_event_filter(note->file, note);
}

// Filters outside -3..-1 are ignored, matching the check that made event_queue_register refuse
// them.
void event_filter_release(int filter) {
    if (filter < -event_filter_count || filter > -1) return;
    stack_lock_guard g(&event_filter_table_lock);
    filter_table[~filter].use_count -= 1;
}

int stack_create_event_queue(call_context* context, void*) {
    open_file* f = nullptr;
    int fd = -1;
    // On failure of anything after this allocation, the descriptor and file are undone before
    // returning ENOMEM.
    int error = file_alloc(context, &f, &fd);
    if (error) return error;
    descriptor_table* t = context->process->table;
    // Queues, their notes and descriptor arrays are tracked blocks: a
    // selector still open when the library unloads is returned with the
    // stack's pools.
    auto* q = tracked_new<event_queue>();
    bool ok = q && stack_mutex_init(&q->mutex);
    if (ok) {
        q->wait_condition = condition_create();
        q->reference_condition = condition_create();
        q->spare_condition = condition_create();
        ok = q->wait_condition && q->reference_condition && q->spare_condition;
    }
    if (!ok) {
        if (q) {
            condition_destroy(&q->wait_condition);
            condition_destroy(&q->reference_condition);
            condition_destroy(&q->spare_condition);
            stack_mutex_destroy(&q->mutex);
            tracked_delete(q);
        }
        descriptor_undo_alloc(t, f, fd, context);
        file_release(f, context);
        return STACK_ENOMEM;
    }
    // This one reference belongs to the open file. acquire adds one per user, and queue_close
    // waits for the count to fall back to its own two.
    q->references = 1;
    q->pending_last = &q->pending_first;
    q->table = t;
    // The queue's notes list is guarded by the queue's own mutex.
    event_list_init(&q->notes, &q->mutex, nullptr, nullptr, nullptr);
    // The queue joins its table's queue list under the table lock. event_notes_close_descriptor
    // walks that list and queue_close unlinks from it.
    descriptor_table_lock(t);
    q->process_next = t->queues;
    q->process_prev = &t->queues;
    if (t->queues) t->queues->process_prev = &q->process_next;
    t->queues = q;
    f->data = q;
    f->flags = open_file_flag::read | open_file_flag::write;
    f->type = FILE_EVENT_QUEUE;
    f->operations = &event_queue_file_ops;
    descriptor_table_unlock(t);
    file_release(f, context);
    // Context-style result: the new descriptor.
    context->result = fd;
    return 0;
}

// Fails with EBADF on a file that is not a queue, one already closed (null data) or one being
// closed. Each success must be paired with event_queue_release.
int event_queue_acquire(open_file* file, event_queue** out) {
    if (file->type != FILE_EVENT_QUEUE || !file->data) return STACK_EBADF;
    auto* q = static_cast<event_queue*>(file->data);
    stack_lock_guard g(&q->mutex);
    if (q->state & EQ_CLOSING) return STACK_EBADF;
    q->references += 1;
    *out = q;
    return 0;
}

// The broadcast lets queue_close recheck its wait for the count to fall to two.
void event_queue_release(event_queue* q) {
    stack_lock_guard g(&q->mutex);
    q->references -= 1;
    condition_broadcast(&q->reference_condition);
}

// The array is allocated without the mutex, so the size is checked again once it is held, because
// another thread may have grown it. Example: fd 40 with a step of 32 gives (40/32+1)*32 = 64
// slots.
int event_queue_expand(event_queue* q, const event_filter_operations* operations, int fd, bool) {
    if (!operations->descriptor_based) return 0;
    {
        stack_lock_guard g(&q->mutex);
        if (fd < q->array_size) return 0;
    }
    int size = (fd / event_descriptor_array_step + 1) * event_descriptor_array_step;
    auto* array = static_cast<event_note**>(tracked_calloc(static_cast<size_t>(size), sizeof(event_note*)));
    if (!array) return STACK_ENOMEM;
    stack_lock(&q->mutex);
    if (size > q->array_size) {
        // Notes point back into the array through descriptor_prev.
        for (int i = 0; i < q->array_size; ++i) {
            array[i] = q->per_descriptor[i];
            if (array[i]) array[i]->descriptor_prev = &array[i];
        }
        // After the swap, the block freed below is the old array; if the queue was grown
        // meanwhile, it is the unused new one.
        std::swap(array, q->per_descriptor);
        q->array_size = size;
    }
    stack_unlock(&q->mutex);
    tracked_free(array);
    return 0;
}

int event_queue_register(event_queue* q, stack_event* ev, call_context* context, bool may_wait) {
    int16_t filter = ev->filter;
    // The filter reference is taken before anything can fail. filter_held records whether it still
    // belongs to this call; it passes to a new note and is then given back by event_note_drop.
    if (filter < -event_filter_count || filter > -1) return STACK_EINVAL;
    const event_filter_operations* ops;
    {
        stack_lock_guard g(&event_filter_table_lock);
        filter_table[~filter].use_count += 1;
        ops = filter_table[~filter].operations;
    }
    bool filter_held = true;
    // The note is allocated up front, so nothing is allocated under the queue's mutex. It is freed
    // at the end if no new note was needed.
    auto* spare = static_cast<event_note*>(tracked_calloc(1, sizeof(event_note)));
    open_file* f = nullptr;
    bool global = false;
    int error = 0;
    event_note* n = nullptr;
    if (!spare) {
        error = STACK_ENOMEM;
        goto done;
    }
find_again:
    // The ident must name an open descriptor for every action, not only EV_ADD.
    error = file_from_descriptor(context, static_cast<int>(ev->ident), &f, 0, true);
    if (error) goto done;
    if ((ev->flags & EV_ADD) && static_cast<int>(ev->ident) >= 0) {
        error = event_queue_expand(q, ops, static_cast<int>(ev->ident), may_wait);
        if (error) goto done;
    }
    // A queue cannot watch itself. Watching another queue holds the global lock for the rest of
    // the call, and the flag keeps a retry from taking it twice.
    if (f->type == FILE_EVENT_QUEUE) {
        if (f->data == q) {
            error = STACK_EINVAL;
            goto done;
        }
        if (!global) {
            stack_lock(&event_queue_global_lock);
            global = true;
        }
    }
    stack_lock(&q->mutex);
    n = find_note(q, ev->ident, filter);
    // Another thread owns the note. After waiting, the file reference is dropped and the lookup
    // starts again, since the descriptor or note may have changed.
    if (n && (n->status & NOTE_INFLUX)) {
        q->state |= EQ_FLUX_WAIT;
        condition_wait(q->wait_condition, &q->mutex);
        stack_unlock(&q->mutex);
        file_release(f, context);
        f = nullptr;
        goto find_again;
    }
    if (!n && !(ev->flags & EV_ADD)) {
        stack_unlock(&q->mutex);
        error = STACK_ENOENT;
        goto done;
    }
    if (ev->flags & EV_ADD) {
        if (!n) {
            // Reached when expand was skipped, as for an ident above INT_MAX, whose cast is
            // negative.
            if (static_cast<int64_t>(ev->ident) >= q->array_size) {
                stack_unlock(&q->mutex);
                error = STACK_ENOMEM;
                goto done;
            }
            n = spare;
            spare = nullptr;
            n->file = f;
            f = nullptr;
            n->queue = q;
            n->operations = ops;
            filter_held = false;
            n->saved_filter_flags = ev->filter_flags;
            n->saved_data = ev->data;
            // The stored event keeps ident, filter, user_data and caller flags such as EV_ONESHOT
            // and EV_CLEAR. The caller's data and filter flags live in the saved fields, and the
            // action flags are stripped so that reported events never carry them.
            n->event = *ev;
            n->event.filter_flags = 0;
            n->event.data = 0;
            n->event.flags &= ~(EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE);
            // The note is linked into its descriptor chain before attach, so other threads find it
            // and wait on the flux mark. It stays detached until event_list_attach clears that.
            n->status = NOTE_INFLUX | NOTE_DETACHED;
            n->descriptor_next = q->per_descriptor[ev->ident];
            if (n->descriptor_next) n->descriptor_next->descriptor_prev = &n->descriptor_next;
            n->descriptor_prev = &q->per_descriptor[ev->ident];
            q->per_descriptor[ev->ident] = n;
            stack_unlock(&q->mutex);
            // attach runs without the queue's mutex. On failure the drop unlinks the note and
            // releases its file and filter references.
            error = n->operations->attach(n);
            if (error) {
                event_note_drop(n, context);
                goto done;
            }
        } else {
            n->status |= NOTE_INFLUX;
            stack_unlock(&q->mutex);
        }
        // For a new or existing note, the parameters are updated and check is run under the
        // object's list lock. The queue's mutex is taken only afterwards, keeping the lock order.
        event_note_list* list = n->list;
        if (list) list->lock(list->lock_argument);
        n->saved_filter_flags = ev->filter_flags;
        n->saved_data = ev->data;
        n->event.user_data = ev->user_data;
        int active = n->operations->check(n, 0);
        stack_lock(&q->mutex);
        if (active) event_note_activate(n);
        n->status &= ~NOTE_INFLUX;
        wake_flux_waiters(q);
        stack_unlock(&q->mutex);
        if (list) list->unlock(list->lock_argument);
        goto done;
    }
    if (ev->flags & EV_DELETE) {
        // detach_and_drop releases and retakes the mutex, so the flux waiters are woken only after
        // the note is gone.
        n->status |= NOTE_INFLUX;
        detach_and_drop(q, n, context);
        wake_flux_waiters(q);
        stack_unlock(&q->mutex);
        goto done;
    }
    // A disabled note keeps NOTE_ACTIVE. Enabling queues it again only if it was active and is not
    // already queued.
    if (ev->flags & EV_DISABLE) n->status |= NOTE_DISABLED;
    if ((ev->flags & EV_ENABLE) && (n->status & NOTE_DISABLED)) {
        n->status &= ~NOTE_DISABLED;
        if ((n->status & NOTE_ACTIVE) && !(n->status & NOTE_QUEUED)) {
            pending_append(q, n);
            n->status |= NOTE_QUEUED;
            q->pending_count += 1;
            if (q->state & EQ_SLEEP) {
                q->state &= ~EQ_SLEEP;
                condition_broadcast(&q->wait_condition);
            }
        }
    }
    wake_flux_waiters(q);
    stack_unlock(&q->mutex);
done:
    if (global) stack_unlock(&event_queue_global_lock);
    if (f) file_release(f, context);
    tracked_free(spare);
    if (filter_held) event_filter_release(filter);
    return error;
}

// Unlinks the note from its descriptor chain and the pending list, and releases its file and
// filter references. It does not touch the object's list, so callers detach first, as
// detach_and_drop does.
void event_note_drop(event_note* n, call_context* context) {
    event_queue* q = n->queue;
    {
        stack_lock_guard g(&q->mutex);
        if (n->descriptor_prev) {
            *n->descriptor_prev = n->descriptor_next;
            if (n->descriptor_next) n->descriptor_next->descriptor_prev = n->descriptor_prev;
        }
        if (n->status & NOTE_QUEUED) {
            pending_remove(q, n);
            q->pending_count -= 1;
        }
        wake_flux_waiters(q);
    }
    if (n->file) file_release(n->file, context);
    event_filter_release(n->event.filter);
    tracked_free(n);
}

int event_queue_scan(event_queue* q, int maximum, const event_copy_operations* copy, const event_timeout* timeout,
                     stack_event*, call_context* context) {
    context->result = 0;
    if (maximum <= 0) return 0;
    bool poll = false, limited = false;
    uint64_t deadline = 0;
    if (timeout) {
        int64_t seconds = timeout->seconds;
        int64_t micro = timeout->nanoseconds / 1000;
        // A null timeout waits without limit, and zero polls. Example: 1 s and 1500 ns give micro
        // 1, rounded up to 1 ms, so the deadline is now + 1001 ms.
        if (seconds < 0 || seconds > event_timeout_max_seconds || timeout->nanoseconds < 0 || micro > 999999)
            return STACK_EINVAL;
        if (seconds == 0 && micro == 0) {
            poll = true;
        } else {
            limited = true;
            deadline = stack_clock_ms() + static_cast<uint64_t>(seconds) * 1000 + (micro + 999) / 1000;
        }
    }
    // The marker goes to the pending tail, so a pass handles only the notes queued before it.
    // Level-triggered notes re-appended behind it are not reported twice in one pass.
    auto* marker = static_cast<event_note*>(tracked_calloc(1, sizeof(event_note)));
    if (!marker) return STACK_ENOMEM;
    marker->status = NOTE_MARKER;
    marker->queue = q;

    stack_event batch[event_changes_per_copy];
    int in_batch = 0, total = 0;
    auto flush = [&] {
        if (in_batch) copy->copy_out(copy->argument, batch, in_batch);
        in_batch = 0;
    };
    stack_lock(&q->mutex);
    for (;;) {
        // With nothing pending, a poll returns 0 events and a limited wait stops at its deadline.
        // Otherwise the thread sleeps, and the continue re-checks after a wake or time-out.
        if (q->pending_count == 0) {
            if (poll) break;
            int ticks = 0;
            if (limited) {
                uint64_t now = stack_clock_ms();
                // A remaining wait of zero or less has expired; it never means
                // "no limit".
                if (now >= deadline) break;
                ticks = static_cast<int>(std::min<uint64_t>(deadline - now, event_scan_max_seconds * hz));
            }
            q->state |= EQ_SLEEP;
            if (limited) {
                condition_timed_wait(q->wait_condition, &q->mutex, ticks);
            } else {
                condition_wait(q->wait_condition, &q->mutex);
            }
            continue;
        }
        pending_append(q, marker);
        bool rewait = false;
        while (total < maximum) {
            event_note* n = q->pending_first;
            // The head is another scan's marker or a note some thread is working on, so this
            // thread waits and looks at the head again.
            if ((n->status & NOTE_MARKER && n != marker) || (n->status & NOTE_INFLUX)) {
                q->state |= EQ_FLUX_WAIT;
                condition_wait(q->wait_condition, &q->mutex);
                continue;
            }
            pending_remove(q, n);
            if (n == marker) {
                // Reaching the marker with nothing reported, because every note turned out
                // inactive or disabled, sends the scan back to waiting unless it polls.
                rewait = total == 0;
                break;
            }
            // A disabled note leaves the pending list but keeps NOTE_ACTIVE, so EV_ENABLE can
            // queue it again.
            if (n->status & NOTE_DISABLED) {
                n->status &= ~NOTE_QUEUED;
                q->pending_count -= 1;
                continue;
            }
            q->pending_count -= 1;
            // A one-shot note is reported as it stands, without a fresh check, and then dropped.
            if (n->event.flags & EV_ONESHOT) {
                n->status &= ~NOTE_QUEUED;
                n->status |= NOTE_INFLUX;
                batch[in_batch++] = n->event;
                total += 1;
                detach_and_drop(q, n, context);
            } else {
                // The note is re-checked under its list lock without the queue's mutex. An
                // inactive note is dequeued, and an EV_CLEAR note is reset after it is reported.
                n->status |= NOTE_INFLUX;
                stack_unlock(&q->mutex);
                event_note_list* list = n->list;
                if (list) list->lock(list->lock_argument);
                int active = n->operations->check(n, 0);
                stack_lock(&q->mutex);
                if (!active) {
                    n->status &= ~(NOTE_QUEUED | NOTE_ACTIVE);
                } else {
                    batch[in_batch++] = n->event;
                    total += 1;
                    if (n->event.flags & EV_CLEAR) {
                        n->event.data = 0;
                        n->event.filter_flags = 0;
                        n->status &= ~(NOTE_QUEUED | NOTE_ACTIVE);
                    } else {
                        // Level-triggered: back at the tail, checked again next scan.
                        pending_append(q, n);
                        q->pending_count += 1;
                    }
                }
                n->status &= ~NOTE_INFLUX;
                wake_flux_waiters(q);
                if (list) list->unlock(list->lock_argument);
            }
            if (in_batch == event_changes_per_copy) flush();
        }
        // The marker is still queued when maximum was reached before it.
        if (marker->pending_prev) pending_remove(q, marker);
        if (!rewait) break;
        if (poll) break;
    }
    wake_flux_waiters(q);
    stack_unlock(&q->mutex);
    flush();
    tracked_free(marker);
    // Context-style result: the number of events copied out.
    context->result = total;
    return 0;
}

int event_queue_run(call_context* context, int fd, int change_count, int event_count,
                    const event_copy_operations* copy, const event_timeout* timeout) {
    open_file* f = nullptr;
    int error = file_from_descriptor(context, fd, &f, 0, true);
    if (error) return error;
    event_queue* q = nullptr;
    error = event_queue_acquire(f, &q);
    if (error) {
        file_release(f, context);
        return error;
    }
    int reported = 0;
    stack_event changes[event_changes_per_copy];
    // Changes are copied in batches. A failed change uses one slot of event room as an EV_ERROR
    // event whose data is the error number. With no room left, that error ends the call.
    while (change_count > 0 && !error) {
        int n = std::min(change_count, event_changes_per_copy);
        copy->copy_in(copy->argument, changes, n);
        for (int i = 0; i < n; ++i) {
            stack_event* ev = &changes[i];
            // Only the caller's flag bits pass, so EV_ERROR and EV_EOF never come in from a
            // change.
            ev->flags &= EV_CALLER_MASK;
            int e = event_queue_register(q, ev, context, true);
            if (!e) continue;
            if (event_count > 0) {
                ev->flags = EV_ERROR;
                ev->data = e;
                copy->copy_out(copy->argument, ev, 1);
                event_count -= 1;
                reported += 1;
            } else {
                error = e;
                break;
            }
        }
        change_count -= n;
    }
    if (!error) {
        // Any reported error skips the scan. Example: 3 changes, room for 2 events and 1 failure
        // gives a result of 1 and no scan.
        if (reported) {
            context->result = reported;
        } else {
            error = event_queue_scan(q, event_count, copy, timeout, nullptr, context);
        }
    }
    event_queue_release(q);
    file_release(f, context);
    return error;
}

void event_notes_close_descriptor(call_context* context, int fd, open_file* file) {
    descriptor_table* t = context->process->table;
    std::vector<event_queue*> queues;
    // Each queue not being closed gets a reference under the table lock. The notes are then
    // dropped with only each queue's mutex held, and the reference is released afterwards.
    descriptor_table_lock_short(t);
    for (event_queue* q = t->queues; q; q = q->process_next) {
        stack_lock_guard g(&q->mutex);
        if (q->state & EQ_CLOSING) continue;
        q->references += 1;
        queues.push_back(q);
    }
    descriptor_table_unlock(t);
    for (event_queue* q : queues) {
        stack_lock(&q->mutex);
        for (;;) {
            event_note* n = fd < q->array_size ? q->per_descriptor[fd] : nullptr;
            while (n && n->file != file) n = n->descriptor_next;
            if (!n) break;
            drop_unless_in_flux(q, n, context);
        }
        wake_flux_waiters(q);
        stack_unlock(&q->mutex);
        event_queue_release(q);
    }
}

namespace {

int queue_close(open_file* file, call_context* context) {
    auto* q = static_cast<event_queue*>(file->data);
    if (!q) return 0;
    stack_lock(&q->mutex);
    // EQ_CLOSING makes every later acquire fail. The wait lasts until only the file's reference
    // and this one remain, so no run or descriptor clean-up is still using the queue.
    q->state |= EQ_CLOSING;
    q->references += 1;
    while (q->references > 2) condition_wait(q->reference_condition, &q->mutex);
    for (int i = 0; i < q->array_size; ++i) {
        while (event_note* n = q->per_descriptor[i]) drop_unless_in_flux(q, n, context);
    }
    stack_unlock(&q->mutex);
    descriptor_table* t = q->table;
    descriptor_table_lock(t);
    *q->process_prev = q->process_next;
    if (q->process_next) q->process_next->process_prev = q->process_prev;
    descriptor_table_unlock(t);
    condition_destroy(&q->wait_condition);
    condition_destroy(&q->reference_condition);
    condition_destroy(&q->spare_condition);
    stack_mutex_destroy(&q->mutex);
    tracked_free(q->per_descriptor);
    tracked_delete(q);
    // A null data field makes later acquires on this file fail with EBADF, and a second close
    // return at once.
    file->data = nullptr;
    return 0;
}

}  // namespace

}  // namespace Kstn::System::Net
