// Protocol input queues: packets received on the session's receiver thread
// are queued here and handled, one at a time, on the queue's own thread
// (2: IPv4, 18: ARP in hub mode, 27: IPv6).
//
// tunnel_input -> protocol_queue_dispatch -> interface_enqueue -> queue
// thread -> handler(chain), with no queue lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stack/kern/thread.h"
#include "lib/stack/kern/tunables.h"
#include "lib/stack/net/packet_queue.h"

namespace Kstn::System::Net {

using protocol_queue_handler = void (*)(mbuf* chain);

struct protocol_queue {
    std::atomic<protocol_queue_handler> handler;
    std::atomic<packet_queue*> queue;  // published last; null while unregistered
    stack_thread* thread;
    std::atomic<bool> stopping;
    // Packets handed to the queue (queued or not), packets queued, and
    // packets whose handler has returned: the last two are equal when the
    // queue is idle (tests wait on it).
    std::atomic<uint64_t> dispatched, accepted, completed;
};

inline constexpr int PROTOCOL_QUEUE_IPV4 = 2;
inline constexpr int PROTOCOL_QUEUE_ARP = 18;
inline constexpr int PROTOCOL_QUEUE_IPV6 = 27;

struct protocol_dispatch_statistics {
    std::atomic<uint32_t> dispatched;
    std::atomic<uint32_t> queued;
    std::atomic<uint32_t> dropped_unregistered;
};

extern protocol_queue protocol_queues[protocol_queue_count];
extern protocol_dispatch_statistics dispatch_statistics;

// Registers the queue under number and starts its thread (run by the
// protocol inits). 0; 22 (EINVAL) for a number outside 0..31 or a queue
// already there; 12 (ENOMEM) when the thread cannot be started.
int protocol_queue_register(int number, protocol_queue_handler handler, packet_queue* queue);
// Tests: of the next registrations, skip pass and the count after them
// fail as if the queue's thread could not be started.
void protocol_queue_fail_registrations_for_tests(int count, int skip = 0);
// Queues a received packet for its protocol's thread; drops and counts it
// when no queue is registered under number (or number is out of range) or
// the queue is full. Never handles the packet on the caller's thread.
void protocol_queue_dispatch(int number, mbuf* chain);
// protocol_queue_dispatch for `count` packets linked through next_packet,
// queued together (one lock, at most one wake-up of the queue's thread).
void protocol_queue_dispatch_list(int number, mbuf* packets, uint32_t count);
// Body of a queue's thread.
void protocol_queue_thread(void* entry);
// Test hook: whether every packet queued on the queue has been handled.
bool protocol_queue_idle(int number);
// Test hook: ends the queue's thread (after it finishes the packet in hand),
// joins it and unregisters the queue; queued packets stay in the queue.
void protocol_queue_unregister_for_tests(int number);

}  // namespace Kstn::System::Net
