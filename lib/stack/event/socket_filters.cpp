// Event filters of sockets: readable (-1; listen form on listeners) and
// writable (-2). Checks run with the buffer's mutex (the note list's lock)
// held; they fill the note's data, flags and filter flags.
#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

socket* socket_of(event_note* n) { return static_cast<socket*>(n->hook); }

// Read and listen notes share this detach. SB_KNOTE is cleared when the last note leaves, so the
// flag marks a non-empty note list.
void socket_read_detach(event_note* n) {
    socket_buffer* sb = &socket_of(n)->receive;
    stack_lock_guard g(&sb->mutex);
    event_list_remove(&sb->notes, n, true, false);
    if (!sb->notes.first) sb->flags &= ~SB_KNOTE;
}

void socket_write_detach(event_note* n) {
    socket_buffer* sb = &socket_of(n)->send;
    stack_lock_guard g(&sb->mutex);
    event_list_remove(&sb->notes, n, true, false);
    if (!sb->notes.first) sb->flags &= ~SB_KNOTE;
}

// data counts bytes without control bytes. A buffer that can receive no more fires with end of
// file and the socket's error in filter_flags, and a pending error fires alone. Otherwise
// NOTE_LOWAT compares data with the note's saved_data, while the default compares total bytes,
// control included, with the buffer's low_water. Example: 100 bytes with 20 of control and
// saved_data 90 give data 80, so NOTE_LOWAT does not fire, yet low_water 90 would.
int socket_read_check(event_note* n, long) {
    socket* so = socket_of(n);
    socket_buffer* sb = &so->receive;
    n->event.data = static_cast<int32_t>(sb->bytes - sb->control_bytes);
    if (sb->state & SBS_CANTRCVMORE) {
        n->event.flags |= EV_EOF;
        n->event.filter_flags = so->error.load();
        return 1;
    }
    if (so->error.load()) return 1;
    if (n->saved_filter_flags & NOTE_LOWAT) return n->event.data >= n->saved_data;
    return static_cast<int32_t>(sb->bytes) >= sb->low_water;
}

int socket_write_check(event_note* n, long) {
    socket* so = socket_of(n);
    socket_buffer* sb = &so->send;
    n->event.data = static_cast<int32_t>(socket_buffer_space(sb));
    if (sb->state & SBS_CANTSENDMORE) {
        n->event.flags |= EV_EOF;
        n->event.filter_flags = so->error.load();
        return 1;
    }
    if (so->error.load()) return 1;
    // A protocol that needs a connection reports not writable until connected, unless the send
    // side is closed or an error is pending.
    if (!(so->state & SS_ISCONNECTED) && (so->protocol->flags & PR_CONNREQUIRED)) return 0;
    if (n->saved_filter_flags & NOTE_LOWAT) return n->event.data >= n->saved_data;
    return n->event.data >= sb->low_water;
}

// Fires while the count of completed connections is above zero; data carries that count.
int socket_listen_check(event_note* n, long) {
    socket* so = socket_of(n);
    n->event.data = so->completed_count.load();
    return n->event.data > 0;
}

}  // namespace

const event_filter_operations socket_read_filter = {1, nullptr, socket_read_detach, socket_read_check};
const event_filter_operations socket_listen_filter = {1, nullptr, socket_read_detach, socket_listen_check};
const event_filter_operations socket_write_filter = {1, nullptr, socket_write_detach, socket_write_check};

int socket_attach_event_filter(open_file* file, event_note* note) {
    auto* so = static_cast<socket*>(file->data);
    socket_buffer* sb;
    if (note->event.filter == EVFILT_READ) {
        // Read notes on a socket accepting connections count connections instead of bytes.
        note->operations =
            (so->options & socket_option::accept_connections) ? &socket_listen_filter : &socket_read_filter;
        sb = &so->receive;
    } else if (note->event.filter == EVFILT_WRITE) {
        note->operations = &socket_write_filter;
        sb = &so->send;
    } else {
        return STACK_EINVAL;
    }
    note->hook = so;
    stack_lock_guard g(&sb->mutex);
    event_list_attach(&sb->notes, note);
    sb->flags |= SB_KNOTE;
    return 0;
}

}  // namespace Kstn::System::Net
