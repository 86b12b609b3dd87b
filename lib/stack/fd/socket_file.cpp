// File operations of socket descriptors: read and write through the
// socket's own paths, the four ioctls handled here, poll, status and close.
#include <atomic>
#include <cstring>

#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Set by socket_set_interface_ioctl and read on each interface request without a lock.
std::atomic<interface_ioctl_handler> interface_ioctl{nullptr};

socket* socket_of(open_file* f) { return static_cast<socket*>(f->data); }

}  // namespace

void socket_set_interface_ioctl(interface_ioctl_handler handler) { interface_ioctl.store(handler); }

int socket_file_read(open_file* f, io_transfer* io, call_context*) {
    socket* so = socket_of(f);
    // Passes no address, control or flag arguments; the protocol's receive path does the whole
    // read.
    return so->protocol->requests->receive_path(so, nullptr, io, nullptr, nullptr, nullptr);
}

int socket_file_write(open_file* f, io_transfer* io, call_context* context) {
    socket* so = socket_of(f);
    return so->protocol->requests->send_path(so, nullptr, io, nullptr, nullptr, 0, context);
}

int socket_file_ioctl(open_file* f, unsigned long command, void* data, call_context* context) {
    socket* so = socket_of(f);
    switch (command) {
        case socket_ioctl::set_nonblocking: {
            socket_lock(so);
            if (*static_cast<int*>(data)) {
                so->state |= SS_NBIO;
            } else {
                so->state &= ~SS_NBIO;
            }
            socket_unlock(so);
            return 0;
        }
        case socket_ioctl::set_async: {
            // Takes the send buffer's mutex before the socket lock and switches the socket and
            // both buffers together, so no reader sees only one side changed.
            bool on = *static_cast<int*>(data) != 0;
            stack_lock(&so->send.mutex);
            socket_lock(so);
            if (on) {
                so->state |= SS_ASYNC;
                so->receive.flags |= SB_ASYNC;
                so->send.flags |= SB_ASYNC;
            } else {
                so->state &= ~SS_ASYNC;
                so->receive.flags &= ~SB_ASYNC;
                so->send.flags &= ~SB_ASYNC;
            }
            socket_unlock(so);
            stack_unlock(&so->send.mutex);
            return 0;
        }
        // Counts every byte in the receive buffer, control bytes included, unlike the size that
        // stat reports.
        case socket_ioctl::bytes_readable: {
            stack_lock_guard g(&so->receive.mutex);
            *static_cast<int*>(data) = static_cast<int>(so->receive.bytes);
            return 0;
        }
        case socket_ioctl::at_mark: {
            stack_lock_guard g(&so->receive.mutex);
            *static_cast<int*>(data) = (so->receive.state & SBS_RCVATMARK) ? 1 : 0;
            return 0;
        }
        default:
            // Commands whose second byte is 0x69, such as 0x6901, go to the interface handler;
            // every other command not handled here goes to the protocol's control request.
            if (((command >> 8) & 0xff) == 0x69) {
                interface_ioctl_handler h = interface_ioctl.load();
                return h ? h(so, command, data, context) : STACK_ENXIO;
            }
            return so->protocol->requests->control(so, command, data, nullptr, context);
    }
}

int socket_file_poll(open_file* f, int events, call_context* context) {
    socket* so = socket_of(f);
    // Passes the file's credentials on to the protocol's poll.
    return so->protocol->requests->poll(so, events, f->credentials, context);
}

// Fills a zeroed status. The 0x124 bits are set while the socket can still receive or still holds
// bytes, the 0x92 bits while it can still send. size is receive bytes less control bytes, so 100
// with 20 of control gives 80. The send mutex is taken before the receive mutex, and the
// protocol's sense may change the result afterwards.
int socket_file_stat(open_file* f, file_status* status) {
    socket* so = socket_of(f);
    std::memset(status, 0, sizeof *status);
    status->mode = 0xC000;
    stack_lock(&so->send.mutex);
    stack_lock(&so->receive.mutex);
    if (!(so->receive.state & SBS_CANTRCVMORE) || so->receive.bytes != 0) status->mode |= 0x124;
    if (!(so->send.state & SBS_CANTSENDMORE)) status->mode |= 0x92;
    status->size = static_cast<int64_t>(so->receive.bytes) - static_cast<int64_t>(so->receive.control_bytes);
    stack_unlock(&so->receive.mutex);
    stack_unlock(&so->send.mutex);
    return so->protocol->requests->sense(so, status);
}

// Detaches the socket and resets the operations before socket_close, so a later release of this
// record does not close the socket again; a file with no socket closes with 0.
int socket_file_close(open_file* f, call_context*) {
    socket* so = socket_of(f);
    f->data = nullptr;
    f->operations = &bad_file_ops;
    return so ? socket_close(so) : 0;
}

}  // namespace Kstn::System::Net
