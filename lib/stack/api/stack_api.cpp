// Descriptor-level socket calls: each finds the socket or queue behind a
// descriptor (with a reference, so a concurrent close cannot free it), runs
// the socket layer or the protocol's request, and reports in its style.
#include <algorithm>
#include <cstring>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Reports in the errno style: the error goes to *error_out when a pointer is given, and the return
// is -1 on failure or value on success. For example, error 0 and value 5 return 5 and store 0.
int out_result(int error, int value, int* error_out) {
    if (error_out) *error_out = error;
    return error ? -1 : value;
}

// A socket file looked up with a file reference.
struct socket_file_ref {
    call_context* context;
    open_file* file = nullptr;
    socket* so = nullptr;
    // The reference is released whenever a file was found, even when open later refused it, so
    // every exit from a caller's scope gives it back.
    ~socket_file_ref() {
        if (file) file_release(file, context);
    }
    // A descriptor that names a non-socket file gives STACK_ENOTSOCK. A socket file with no socket
    // attached gives STACK_EBADF. In both cases file stays set, so the destructor still releases
    // it.
    int open(int fd) {
        int error = file_from_descriptor(context, fd, &file, 0, true);
        if (error) return error;
        if (file->type != FILE_SOCKET) return STACK_ENOTSOCK;
        so = static_cast<socket*>(file->data);
        return so ? 0 : STACK_EBADF;
    }
};

// Lengths above socket_address_max_length or below 2 are refused before any copy is made.
int check_address_length(int length) {
    if (length > socket_address_max_length) return STACK_ENAMETOOLONG;
    if (length < 2) return STACK_EINVAL;
    return 0;
}

// The address is cut to the caller's room, and *length becomes the count actually copied, not the
// address's full length. For example, room 8 with a 16-byte address copies 8 and stores 8. A
// negative room copies nothing, and a missing address or buffer stores 0.
void copy_address_out(const socket_address* a, void* buffer, int* length) {
    if (!length) return;
    if (!a || !buffer) {
        *length = 0;
        return;
    }
    int n = std::min(*length, static_cast<int>(a->length));
    if (n < 0) n = 0;
    std::memcpy(buffer, a, static_cast<size_t>(n));
    *length = n;
}

// For the peer name, a socket that is neither connected nor confirming gives STACK_ENOTCONN. For
// either name, a null or negative *length gives STACK_EINVAL. The protocol's request supplies the
// address, which is copied out truncated and then freed.
int name_call(int fd, void* buffer, int* length, int* error_out, bool peer) {
    call_context c = process_context();
    socket_file_ref ref{&c};
    int error = ref.open(fd);
    if (!error && peer && !(ref.so->state & (SS_ISCONNECTED | SS_ISCONFIRMING))) error = STACK_ENOTCONN;
    if (!error && (!length || *length < 0)) error = STACK_EINVAL;
    if (!error) {
        socket_address* a = nullptr;
        auto* r = ref.so->protocol->requests;
        error = peer ? r->peeraddr(ref.so, &a) : r->sockaddr(ref.so, &a);
        if (!error) copy_address_out(a, buffer, length);
        socket_address_free(a);
    }
    return out_result(error, 0, error_out);
}

}  // namespace

// The descriptor and file are allocated before the socket, so a failed socket_create only has to
// undo that allocation. file_release runs on both paths. On success the descriptor number goes out
// through context->result, and the return value is only the error.
int stack_socket(call_context* context, const socket_args* args) {
    open_file* f = nullptr;
    int fd = -1;
    int error = file_alloc(context, &f, &fd);
    if (error) return error;
    socket* so = nullptr;
    error = socket_create(args->family, &so, args->type, args->protocol);
    descriptor_table* t = context->process->table;
    if (error) {
        descriptor_undo_alloc(t, f, fd, context);
    } else {
        // The file's data, flags, type and operations are filled in together under the descriptor
        // table lock.
        descriptor_table_lock(t);
        f->data = so;
        f->flags = open_file_flag::read | open_file_flag::write;
        f->type = FILE_SOCKET;
        f->operations = &socket_file_ops;
        descriptor_table_unlock(t);
        context->result = fd;
    }
    file_release(f, context);
    return error;
}

// The caller's address is copied before the descriptor is looked up. The inner block ends the file
// reference before that copy is freed.
int stack_bind(int fd, const void* address, int length, int* error_out) {
    int error = check_address_length(length);
    if (error) return out_result(error, 0, error_out);
    socket_address* a = socket_address_copy(address, length);
    if (!a) return out_result(STACK_ENOBUFS, 0, error_out);
    call_context c = process_context();
    {
        socket_file_ref ref{&c};
        error = ref.open(fd);
        if (!error) error = ref.so->protocol->requests->bind(ref.so, a, &c);
    }
    socket_address_free(a);
    return out_result(error, 0, error_out);
}

// The address is owned here: every return path frees it, including the early failures.
int stack_connect(call_context* context, int fd, socket_address* address) {
    socket_file_ref ref{context};
    int error = ref.open(fd);
    if (error) {
        socket_address_free(address);
        return error;
    }
    socket* so = ref.so;
    user_request_table* r = so->protocol->requests;
    int16_t st = so->state;
    // The checks run in order. A connect already under way gives STACK_EALREADY, and a listening
    // socket gives STACK_EOPNOTSUPP.
    if (st & SS_ISCONNECTING) {
        error = STACK_EALREADY;
    } else if (so->options & socket_option::accept_connections) {
        error = STACK_EOPNOTSUPP;
    } else if (st & (SS_ISCONNECTED | SS_ISCONNECTING)) {
        if (so->protocol->flags & PR_CONNREQUIRED) {
            error = STACK_EISCONN;
        } else if (!(st & SS_ISCONNECTED) || (st & SS_ISDISCONNECTING) || r->disconnect(so)) {
            error = STACK_EISCONN;
        }
    }
    if (error) {
        socket_address_free(address);
        return error;
    }
    // The pending error is cleared so the wait below sees only this attempt's error.
    so->error = 0;
    error = r->connect(so, address, context);
    if (!error) {
        if ((so->state & SS_NBIO) && (so->state & SS_ISCONNECTING)) {
            // Still connecting: the state stays, so a second connect sees it.
            socket_address_free(address);
            return STACK_EINPROGRESS;
        }
        // A blocking connect sleeps until the state leaves connecting or an error arrives. That
        // error is the result, and it is cleared so the next call does not see it again.
        socket_lock(so);
        while ((so->state & SS_ISCONNECTING) && so->error.load() == 0)
            condition_wait(so->connection_condition, socket_lock_of(so));
        error = so->error.load();
        so->error = 0;
        socket_unlock(so);
    }
    // This runs after a failed connect request and after the wait. It clears the connecting flag
    // so a later connect is not refused with STACK_EALREADY.
    socket_lock(so);
    so->state &= ~SS_ISCONNECTING;
    socket_unlock(so);
    socket_address_free(address);
    if (error == -1) error = STACK_EINTR;
    return error;
}

// The listening socket is held from socket_file_from_descriptor until release_head, which every
// path reaches.
int stack_accept(call_context* context, const accept_args* args) {
    if (args->address && args->length && *args->length < 0) return STACK_EINVAL;
    socket* head = nullptr;
    uint32_t head_flags = 0;
    int error = socket_file_from_descriptor(context, args->descriptor, &head, &head_flags);
    if (error) return error;
    open_file* nf = nullptr;
    int fd = -1;
    socket* so = nullptr;
    socket_address* a = nullptr;
    descriptor_table* t = context->process->table;
    // Only a socket accepting connections can be accepted on. Otherwise the result is
    // STACK_EINVAL, before any descriptor is allocated.
    if (!(head->options & socket_option::accept_connections)) {
        error = STACK_EINVAL;
        goto release_head;
    }
    error = file_alloc(context, &nf, &fd);
    if (error) goto release_head;
    // accept_lock guards the completed queue. A nonblocking listener with nothing queued returns
    // STACK_EWOULDBLOCK at once and undoes the new descriptor.
    stack_lock(&accept_lock);
    if ((head->state & SS_NBIO) && !head->completed_first) {
        stack_unlock(&accept_lock);
        error = STACK_EWOULDBLOCK;
        goto undo;
    }
    // The wait ends on a queued connection, on a socket error, or when the receive side can take
    // no more. That last case is recorded as STACK_ECONNABORTED and handled like any other error
    // below.
    for (;;) {
        if (head->completed_first || head->error.load()) break;
        socket_lock(head);
        bool closed = (head->receive.state & SBS_CANTRCVMORE) != 0;
        socket_unlock(head);
        if (closed) {
            head->error = STACK_ECONNABORTED;
            break;
        }
        condition_wait(head->connection_condition, &accept_lock);
    }
    // The error is consumed and cleared, so only one accept reports it.
    if (head->error.load()) {
        error = head->error.load();
        head->error = 0;
        stack_unlock(&accept_lock);
        goto undo;
    }
    // The first completed socket is unlinked, and a reference is added for the new descriptor.
    // Each queue_prev points at the previous link's next pointer. When the queue empties,
    // completed_last points back at completed_first.
    so = head->completed_first;
    socket_lock(so);
    so->references += 1;
    socket_unlock(so);
    head->completed_first = so->queue_next;
    if (so->queue_next) {
        so->queue_next->queue_prev = &head->completed_first;
    } else {
        head->completed_last = &head->completed_first;
    }
    head->completed_count -= 1;
    so->queue_next = nullptr;
    so->queue_prev = nullptr;
    so->queue_state = 0;
    so->listener = nullptr;
    socket_lock(so);
    // The accepted socket takes its nonblocking state from the listener.
    so->state = static_cast<int16_t>((so->state & ~SS_NBIO) | (head->state & SS_NBIO));
    socket_unlock(so);
    stack_unlock(&accept_lock);

    context->result = fd;
    event_list_post(&head->receive.notes, 0, false);
    descriptor_table_lock(t);
    nf->data = so;
    // The new file copies the listener's file flags. The ioctls below then make the socket's own
    // nonblocking and async settings match them.
    nf->flags = head_flags;
    nf->type = FILE_SOCKET;
    nf->operations = &socket_file_ops;
    descriptor_table_unlock(t);
    {
        int value = (head_flags & open_file_flag::nonblocking) ? 1 : 0;
        socket_file_ioctl(nf, socket_ioctl::set_nonblocking, &value, context);
        value = (head_flags & open_file_flag::async) ? 1 : 0;
        socket_file_ioctl(nf, socket_ioctl::set_async, &value, context);
    }
    // With a descriptor now referring to it, the socket drops SS_NOFDREF.
    socket_lock(so);
    so->state &= ~SS_NOFDREF;
    socket_unlock(so);
    // The protocol's accept supplies the peer address. It is copied out truncated, or the length
    // is set to 0 when accept failed.
    error = so->protocol->requests->accept(so, &a);
    if (args->length) {
        if (!error) {
            copy_address_out(a, args->address, args->length);
        } else {
            *args->length = 0;
        }
    }
    socket_address_free(a);
// On any error the new descriptor is undone. Either way, the reference from file_alloc is
// released.
undo:
    if (error) descriptor_undo_alloc(t, nf, fd, context);
    file_release(nf, context);
release_head:
    socket_release(head);
    return error;
}

int stack_getpeername(int fd, void* buffer, int* length, int* error) {
    return name_call(fd, buffer, length, error, true);
}

int stack_getsockname(int fd, void* buffer, int* length, int* error) {
    return name_call(fd, buffer, length, error, false);
}

// A negative length is refused. The segment is built with it clamped to 0 first, so the size_t
// cast never wraps.
int stack_sendto(int fd, const void* bytes, int length, int flags, const void* address, int address_length,
                 int* error_out) {
    io_segment seg{const_cast<void*>(bytes), static_cast<size_t>(length < 0 ? 0 : length)};
    if (length < 0) return out_result(STACK_EINVAL, 0, error_out);
    message_record m{address, address_length, &seg, 1, nullptr, 0, 0};
    call_context c = process_context();
    int error = socket_send_path(&c, fd, &m, flags);
    return out_result(error, static_cast<int>(c.result), error_out);
}

// The address and control data are copied and checked first. Each early return frees whatever had
// been built so far.
int socket_send_path(call_context* context, int fd, const message_record* message, int flags) {
    socket_address* a = nullptr;
    mbuf* control = nullptr;
    int error = 0;
    if (message->address) {
        error = check_address_length(message->address_length);
        if (error) return error;
        a = socket_address_copy(message->address, message->address_length);
        if (!a) return STACK_ENOBUFS;
    }
    if (message->control) {
        if (message->control_length < control_header_size || message->control_length > control_max_size) {
            socket_address_free(a);
            return STACK_EINVAL;
        }
        error = socket_address_to_mbuf(&control, message->control, message->control_length, MT_CONTROL);
        if (error) {
            socket_address_free(a);
            return error;
        }
    }
    socket_file_ref ref{context};
    error = ref.open(fd);
    if (error) {
        mbuf_free_chain(control);
        socket_address_free(a);
        return error;
    }
    long total = 0;
    // A segment whose size_t length turns negative as a long, or a running total above 0x7fffffff,
    // gives STACK_EINVAL. For example, two segments of 0x40000000 bytes each total 0x80000000 and
    // are refused.
    for (int i = 0; i < message->segment_count; ++i) {
        total += static_cast<long>(message->segments[i].length);
        if (total > 0x7fffffff || static_cast<long>(message->segments[i].length) < 0) {
            mbuf_free_chain(control);
            socket_address_free(a);
            return STACK_EINVAL;
        }
    }
    io_transfer io{message->segments, message->segment_count, 0, static_cast<int32_t>(total), IO_SPACE_USER,
                   IO_WRITE, context};
    error = ref.so->protocol->requests->send_path(ref.so, a, &io, nullptr, control, flags, context);
    // The bytes taken are the total minus what is left. For example, 1000 asked with 400 left
    // reports 600.
    long taken = total - io.resid;
    // A stream transfer that moved some bytes reports them; the socket keeps
    // a pending error for the next call (a closed send side recurs by
    // itself). A datagram goes whole or not at all: its error stands,
    // although all its bytes were taken into buffers.
    if (error && taken > 0 && !(ref.so->protocol->flags & PR_ATOMIC)) error = 0;
    if (!error) context->result = taken;
    socket_address_free(a);
    return error;
}

// The total is checked the same way as for sends. The protocol gets an address or control slot
// only when the caller asked for one.
int socket_receive_core(call_context* context, int fd, receive_message* message, int* flags) {
    socket_file_ref ref{context};
    int error = ref.open(fd);
    if (error) return error;
    long total = 0;
    for (int i = 0; i < message->segment_count; ++i) {
        total += static_cast<long>(message->segments[i].length);
        if (total > 0x7fffffff) return STACK_EINVAL;
    }
    io_transfer io{message->segments, message->segment_count, 0, static_cast<int32_t>(total), IO_SPACE_USER,
                   IO_READ, context};
    socket_address* a = nullptr;
    mbuf* control = nullptr;
    int f = flags ? *flags : 0;
    error = ref.so->protocol->requests->receive_path(ref.so, message->address ? &a : nullptr, &io, nullptr,
                                                      message->control ? &control : nullptr, &f);
    long delivered = total - io.resid;
    // A partial read interrupted by a signal (-1 or STACK_EINTR) or by running out of data
    // (STACK_EWOULDBLOCK) reports its count as success.
    if (error && delivered > 0 && (error == -1 || error == STACK_EINTR || error == STACK_EWOULDBLOCK)) error = 0;
    if (!error) {
        context->result = delivered;
        if (message->address) {
            int length = message->address_length;
            copy_address_out(a, message->address, &length);
            message->address_length = length;
        }
        if (message->control) {
            // Control mbufs are copied in order until the caller's room is full. control_truncated
            // is set when an mbuf is cut or more remain. For example, room 24 with two 16-byte
            // mbufs copies 16 plus 8, sets the flag and stores 24.
            int room = message->control_length, used = 0;
            for (mbuf* m = control; m; m = m->next) {
                int n = std::min(room - used, static_cast<int>(m->length));
                if (n < static_cast<int>(m->length)) f |= message_flag::control_truncated;
                if (n > 0) std::memcpy(static_cast<uint8_t*>(message->control) + used, m->data, static_cast<size_t>(n));
                used += n;
                if (used >= room) {
                    if (m->next) f |= message_flag::control_truncated;
                    break;
                }
            }
            message->control_length = used;
        }
        message->flags = f;
        if (flags) *flags = f;
    }
    socket_address_free(a);
    mbuf_free_chain(control);
    return error;
}

int stack_recvfrom(call_context* context, const recvfrom_args* args) {
    // Without an address_length pointer no source address is asked for. Afterwards the stored
    // length is the copied count, or 0.
    if (args->length < 0) return STACK_EINVAL;
    io_segment seg{args->buffer, static_cast<size_t>(args->length)};
    receive_message m{args->address, args->address_length ? *args->address_length : 0, &seg, 1, nullptr, 0, 0};
    if (!args->address_length) m.address = nullptr;
    int flags = args->flags;
    int error = socket_receive_core(context, args->descriptor, &m, &flags);
    if (!error && args->address_length) *args->address_length = m.address ? m.address_length : 0;
    return error;
}

// The level, name and length arguments are ignored. This always sets reuse_address from the 4
// bytes at value, and a null value gives STACK_EFAULT.
int stack_set_reuseaddr(int fd, int, int, const void* value, int, int* error_out) {
    if (!value) return out_result(STACK_EFAULT, 0, error_out);
    call_context c = process_context();
    socket_file_ref ref{&c};
    int error = ref.open(fd);
    if (!error) {
        socket_option_request r{1, socket_option_level, socket_option::reuse_address, const_cast<void*>(value), 4, &c};
        error = socket_set_option(ref.so, &r);
    }
    return out_result(error, 0, error_out);
}

int stack_shutdown(int fd, int how, int* error_out) {
    // how 0 only flushes received data, 1 only shuts the send side through the protocol, and 2
    // does both. Anything else is STACK_EINVAL.
    if (how < 0 || how > 2) return out_result(STACK_EINVAL, 0, error_out);
    call_context c = process_context();
    socket_file_ref ref{&c};
    int error = ref.open(fd);
    if (!error) {
        if (how != 1) socket_flush_receive(ref.so);
        if (how != 0) error = ref.so->protocol->requests->shutdown(ref.so);
    }
    return out_result(error, 0, error_out);
}

// The request goes to the file's own ioctl operation, after the descriptor is checked to be a
// socket.
int stack_ioctl(int fd, unsigned long command, void* data, int* error_out) {
    // Every request reads or writes its record.
    if (!data) return out_result(STACK_EFAULT, 0, error_out);
    call_context c = process_context();
    socket_file_ref ref{&c};
    int error = ref.open(fd);
    if (!error) error = ref.file->operations->ioctl(ref.file, command, data, &c);
    return out_result(error, 0, error_out);
}

int stack_close(int fd, int* error_out) {
    call_context c = process_context();
    return out_result(descriptor_close(&c, fd), 0, error_out);
}

// The timeout is copied to a local. A null timeout passes no timeout at all, and the event count
// comes back from c.result.
int stack_update_event_queue(int queue, const stack_event* changes, int change_count, stack_event* events,
                             int event_room, const event_timeout* timeout, int* error_out) {
    event_copy_arrays arrays{changes, events};
    event_copy_operations copy{&arrays, event_copy_out, event_copy_in};
    event_timeout t{};
    if (timeout) t = *timeout;
    call_context c = process_context();
    int error = event_queue_run(&c, queue, change_count, event_room, &copy, timeout ? &t : nullptr);
    return out_result(error, static_cast<int>(c.result), error_out);
}

int stack_wait_event(int queue, int* ident, int milliseconds, int* readable, int* writable, int* error_out,
                     uint32_t* filter_flags) {
    *ident = -1;
    // Milliseconds are split into seconds and nanoseconds, so 1500 becomes {1, 500000000}. A
    // negative value passes no timeout. At most one event is taken, and *ident stays -1 when none
    // arrives.
    event_timeout t{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    stack_event ev{};
    int n = stack_update_event_queue(queue, nullptr, 0, &ev, 1, milliseconds < 0 ? nullptr : &t, error_out);
    if (n > 0) {
        *ident = static_cast<int>(ev.ident);
        if (readable) *readable = ev.filter == EVFILT_READ;
        if (writable) *writable = ev.filter == EVFILT_WRITE;
        if (filter_flags) *filter_flags = ev.filter_flags;
    }
    return n;
}

// A descriptor is allocated for the link-events source with no file flags. The number is returned
// only after its fields are set and the allocation reference is released.
int stack_open_link_events(int* error_out) {
    call_context c = process_context();
    open_file* f = nullptr;
    int fd = -1;
    int error = file_alloc(&c, &f, &fd);
    if (error) return out_result(error, 0, error_out);
    descriptor_table* t = c.process->table;
    descriptor_table_lock(t);
    f->data = link_events_source().interface;
    f->flags = 0;
    f->type = FILE_LINK_EVENTS;
    f->operations = &link_event_file_ops;
    descriptor_table_unlock(t);
    file_release(f, &c);
    return out_result(0, fd, error_out);
}

}  // namespace Kstn::System::Net
