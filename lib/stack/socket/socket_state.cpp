// Socket state changes that protocols report: connecting, connected,
// disconnecting, disconnected, the two shut-downs of a direction, and the
// arrival of a connection on a listener. Each ends with the wake-ups that
// let blocked connect, accept, send, receive and selectors go on.
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

void socket_connecting(socket* so) {
    socket_lock(so);
    so->state &= ~(SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->state |= SS_ISCONNECTING;
    socket_unlock(so);
}

// Lock order here is accept_lock first, then the socket lock; the wake-ups below run only after
// both are dropped.
void socket_connected(socket* so) {
    stack_lock(&accept_lock);
    socket_lock(so);
    so->state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
    so->state |= SS_ISCONNECTED;
    socket* head = so->listener;
    // A socket still on its listener's incomplete queue moves to the tail of the completed queue.
    // Its queue_prev holds the address of whichever link points at it, so it unlinks without
    // walking the queue.
    if (head && (so->queue_state & SQ_INCOMP)) {
        *so->queue_prev = so->queue_next;
        if (so->queue_next) {
            so->queue_next->queue_prev = so->queue_prev;
        } else {
            // When this socket was the incomplete tail, the tail pointer falls back to the link
            // that pointed at it.
            head->incomplete_last = so->queue_prev;
        }
        head->incomplete_count -= 1;
        so->queue_next = nullptr;
        // completed_last is the address of the last next link, so storing through it and then
        // aiming it at this socket's queue_next appends in constant time.
        so->queue_prev = head->completed_last;
        *head->completed_last = so;
        head->completed_last = &so->queue_next;
        head->completed_count += 1;
        so->queue_state = SQ_COMP;
        socket_unlock(so);
        stack_unlock(&accept_lock);
        // On this path only the listener is woken and signalled. The new socket's own connection
        // waiters and its read and write sides get no wake-up here.
        socket_read_wakeup(head);
        stack_lock(&accept_lock);
        // accept_lock is taken again only to signal the listener's condition after the read
        // wake-up, which runs without it.
        condition_signal(&head->connection_condition);
        stack_unlock(&accept_lock);
        return;
    }
    socket_unlock(so);
    stack_unlock(&accept_lock);
    // A socket with no listener, or one already off the incomplete queue, wakes its connect
    // waiters and both directions.
    condition_broadcast(&so->connection_condition);
    socket_read_wakeup(so);
    socket_write_wakeup(so);
}

void socket_disconnecting(socket* so) {
    socket_lock(so);
    so->state &= ~SS_ISCONNECTING;
    so->state |= SS_ISDISCONNECTING;
    // Both directions are shut while the socket is still marked disconnecting, so receive returns
    // what is buffered and send fails.
    so->receive.state |= SBS_CANTRCVMORE;
    socket_read_wakeup_locked(so);
    stack_lock(&so->send.mutex);
    so->send.state |= SBS_CANTSENDMORE;
    socket_write_wakeup_locked(so);
    condition_broadcast(&so->connection_condition);
}

void socket_disconnected(socket* so) {
    socket_lock(so);
    so->state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->state |= SS_ISDISCONNECTED;
    so->receive.state |= SBS_CANTRCVMORE;
    socket_read_wakeup_locked(so);
    stack_lock(&so->send.mutex);
    so->send.state |= SBS_CANTSENDMORE;
    // Unlike disconnecting, every byte still queued to send is dropped.
    socket_buffer_drop(&so->send, static_cast<int>(so->send.bytes));
    socket_write_wakeup_locked(so);
    condition_broadcast(&so->connection_condition);
}

void socket_cannot_send_more(socket* so) {
    stack_lock(&so->send.mutex);
    so->send.state |= SBS_CANTSENDMORE;
    socket_write_wakeup_locked(so);
}

void socket_cannot_receive_more(socket* so) {
    socket_lock(so);
    so->receive.state |= SBS_CANTRCVMORE;
    socket_read_wakeup_locked(so);
}

socket* socket_new_connection(socket* head, int connection_status) {
    stack_lock(&accept_lock);
    // The listener takes up to one and a half times its queue limit. With a queue_limit of 10, 15
    // completed connections still allow one more, but 16 do not.
    bool over = head->completed_count > (3 * head->queue_limit) / 2;
    stack_unlock(&accept_lock);
    if (over) return nullptr;
    socket* so = socket_alloc(1);
    if (!so) return nullptr;
    so->type = head->type;
    so->linger = head->linger;
    so->protocol = head->protocol;
    // Clearing accept_connections keeps the copy from acting as a listener. SS_NOFDREF marks it as
    // having no descriptor yet.
    so->options = static_cast<int16_t>(head->options & ~socket_option::accept_connections);
    so->state = static_cast<int16_t>(head->state | SS_NOFDREF);
    // The listener's buffer settings are copied under its two mutexes. The mutexes are released
    // before reserving and attaching, which work on the new socket.
    stack_lock(&head->send.mutex);
    stack_lock(&head->receive.mutex);
    uint32_t send_size = head->send.high_water, receive_size = head->receive.high_water;
    int32_t send_low = head->send.low_water, receive_low = head->receive.low_water;
    int32_t send_timeout = head->send.timeout, receive_timeout = head->receive.timeout;
    stack_unlock(&head->receive.mutex);
    stack_unlock(&head->send.mutex);
    // If reserving buffers or the protocol's attach fails, the socket is freed and nobody sees it.
    if (socket_reserve_buffers(so, send_size, receive_size) || so->protocol->requests->attach(so, 0, nullptr)) {
        socket_dealloc(so);
        return nullptr;
    }
    stack_lock(&so->send.mutex);
    stack_lock(&so->receive.mutex);
    so->send.low_water = send_low;
    so->receive.low_water = receive_low;
    so->send.timeout = send_timeout;
    so->receive.timeout = receive_timeout;
    so->state |= static_cast<int16_t>(connection_status);
    stack_unlock(&so->receive.mutex);
    stack_unlock(&so->send.mutex);

    stack_lock(&accept_lock);
    // Connections made here skip the incomplete queue and go straight onto the completed queue.
    so->listener = head;
    so->queue_next = nullptr;
    so->queue_prev = head->completed_last;
    *head->completed_last = so;
    head->completed_last = &so->queue_next;
    head->completed_count += 1;
    so->queue_state = SQ_COMP;
    stack_unlock(&accept_lock);
    socket_read_wakeup(head);
    stack_lock(&accept_lock);
    condition_signal(&head->connection_condition);
    stack_unlock(&accept_lock);
    return so;
}

}  // namespace Kstn::System::Net
