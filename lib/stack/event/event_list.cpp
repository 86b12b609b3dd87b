// Note lists of watched objects: initialisation, posting hints, attaching
// and detaching notes.
#include "lib/stack/event/event_list.h"

#include "lib/stack/event/event.h"
#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

// Lock function selected when a list is set up without its own, taking the argument as a
// stack_mutex; event_list_unlock below is its pair.
void event_list_lock(void* mutex) { stack_lock(static_cast<stack_mutex*>(mutex)); }
void event_list_unlock(void* mutex) { stack_unlock(static_cast<stack_mutex*>(mutex)); }

namespace {
void event_list_assert_none(void*, int) {}
}  // namespace

// Every null argument is replaced by a default, so after init the lock field is never null.
// event_list_post and event_list_clear use a null lock to recognise a list that was never
// initialised.
void event_list_init(event_note_list* list, void* lock_argument, void (*lock)(void*), void (*unlock)(void*),
                     void (*assert_locked)(void*, int)) {
    list->first = nullptr;
    list->lock_argument = lock_argument ? lock_argument : &event_list_default_lock;
    list->lock = lock ? lock : event_list_lock;
    list->unlock = unlock ? unlock : event_list_unlock;
    list->assert_locked = assert_locked ? assert_locked : event_list_assert_none;
}

void event_list_post(event_note_list* list, long hint, bool locked) {
    if (!list->lock) return;  // never initialised: nothing can be attached
    if (!locked) list->lock(list->lock_argument);
    // The list lock is held for the whole walk, and each note's queue mutex only while that note
    // is checked, keeping the order list lock before queue mutex. Notes in flux are skipped for
    // this hint.
    for (event_note* n = list->first; n;) {
        event_note* next = n->object_next;  // a check may take n off the list
        event_queue* q = n->queue;
        stack_lock(&q->mutex);
        if (!(n->status & NOTE_INFLUX)) {
            // The mark is set only while check runs with the queue's mutex held, and cleared right
            // after.
            n->status |= NOTE_QUEUE_LOCKED;
            if (n->operations->check(n, hint)) event_note_activate(n);
            n->status &= ~NOTE_QUEUE_LOCKED;
        }
        stack_unlock(&q->mutex);
        n = next;
    }
    if (!locked) list->unlock(list->lock_argument);
}

void event_list_attach(event_note_list* list, event_note* note) {
    // Head insertion without taking the list lock, which the caller holds. object_prev points at
    // the link that points to this note, so removal needs no walk of the list.
    note->object_next = list->first;
    if (list->first) list->first->object_prev = &note->object_next;
    note->object_prev = &list->first;
    list->first = note;
    stack_lock_guard g(&note->queue->mutex);
    note->list = list;
    note->status &= ~NOTE_DETACHED;
}

void event_list_remove(event_note_list* list, event_note* note, bool list_locked, bool queue_locked) {
    if (!list_locked) list->lock(list->lock_argument);
    // A null object_prev means the note is not linked. Removing it again only re-marks it
    // detached.
    if (note->object_prev) {
        *note->object_prev = note->object_next;
        if (note->object_next) note->object_next->object_prev = note->object_prev;
        note->object_next = nullptr;
        note->object_prev = nullptr;
    }
    if (!queue_locked) stack_lock(&note->queue->mutex);
    note->list = nullptr;
    note->status |= NOTE_DETACHED;
    if (!queue_locked) stack_unlock(&note->queue->mutex);
    if (!list_locked) list->unlock(list->lock_argument);
}

void event_list_clear(event_note_list* list) {
    if (!list->lock) return;
    list->lock(list->lock_argument);
    while (list->first) event_list_remove(list, list->first, true, false);
    list->unlock(list->lock_argument);
}

}  // namespace Kstn::System::Net
