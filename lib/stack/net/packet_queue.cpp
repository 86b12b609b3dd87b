/*
 * Bounded packet queues with a drop counter. Producers append under the queue's mutex and wake the
 * consumer only when the queue goes from empty to non-empty; packet_queue_dequeue takes one packet
 * at a time. Dropped and flushed packets are freed after the mutex is released.
 */
#include "lib/stack/net/packet_queue.h"

#include "lib/stack/kern/mbuf.h"

namespace Kstn::System::Net {

bool packet_queue_init(packet_queue* queue, int limit) {
    queue->first = queue->last = nullptr;
    queue->length = 0;
    queue->limit = limit;
    queue->drops = 0;
    if (!stack_mutex_init(&queue->mutex)) return false;
    queue->condition = condition_create();
    // If the condition cannot be made, the mutex already made is destroyed, so a failed init holds
    // nothing.
    if (!queue->condition) {
        stack_mutex_destroy(&queue->mutex);
        return false;
    }
    return true;
}

int interface_enqueue(packet_queue* queue, mbuf* chain) {
    // Clears the link so that only this one packet is queued; the result is 1 or 0.
    chain->next_packet = nullptr;
    return interface_enqueue_list(queue, chain);
}

int interface_enqueue_list(packet_queue* queue, mbuf* packets) {
    mbuf* dropped = nullptr;
    int queued = 0;
    stack_lock(&queue->mutex);
    const bool was_empty = queue->first == nullptr;
    while (packets) {
        mbuf* m = packets;
        packets = m->next_packet;
        // Each packet is tested on its own. With limit 4, length 3 and three packets, one is
        // queued and two are dropped: drops grows by 2 and the call returns 1.
        if (queue->length >= queue->limit) {
            queue->drops += 1;
            m->next_packet = dropped;
            dropped = m;
            continue;
        }
        m->next_packet = nullptr;
        if (queue->last) {
            queue->last->next_packet = m;
        } else {
            queue->first = m;
        }
        queue->last = m;
        queue->length += 1;
        queued += 1;
    }
    // The consumer empties the queue before it waits again, so only the
    // first packet after an empty queue needs to wake it.
    if (was_empty && queued) condition_signal(&queue->condition);
    stack_unlock(&queue->mutex);
    // Dropped packets are freed here, outside the queue lock.
    while (dropped) {
        mbuf* next = dropped->next_packet;
        dropped->next_packet = nullptr;
        mbuf_free_chain(dropped);
        dropped = next;
    }
    return queued;
}

mbuf* packet_queue_dequeue(packet_queue* queue) {
    stack_lock_guard g(&queue->mutex);
    mbuf* m = queue->first;
    if (!m) return nullptr;
    queue->first = m->next_packet;
    if (!queue->first) queue->last = nullptr;
    m->next_packet = nullptr;
    queue->length -= 1;
    return m;
}

void packet_queue_flush(packet_queue* queue) {
    stack_lock(&queue->mutex);
    mbuf* m = queue->first;
    queue->first = queue->last = nullptr;
    // A flush leaves the drop count unchanged.
    queue->length = 0;
    stack_unlock(&queue->mutex);
    while (m) {
        mbuf* next = m->next_packet;
        mbuf_free_chain(m);
        m = next;
    }
}

}  // namespace Kstn::System::Net
