// Socket records: the "socket" zone, allocation and release, creation, the
// close of the last descriptor reference, abort and references.
//
// close: disconnect (and linger) -> detach -> abort the listen queues ->
// drop the descriptor's reference -> socket_free once nothing holds it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

// Records come from this zone; socket_layer_init caps it at socket_zone_capacity, so socket_alloc
// returns null once every slot is taken.
zone socket_zone;
// This count and socket_generation change only inside new_generation, under socket_count_lock.
uint32_t open_socket_count;
uint64_t socket_generation;

namespace {

// Each socket_alloc (delta 1) and socket_dealloc (delta -1) stamps the socket with the next
// generation and moves the open count, so a socket gets a fresh generation on release as well as
// on creation.
void new_generation(socket* so, int delta) {
    stack_lock_guard g(&socket_count_lock);
    so->generation = ++socket_generation;
    open_socket_count += delta;
}

// The buffer mutexes belong to the zone slot and outlive the socket: a
// slot's receive mutex is never reborn as another socket's send mutex at the
// same address, which would feed ThreadSanitizer a lock order that never
// happened (std::mutex gives it no destroy event).
stack_mutex_block* slot_mutexes[socket_zone_capacity][2];

// Receive mutexes sit at index 0 and send mutexes at index 1 of the socket's zone slot. A slot's
// mutex is created on its first use and reused by every later socket in that slot. Returns false
// for a pointer the zone does not own or when mutex_create fails, leaving initialised at 0.
bool buffer_mutex(socket* so, socket_buffer* sb) {
    int index = zone_index_of(&socket_zone, so);
    if (index < 0) return false;
    stack_mutex_block*& block = slot_mutexes[index][sb == &so->send ? 1 : 0];
    if (!block) block = mutex_create(0);
    sb->mutex.block = block;
    sb->mutex.initialised = block ? 1 : 0;
    return block != nullptr;
}

// Only the conditions are destroyed; the mutex block stays in slot_mutexes for the slot's next
// socket.
void buffer_destroy(socket_buffer* sb) {
    condition_destroy(&sb->data_condition);
    condition_destroy(&sb->io_condition);
    sb->mutex.block = nullptr;
    sb->mutex.initialised = 0;
}

bool buffer_create(socket* so, socket_buffer* sb) {
    if (!buffer_mutex(so, sb)) return false;
    sb->data_condition = condition_create();
    sb->io_condition = condition_create();
    if (!sb->data_condition || !sb->io_condition) return false;
    // The event list is given the buffer's own mutex, so notes on it change under the same lock as
    // the buffer.
    event_list_init(&sb->notes, &sb->mutex, nullptr, nullptr, nullptr);
    return true;
}

}  // namespace

// Returns null for a negative length, one over socket_address_max_length, or a failed allocation.
// At least sizeof(socket_address) zeroed bytes are allocated, so a short address reads zeros past
// its bytes. The length field is written after the copy and so always holds length, whatever the
// copied bytes say.
socket_address* socket_address_copy(const void* bytes, int length) {
    if (length < 0 || length > socket_address_max_length) return nullptr;
    size_t room = static_cast<size_t>(length) < sizeof(socket_address) ? sizeof(socket_address) : length;
    auto* a = static_cast<socket_address*>(std::calloc(1, room));
    if (!a) return nullptr;
    if (length) std::memcpy(a, bytes, static_cast<size_t>(length));
    a->length = static_cast<uint8_t>(length);
    return a;
}

void socket_address_free(socket_address* address) { std::free(address); }

// Reports the send buffer's high-water mark as the block size, read under the send mutex.
int request_sense(socket* so, file_status* status) {
    stack_lock_guard g(&so->send.mutex);
    status->block_size = so->send.high_water;
    return 0;
}

void socket_layer_init() {
    static std::once_flag once;
    // call_once makes later calls do nothing. The protocol defaults are installed before the
    // descriptor table and the event filters are set up.
    std::call_once(once, [] {
        kernel_init();
        mbuf_init();
        zone_create("socket", static_cast<int>(sizeof(socket)), nullptr, nullptr, &socket_zone);
        zone_set_capacity(&socket_zone, socket_zone_capacity);
        protocol_set_socket_layer_defaults({request_sense, socket_send, socket_receive, socket_poll});
        descriptor_table_init();
        event_filters_init();
    });
}

socket* socket_alloc(int) {
    // ZONE_NOWAIT returns null instead of waiting when the zone is full.
    void* item = zone_alloc(&socket_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO);
    if (!item) return nullptr;
    auto* so = new (item) socket{};
    // If the receive buffer fails, the send buffer is never built, yet the cleanup below still
    // runs on both.
    bool ok = buffer_create(so, &so->receive) && buffer_create(so, &so->send);
    so->connection_condition = condition_create();
    if (!ok || !so->connection_condition) {
        buffer_destroy(&so->receive);
        buffer_destroy(&so->send);
        condition_destroy(&so->connection_condition);
        so->~socket();
        zone_free(&socket_zone, item);
        return nullptr;
    }
    // An empty queue's tail points at its own head field, so appending through *last also works on
    // an empty queue.
    so->incomplete_last = &so->incomplete_first;
    so->completed_last = &so->completed_first;
    // Only a fully built socket is counted as open.
    new_generation(so, 1);
    return so;
}

void socket_dealloc(socket* so) {
    new_generation(so, -1);
    if (so->accept_filter) {
        std::free(so->accept_filter);
        so->accept_filter = nullptr;
    }
    so->receive.high_water = 0;
    so->send.high_water = 0;
    condition_destroy(&so->connection_condition);
    buffer_destroy(&so->receive);
    buffer_destroy(&so->send);
    so->~socket();
    zone_free(&socket_zone, so);
}

// A protocol of 0 picks the family's entry by type alone. An entry found by number whose type
// differs gives STACK_EPROTOTYPE. The one reference set below belongs to the caller's descriptor.
int socket_create(int family, socket** out, int type, int protocol) {
    protocol_switch* p = protocol ? protocol_find(family, protocol, type) : protocol_find_by_type(family, type);
    if (!p || !p->requests) return STACK_EPROTONOSUPPORT;
    auto* attach = p->requests->attach;
    if (!attach || attach == &request_not_supported<socket*, int, call_context*>) return STACK_EPROTONOSUPPORT;
    if (p->type != type) return STACK_EPROTOTYPE;
    socket* so = socket_alloc(0);
    if (!so) return STACK_ENOBUFS;
    so->type = static_cast<int16_t>(type);
    so->protocol = p;
    so->references = 1;
    int error = attach(so, protocol, nullptr);
    // A failed attach gives up the descriptor's claim and its reference under both locks.
    // socket_free then releases both locks, and frees the socket only if attach left no pcb.
    if (error) {
        stack_lock(&accept_lock);
        socket_lock(so);
        so->state |= SS_NOFDREF;
        so->references -= 1;
        socket_free(so);
        return error;
    }
    *out = so;
    return 0;
}

void socket_reference(socket* so) {
    socket_lock(so);
    so->references += 1;
    socket_unlock(so);
}

namespace {

// accept_lock and the socket's lock held: drops one reference and releases
// both locks (socket_free does at the last reference).
void drop_reference_locked(socket* so) {
    // The count can reach zero only here and in socket_create, both under accept_lock, as
    // socket_free requires.
    so->references -= 1;
    if (so->references <= 0) {
        socket_free(so);
    } else {
        socket_unlock(so);
        stack_unlock(&accept_lock);
    }
}

}  // namespace

void socket_release(socket* so) {
    stack_lock(&accept_lock);
    socket_lock(so);
    drop_reference_locked(so);
}

void socket_free(socket* so) {
    // The socket stays when a control block, a descriptor or a reference still holds it, or while
    // it waits on a completed queue for accept; then only the locks are released.
    if (so->pcb.load() || !(so->state & SS_NOFDREF) || so->references > 0 || (so->queue_state & SQ_COMP)) {
        socket_unlock(so);
        stack_unlock(&accept_lock);
        return;
    }
    if (so->queue_state & SQ_INCOMP) {
        // queue_prev points at the field that points at this socket (the listener's first, or the
        // previous socket's queue_next), so storing queue_next there unlinks it. Without a
        // successor, the listener's tail moves back to that field.
        socket* head = so->listener;
        *so->queue_prev = so->queue_next;
        if (so->queue_next) {
            so->queue_next->queue_prev = so->queue_prev;
        } else {
            head->incomplete_last = so->queue_prev;
        }
        head->incomplete_count -= 1;
        so->queue_state &= ~SQ_INCOMP;
        so->listener = nullptr;
    }
    socket_unlock(so);
    stack_unlock(&accept_lock);

    // SB_NOINTR lets the io lock wait out any sender. socket_buffer_wakeup returns with the send
    // mutex released, hence the second lock before the flush.
    stack_lock(&so->send.mutex);
    so->send.flags |= SB_NOINTR;
    socket_buffer_io_lock(&so->send, true);
    so->send.state |= SBS_CANTSENDMORE;
    socket_buffer_wakeup(so, &so->send);
    stack_lock(&so->send.mutex);
    socket_buffer_io_unlock(&so->send);
    socket_buffer_flush(&so->send);
    so->send.storage_limit = 0;
    stack_unlock(&so->send.mutex);
    socket_flush_receive(so);
    event_list_clear(&so->receive.notes);
    event_list_clear(&so->send.notes);
    socket_dealloc(so);
}

namespace {

// Wakes threads blocked in accept on a listener whose receive side has
// just closed. Acceptors check under accept_lock, so the broadcast is made
// under it too and cannot fall between their check and their wait.
void wake_acceptors(socket* so) {
    stack_lock(&accept_lock);
    condition_broadcast(&so->connection_condition);
    stack_unlock(&accept_lock);
}

// Returns null on an empty queue. Taking the last socket resets the tail to the head field, so the
// queue is empty-shaped again.
socket* take_first(socket** first, socket*** last) {
    socket* sp = *first;
    if (!sp) return nullptr;
    *first = sp->queue_next;
    if (sp->queue_next) {
        sp->queue_next->queue_prev = first;
    } else {
        *last = first;
    }
    sp->queue_next = nullptr;
    sp->queue_prev = nullptr;
    return sp;
}

void linger_wait(socket* so) {
    int seconds = so->linger;
    // Waits while connected until the deadline passes or a timed wait on the connection condition
    // reports STACK_EWOULDBLOCK.
    if (seconds <= 0) return;  // nothing to wait for: expired at once
    uint64_t deadline = stack_clock_ms() + static_cast<uint64_t>(seconds) * hz;
    socket_lock(so);
    while (so->state & SS_ISCONNECTED) {
        uint64_t now = stack_clock_ms();
        if (now >= deadline) break;
        if (condition_timed_wait(so->connection_condition, socket_lock_of(so), static_cast<int>(deadline - now)) ==
            STACK_EWOULDBLOCK)
            break;
    }
    socket_unlock(so);
}

}  // namespace

void socket_wake_acceptors(socket* so) { wake_acceptors(so); }

int socket_close(socket* so) {
    int error = 0;
    user_request_table* r = so->protocol->requests;
    if (so->pcb.load()) {
        int16_t st = so->state;
        // Disconnects only a connected socket not already disconnecting. It lingers unless the
        // socket is both disconnecting and non-blocking.
        if ((st & SS_ISCONNECTED) && !(st & SS_ISDISCONNECTING)) {
            error = r->disconnect(so);
            if (!error && (so->options & socket_option::linger)) {
                st = so->state;
                if (!((st & SS_ISDISCONNECTING) && (st & SS_NBIO))) linger_wait(so);
            }
        }
    }
    if (so->pcb.load()) {
        int e = r->detach(so);
        // A disconnect error wins over a detach error.
        if (!error) error = e;
    }
    if (so->options & socket_option::accept_connections) {
        socket_cannot_receive_more(so);
        wake_acceptors(so);
        stack_lock(&accept_lock);
        for (;;) {
            socket* sp = take_first(&so->incomplete_first, &so->incomplete_last);
            if (sp) {
                so->incomplete_count -= 1;
            } else {
                sp = take_first(&so->completed_first, &so->completed_last);
                if (!sp) break;
                so->completed_count -= 1;
            }
            // Clearing queue_state keeps socket_free from treating the socket as queued.
            // accept_lock is dropped around socket_abort because its failure path takes
            // accept_lock itself.
            sp->queue_state = 0;
            sp->listener = nullptr;
            stack_unlock(&accept_lock);
            socket_abort(sp);
            stack_lock(&accept_lock);
        }
        stack_unlock(&accept_lock);
    }
    stack_lock(&accept_lock);
    socket_lock(so);
    // Marks the descriptor gone, then drops its reference; the socket is freed here only if
    // nothing else holds it.
    so->state |= SS_NOFDREF;
    drop_reference_locked(so);
    return error;
}

int socket_abort(socket* so) {
    int error = so->protocol->requests->abort(so);
    // A failing abort leaves the socket to socket_free, which frees it only when its conditions
    // hold.
    if (error) {
        stack_lock(&accept_lock);
        socket_lock(so);
        socket_free(so);
    }
    return error;
}

}  // namespace Kstn::System::Net
