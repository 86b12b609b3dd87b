// The descriptor-level calls through which the SDK reaches the stack: BSD
// style socket calls on descriptors and the event-queue calls of its
// selector. Any application thread may call them at once.
//
// Two result styles:
//  - context style: returns the error number (0 on success) and leaves the
//    descriptor or byte count in context->result;
//  - out-parameter style: returns the value (0, a descriptor or a byte
//    count), or -1 with the error number stored through the last pointer
//    argument (0 stored on success).
// Out-parameter calls act for the stack's one process (stack_process).
#pragma once

#include <cstdint>

#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/socket/io_transfer.h"
#include "lib/stack/socket/socket_address.h"

namespace Kstn::System::Net {

struct socket_args {
    int family;
    int type;
    int protocol;
};

struct accept_args {
    int descriptor;
    void* address;    // buffer or null
    int* length;      // in/out, or null
};

struct recvfrom_args {
    int descriptor;
    void* buffer;
    int length;
    int flags;
    void* address;  // source address buffer or null
    int* address_length;
};

struct message_record {
    const void* address;
    int address_length;
    io_segment* segments;
    int segment_count;
    const void* control;
    int control_length;
    int flags;
};

// Receive message record (stack_recvfrom builds one): address out,
// segments, control buffer out, flags out.
struct receive_message {
    void* address;
    int address_length;
    io_segment* segments;
    int segment_count;
    void* control;
    int control_length;
    int flags;
};

int stack_socket(call_context* context, const socket_args* args);
int stack_bind(int descriptor, const void* address, int length, int* error);
// address: a heap block from socket_address_copy; the call frees it.
int stack_connect(call_context* context, int descriptor, socket_address* address);
int stack_accept(call_context* context, const accept_args* args);
int stack_getpeername(int descriptor, void* buffer, int* length, int* error);
int stack_getsockname(int descriptor, void* buffer, int* length, int* error);
int stack_sendto(int descriptor, const void* bytes, int length, int flags, const void* address,
                 int address_length, int* error);
int socket_send_path(call_context* context, int descriptor, const message_record* message, int flags);
int stack_recvfrom(call_context* context, const recvfrom_args* args);
int socket_receive_core(call_context* context, int descriptor, receive_message* message, int* flags);
int stack_set_reuseaddr(int descriptor, int level, int name, const void* value, int size, int* error);
int stack_shutdown(int descriptor, int how, int* error);
// A control request on a socket descriptor: the non-blocking and
// asynchronous switches, the byte counts, the interface requests (second
// byte 0x69) and the protocol's own. 0, or -1 with the error.
int stack_ioctl(int descriptor, unsigned long command, void* data, int* error);
int stack_close(int descriptor, int* error);
int stack_update_event_queue(int queue, const stack_event* changes, int change_count, stack_event* events,
                             int event_room, const event_timeout* timeout, int* error);
// One event at most; milliseconds < 0 waits without limit.
int stack_wait_event(int queue, int* ident, int milliseconds, int* readable, int* writable, int* error,
                     uint32_t* filter_flags);
int stack_open_link_events(int* error);

}  // namespace Kstn::System::Net
