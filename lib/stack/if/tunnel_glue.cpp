// Receive and send paths of the tunnel glue and the lost-session steps.
#include "lib/stack/if/tunnel_glue.h"

#include <atomic>
#include <mutex>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_queue.h"

namespace Kstn::System::Net {

namespace {

struct glue_state {
    std::mutex client_lock;  // clientLock: guards client only
    std::shared_ptr<tunnel_client_port> client;
    std::atomic<session_lost_callback> lost_callback{nullptr};
    std::atomic<void*> lost_context{nullptr};
    std::atomic<uint64_t> frames_in{0}, frames_dropped{0}, frames_out{0}, no_frame{0}, too_long{0},
        ipv6_frames{0};
};

glue_state& glue() {
    static load_static<glue_state> storage;
    static glue_state* g = storage.construct();
    return *g;
}

std::shared_ptr<tunnel_client_port> current_client() {
    glue_state& g = glue();
    std::lock_guard<std::mutex> l(g.client_lock);
    return g.client;
}

}  // namespace

void tunnel_publish_client(std::shared_ptr<tunnel_client_port> client) {
    glue_state& g = glue();
    std::shared_ptr<tunnel_client_port> old;
    {
        std::lock_guard<std::mutex> l(g.client_lock);
        old = std::move(g.client);
        g.client = std::move(client);
    }
}

void tunnel_set_session_lost_callback(session_lost_callback callback, void* context) {
    glue().lost_context.store(context);
    glue().lost_callback.store(callback);
}

namespace {

// Packets of one read, gathered on the receiver thread for one queue.
struct gathered_packets {
    mbuf* first;
    mbuf* last;
    uint32_t count;
};
// Plain data: nothing to destroy at thread exit or unload.
thread_local gathered_packets gathered[2];  // IPv4, IPv6

// The packet chain of a received frame and the queue its own version
// nibble picks, whatever family the session address has; null when it is
// dropped, or in hub mode, where Ethernet input has taken it.
mbuf* received_packet(const void* payload, int length, int* queue) {
    glue_state& g = glue();
    g.frames_in.fetch_add(1, std::memory_order_relaxed);
    if (length <= 0 || !tun0) {
        g.frames_dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    const bool hub = stack_hub_mode();
    mbuf* chain = mbuf_from_buffer(payload, length, hub ? ethernet_receive_offset : 0, tun0);
    if (!chain) {
        g.frames_dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (hub) {
        // Ethernet input runs here, on the receiver thread; it queues what
        // it takes.
        ethernet_input(tun0, chain);
        return nullptr;
    }
    // The packet's own version nibble picks the queue, whatever family the
    // session address has.
    int version = static_cast<const uint8_t*>(payload)[0] >> 4;
    if (version == 6) {
        g.ipv6_frames.fetch_add(1, std::memory_order_relaxed);
        *queue = PROTOCOL_QUEUE_IPV6;
    } else {
        *queue = PROTOCOL_QUEUE_IPV4;
    }
    return chain;
}

}  // namespace

void tunnel_receive(const void* payload, int length) {
    int queue = 0;
    if (mbuf* chain = received_packet(payload, length, &queue)) protocol_queue_dispatch(queue, chain);
}

void tunnel_receive_gathered(const void* payload, int length) {
    int queue = 0;
    mbuf* chain = received_packet(payload, length, &queue);
    if (!chain) return;
    gathered_packets& list = gathered[queue == PROTOCOL_QUEUE_IPV6 ? 1 : 0];
    chain->next_packet = nullptr;
    if (list.last) {
        list.last->next_packet = chain;
    } else {
        list.first = chain;
    }
    list.last = chain;
    list.count += 1;
}

void tunnel_receive_flush() {
    static constexpr int queues[2] = {PROTOCOL_QUEUE_IPV4, PROTOCOL_QUEUE_IPV6};
    for (int i = 0; i < 2; ++i) {
        gathered_packets list = gathered[i];
        gathered[i] = {};
        if (list.first) protocol_queue_dispatch_list(queues[i], list.first, list.count);
    }
}

void tunnel_link_down_if_up() {
    if (tun0 && tun0->attached && tun0->link_state.load(std::memory_order_acquire) == LINK_STATE_UP)
        interface_set_link_state(tun0, LINK_STATE_DOWN, 2);
}

void tunnel_session_lost() {
    if (tun0 && tun0->attached) interface_set_link_state(tun0, LINK_STATE_DOWN, 2);
    glue_state& g = glue();
    if (session_lost_callback cb = g.lost_callback.load()) cb(g.lost_context.load());
}

int tunnel_output(mbuf* chain) {
    glue_state& g = glue();
    int total = mbuf_chain_length(chain);
    // Refused whole rather than cut at a buffer: a cut packet would leave with a length field it does not fill.
    if (total > tunnel_frame_max_payload) {
        g.too_long.fetch_add(1, std::memory_order_relaxed);
        return TUNNEL_TOO_LONG;
    }
    // A counted reference, taken under clientLock; allocation and queueing
    // happen outside it, so an empty pool holds up no other sender and no
    // link-loss path.
    std::shared_ptr<tunnel_client_port> client = current_client();
    if (!client) {
        g.no_frame.fetch_add(1, std::memory_order_relaxed);
        return TUNNEL_NO_FRAME;
    }
    uint8_t* payload = nullptr;
    void* frame = client->try_alloc_frame(&payload);
    if (!frame) {
        g.no_frame.fetch_add(1, std::memory_order_relaxed);
        return TUNNEL_NO_FRAME;
    }
    mbuf_copy_data(chain, 0, total, payload);
    client->queue_frame(frame, total);
    g.frames_out.fetch_add(1, std::memory_order_relaxed);
    return TUNNEL_SENT;
}

int tunnel_output_and_free(net_interface* ifp, mbuf* chain) {
    int length = mbuf_chain_length(chain);
    int result = tunnel_output(chain);
    mbuf_free_chain(chain);
    if (result == TUNNEL_SENT) {
        if (ifp) {
            ifp->counters.packets_out.fetch_add(1, std::memory_order_relaxed);
            ifp->counters.bytes_out.fetch_add(static_cast<uint32_t>(length), std::memory_order_relaxed);
        }
        return 0;
    }
    if (ifp) ifp->counters.output_errors.fetch_add(1, std::memory_order_relaxed);
    return result == TUNNEL_TOO_LONG ? STACK_EMSGSIZE : STACK_ENOBUFS;
}

int ip_tunnel_output(net_interface* ifp, mbuf* chain, socket_address*, rtentry*) {
    return tunnel_output_and_free(ifp, chain);
}

tunnel_glue_statistics tunnel_statistics() {
    glue_state& g = glue();
    return {g.frames_in.load(), g.frames_dropped.load(), g.frames_out.load(),
            g.no_frame.load(),  g.too_long.load(),       g.ipv6_frames.load()};
}

}  // namespace Kstn::System::Net
