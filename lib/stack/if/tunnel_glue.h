// The glue between the tunnel session client and the stack: start-up and
// shut-down, the receive path (a frame becomes a packet chain on the
// protocol queue its version nibble names), the send path (a packet becomes
// a frame of the client) and the reaction to a lost session.
//
// The stack's view of the client is narrow and defined here, so that the
// stack builds and tests without the session client: allocate a frame
// (never blocking), queue a filled frame, give an unused frame back. The
// SDK side of a lost session is one callback.
//
//   receiver thread: tunnel_receive -> protocol_queue_dispatch(2 or 27)
//     or, per read: tunnel_receive_gathered ... -> tunnel_receive_flush
//     -> protocol_queue_dispatch_list
//       (hub mode: tunnel_receive -> ethernet_input, ethernet.h)
//   any sender: ipv4_output -> ip_tunnel_output -> tunnel_output
//       -> [clientLock: counted reference] -> alloc, copy, queue
//       (hub mode: ethernet_output -> ethernet_output_frame -> tunnel_output)
#pragma once

#include <cstdint>
#include <memory>

namespace Kstn::System::Net {

struct mbuf;
struct net_interface;
struct socket_address;
struct rtentry;

// What the stack needs of the session client.
class tunnel_client_port {
public:
    virtual ~tunnel_client_port() = default;
    // A free frame's payload area (at least tunnel_frame_max_payload bytes)
    // and a handle for it, or null at once when the pool is empty or the
    // client stopped. Never blocks.
    virtual void* try_alloc_frame(uint8_t** payload) = 0;
    // Queues a filled data frame of length payload bytes; the client owns
    // it from here (a full send queue loses it inside the client).
    virtual void queue_frame(void* frame, int length) = 0;
    // Gives back a frame that will not be sent.
    virtual void release_frame(void* frame) = 0;
};

// Publishes (or, with null, withdraws) the client used for output. Senders
// that already hold a reference finish with the old client.
void tunnel_publish_client(std::shared_ptr<tunnel_client_port> client);

// The SDK's part of a lost session: close every socket, call the
// disconnect handler, set the state. Runs on the receiver thread after
// tun0's link has been marked down.
using session_lost_callback = void (*)(void* context);
void tunnel_set_session_lost_callback(session_lost_callback callback, void* context);

// Starts the stack (once per process): kernel, packet buffers, tun0,
// domains and their protocols, routes. hub != 0 selects hub mode. 0, or
// the error of a part that could not start (what had started is stopped
// again, and a later call gives the same error).
int stack_init(int hub);
// Stops the stack's own timers and threads and joins them. Records that
// application threads may still be blocked on are left alone.
void stack_stop(int hub);
// For the library's unload: stops the stack if it runs, then returns
// every record it made for this load (pools, tables, tun0, routes). After
// this the stack cannot be used again in this load; the next load of the
// library starts afresh. Call only once no application thread is inside
// the stack.
void stack_release(int hub);
bool stack_running();
// Whether the stack was started in hub mode (frames carry Ethernet).
bool stack_hub_mode();

// One received data frame's payload (in hub mode an Ethernet frame).
// Length 0 or no buffers: dropped.
void tunnel_receive(const void* payload, int length);
// As tunnel_receive, but the packet waits on the calling thread until
// tunnel_receive_flush queues every packet gathered so far, in order and
// together (the frames of one read of the session connection).
void tunnel_receive_gathered(const void* payload, int length);
void tunnel_receive_flush();
// The session ended (the client's null frame).
void tunnel_session_lost();
// tun0's link goes down, with the link event, when tun0 is attached and
// its link is up: installing a session's address sets it up, also when
// that session is already lost.
void tunnel_link_down_if_up();

// Result of tunnel_output.
enum tunnel_output_result : int {
    TUNNEL_SENT = 0,
    TUNNEL_NO_FRAME = -1,  // no client, or no free frame at this moment
    TUNNEL_TOO_LONG = -2,  // longer than a frame carries: nothing sent
};
int tunnel_output(mbuf* chain);
// tunnel_output for an interface's output routine: frees the chain and
// counts it on the interface; 55 when no frame was free, 40 when the
// packet does not fit a frame, else 0.
int tunnel_output_and_free(net_interface* interface, mbuf* chain);
// tun0's output routine in PPP mode: frees the chain; 55 when no frame was
// free, 40 when the packet does not fit a frame, else 0.
int ip_tunnel_output(net_interface* interface, mbuf* chain, socket_address* destination, rtentry* route);

// Installs the session address on tun0 (16 bytes family 2, or 28 bytes
// family 23). 0 when installed, -1 otherwise. attach joins tun0 to the
// interface list (idempotent).
int stack_set_tunnel_address(const void* address, int length, int attach);

struct tunnel_glue_statistics {
    uint64_t frames_in, frames_dropped, frames_out, no_frame, too_long;
    uint64_t ipv6_frames;  // frames put on the IPv6 queue
};
tunnel_glue_statistics tunnel_statistics();

}  // namespace Kstn::System::Net
