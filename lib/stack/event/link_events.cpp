// Link-event notes on an interface's list.
#include "lib/stack/event/link_events.h"

#include "lib/stack/kern/stack_errno.h"

namespace Kstn::System::Net {

namespace {

void link_detach(event_note* n) {
    event_note_list* list = static_cast<event_note_list*>(n->hook);
    event_list_remove(list, n, false, false);
}

// Hint EVENT_HINT_GONE ends the note with end of file and one-shot and takes it off the list,
// telling the removal whether the queue is already locked. Any other nonzero hint becomes data and
// adds the hint bits the note asked for. The note fires while any added bit stays set, so hint 0
// only re-reports. Example: hint 2 with saved flags holding 2 sets bit 2 and fires.
int link_check(event_note* n, long hint) {
    if (hint == EVENT_HINT_GONE) {
        n->event.data = 4;
        n->event.flags |= EV_EOF | EV_ONESHOT;
        event_list_remove(static_cast<event_note_list*>(n->hook), n, true, (n->status & NOTE_QUEUE_LOCKED) != 0);
        return 1;
    }
    if (hint != 0) {
        n->event.data = static_cast<int32_t>(hint);
        uint32_t bits = static_cast<uint32_t>(hint) & n->saved_filter_flags;
        n->event.filter_flags |= bits;
    }
    return n->event.filter_flags != 0;
}

}  // namespace

const event_filter_operations link_event_filter = {1, nullptr, link_detach, link_check};

int link_event_attach(event_note_list* list, event_note* note) {
    if (note->event.filter != EVFILT_LINK) return STACK_EINVAL;
    note->operations = &link_event_filter;
    note->hook = list;
    list->lock(list->lock_argument);
    event_list_attach(list, note);
    list->unlock(list->lock_argument);
    return 0;
}

}  // namespace Kstn::System::Net
