// A queue of packets (linked through next_packet) with a limit and a drop
// count, guarded by its own stack_mutex; the condition wakes its consumer
// when the queue goes from empty to non-empty (the consumer takes every
// queued packet before it waits again). The protocol input queues and the
// interface's send queue use it.
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

struct mbuf;

struct packet_queue {
    mbuf* first;
    mbuf* last;
    int length;
    int limit;
    uint32_t drops;
    stack_mutex mutex;
    stack_condition condition;
};

// Sets up a zeroed queue; false when its lock or condition cannot be made.
bool packet_queue_init(packet_queue* queue, int limit);
// Appends the chain and signals the consumer: 1. A full queue (length at or
// above the limit) counts a drop and frees the chain: 0.
int interface_enqueue(packet_queue* queue, mbuf* chain);
// interface_enqueue for a list of packets linked through next_packet,
// under one lock and with one signal: the number queued (the others were
// dropped and counted).
int interface_enqueue_list(packet_queue* queue, mbuf* packets);
// Unlinks the first packet (clearing its link), or null. Takes the mutex.
mbuf* packet_queue_dequeue(packet_queue* queue);
// Frees every queued packet.
void packet_queue_flush(packet_queue* queue);

}  // namespace Kstn::System::Net
