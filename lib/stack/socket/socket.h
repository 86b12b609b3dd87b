// The socket record and the socket layer: creation and release, close and
// abort, the generic send and receive paths every protocol uses through its
// user_request_table, socket-level options, poll, out-of-band receive and
// the state changes protocols report connection events with.
//
// Locks: accept_lock before a socket's lock (its receive buffer's mutex);
// a send buffer's mutex before a receive buffer's. Fields outside the two
// buffers change under the socket lock; state, options, error and the
// control-block pointer are atomics so that unlocked readers are sound.
//
// What protocols provide and rely on:
//  - attach reserves buffers (socket_reserve_buffers) and sets so->pcb;
//  - detach clears so->pcb and reports disconnection (socket_disconnected)
//    as TCP does, so blocked callers wake;
//  - abort detaches and then frees the socket: under accept_lock and the
//    socket lock, socket_free (it has no descriptor then);
//  - connect sets the connecting state (socket_connecting), completion is
//    socket_connected; an arriving connection on a listener is
//    socket_new_connection;
//  - received data go to the receive buffer under its mutex, followed by
//    socket_read_wakeup_locked; acknowledged data leave the send buffer
//    with socket_buffer_drop, followed by socket_write_wakeup_locked;
//  - a protocol's error for the next call is so->error (then a wake-up).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/kern/lock.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/io_transfer.h"
#include "lib/stack/socket/socket_address.h"
#include "lib/stack/socket/socket_buffer.h"
#include "lib/stack/socket/socket_limits.h"

namespace Kstn::System::Net {

struct zone;

// Socket options: the flags kept in socket::options (also the names of
// the boolean options at socket_option_level), then the names of the
// options that carry a value.
namespace socket_option {
inline constexpr int16_t debug = 0x1;
inline constexpr int16_t accept_connections = 0x2;
inline constexpr int16_t reuse_address = 0x4;
inline constexpr int16_t keepalive = 0x8;
inline constexpr int16_t dont_route = 0x10;
inline constexpr int16_t broadcast = 0x20;
inline constexpr int16_t use_loopback = 0x40;
inline constexpr int16_t linger = 0x80;
inline constexpr int16_t oob_inline = 0x100;
inline constexpr int16_t reuse_port = 0x200;
inline constexpr int16_t timestamp = 0x400;
inline constexpr int16_t no_sigpipe = 0x800;
inline constexpr int16_t accept_filter = 0x1000;
inline constexpr int16_t bintime = 0x2000;

inline constexpr int send_buffer = 0x1001;
inline constexpr int receive_buffer = 0x1002;
inline constexpr int send_low_water = 0x1003;
inline constexpr int receive_low_water = 0x1004;
inline constexpr int send_timeout = 0x1005;
inline constexpr int receive_timeout = 0x1006;
inline constexpr int label = 0x1009;
}  // namespace socket_option
inline constexpr int socket_option_level = 0xffff;

enum socket_state_bits : int16_t {
    SS_NOFDREF = 0x1,
    SS_ISCONNECTED = 0x2,
    SS_ISCONNECTING = 0x4,
    SS_ISDISCONNECTING = 0x8,
    SS_NBIO = 0x100,
    SS_ASYNC = 0x200,
    SS_ISCONFIRMING = 0x400,
    SS_ISDISCONNECTED = 0x2000,
};

enum socket_queue_state_bits : int32_t {
    SQ_INCOMP = 0x800,
    SQ_COMP = 0x1000,
};

namespace message_flag {
inline constexpr int oob = 0x1;
inline constexpr int peek = 0x2;
inline constexpr int dont_route = 0x4;
inline constexpr int end_of_record = 0x8;
inline constexpr int truncated = 0x10;
inline constexpr int control_truncated = 0x20;
inline constexpr int wait_all = 0x40;
inline constexpr int dont_wait = 0x80;
inline constexpr int eof = 0x100;
inline constexpr int nonblocking = 0x4000;
}  // namespace message_flag

// Flags of the protocol's send request.
enum protocol_send_flags : int {
    PRUS_OOB = 1,
    PRUS_EOF = 2,
    PRUS_MORETOCOME = 4,
};

// Poll events.
namespace poll_event {
inline constexpr int in = 0x1;
inline constexpr int priority = 0x2;
inline constexpr int out = 0x4;
inline constexpr int read_normal = 0x40;
inline constexpr int read_band = 0x80;
inline constexpr int in_ignore_eof = 0x2000;
}  // namespace poll_event

struct accept_filter;
struct accept_filter_state {
    accept_filter* filter;
    void* argument;
    char name[accept_filter_name_size];
};

struct socket;
using socket_upcall = void (*)(socket* so, void* argument, int wait_flag);

struct socket {
    int32_t references;  // socket lock (and accept_lock when it may reach 0)
    int16_t type;
    std::atomic<int16_t> options;
    int16_t linger;  // seconds
    std::atomic<int16_t> state;
    int32_t queue_state;  // accept_lock
    std::atomic<void*> pcb;
    protocol_switch* protocol;
    // Listen queues, all under accept_lock.
    socket* listener;
    socket* incomplete_first;
    socket** incomplete_last;
    socket* completed_first;
    socket** completed_last;
    socket* queue_next;
    socket** queue_prev;
    std::atomic<uint16_t> completed_count;  // changed under accept_lock; read by event checks
    uint16_t incomplete_count;
    uint16_t queue_limit;  // set under accept_lock and the socket lock; read under either
    uint16_t spare;
    stack_condition connection_condition;
    std::atomic<uint16_t> error;
    uint32_t oob_mark;
    void* aio_list;
    socket_buffer receive;
    socket_buffer send;
    socket_upcall upcall;
    void* upcall_argument;
    void* credentials;
    void* label;
    void* peer_label;
    uint64_t generation;
    void* emulator_data;
    accept_filter_state* accept_filter;
};

inline stack_mutex* socket_lock_of(socket* so) { return &so->receive.mutex; }
inline void socket_lock(socket* so) { stack_lock(&so->receive.mutex); }
inline void socket_unlock(socket* so) { stack_unlock(&so->receive.mutex); }

struct socket_option_request {
    int direction;  // 0 get, 1 set
    int level;
    int name;
    void* value;
    int size;
    call_context* context;
};

extern zone socket_zone;
// Open sockets and the generation counter (socket_count_lock).
extern uint32_t open_socket_count;
extern uint64_t socket_generation;

// Starts the socket layer once: the "socket" zone and the default request
// slots (sense, send and receive paths, poll). Runs before domain_init so
// that every protocol entry gets the defaults.
void socket_layer_init();

socket* socket_alloc(int how);
void socket_dealloc(socket* so);
int socket_create(int family, socket** out, int type, int protocol);
// accept_lock and the socket lock held; both released.
void socket_free(socket* so);
int socket_close(socket* so);
int socket_abort(socket* so);
// A new reference (socket lock taken inside).
void socket_reference(socket* so);
// Drops one reference under accept_lock and the socket lock, freeing the
// socket when that was the last and nothing else holds it.
void socket_release(socket* so);

int socket_send(socket* so, socket_address* address, io_transfer* io, mbuf* chain, mbuf* control, int flags,
                call_context* context);
int socket_receive(socket* so, socket_address** address, io_transfer* io, mbuf** chain, mbuf** control,
                   int* flags);
int socket_receive_oob(socket* so, io_transfer* io, int flags);
void socket_flush_receive(socket* so);
int socket_poll(socket* so, int events, void* credentials, call_context* context);
int request_sense(socket* so, file_status* status);

int socket_option_copy_in(socket_option_request* request, void* buffer, int size, int minimum);
int socket_set_option(socket* so, socket_option_request* request);
int socket_option_to_mbuf(socket_option_request* request, mbuf** out);
accept_filter* accept_filter_find(const char* name);
int accept_filter_set_option(socket* so, socket_option_request* request);
int socket_address_to_mbuf(mbuf** out, const void* bytes, int length, int type);

// State changes.
void socket_connecting(socket* so);
void socket_connected(socket* so);
void socket_disconnecting(socket* so);
void socket_disconnected(socket* so);
void socket_cannot_send_more(socket* so);
void socket_cannot_receive_more(socket* so);
socket* socket_new_connection(socket* listener, int connection_status);
// Broadcasts a listener's connection condition under accept_lock.
void socket_wake_acceptors(socket* so);

}  // namespace Kstn::System::Net
