// Lists of event notes kept by the objects that events are about (a socket
// buffer, the interface's link events). Each list names the lock that
// guards it; posting a hint checks every note of the list and activates
// those that report an event.
//
// Lock order: a list's lock before any event queue's mutex.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct event_note;
struct stack_mutex;

struct event_note_list {
    event_note* first;
    void (*lock)(void* argument);
    void (*unlock)(void* argument);
    void (*assert_locked)(void* argument, int what);
    void* lock_argument;
};

// A null lock argument selects event_list_default_lock; null functions
// select event_list_lock / event_list_unlock over the argument, a
// stack_mutex.
void event_list_init(event_note_list* list, void* lock_argument, void (*lock)(void*), void (*unlock)(void*),
                     void (*assert_locked)(void*, int));
void event_list_lock(void* mutex);
void event_list_unlock(void* mutex);

// Runs every note's check with the hint and activates the active ones.
// locked: the caller holds the list's lock.
void event_list_post(event_note_list* list, long hint, bool locked);
// Unlinks the note from the list and marks it detached.
void event_list_remove(event_note_list* list, event_note* note, bool list_locked, bool queue_locked);
// Detaches every note left on the list (the object goes away).
void event_list_clear(event_note_list* list);
// Links note at the head of list and records the list in it (list lock
// held by the caller); the note loses its detached mark under its queue's
// mutex.
void event_list_attach(event_note_list* list, event_note* note);

// Hints.
inline constexpr long EVENT_HINT_LINK_DOWN = 2;
inline constexpr long EVENT_HINT_GONE = 0x80000000L;

}  // namespace Kstn::System::Net
