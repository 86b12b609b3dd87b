/*
 * Routes received packets to numbered input queues, each drained by its own thread that calls the
 * registered handler. Registration stores the handler, publishes the packet_queue with release
 * order and then starts the thread. Dispatch looks the queue up with acquire order and frees every
 * packet when no queue is there. The accepted and completed counters let tests wait until a queue
 * has handled everything it took.
 */
#include "lib/stack/net/protocol_queue.h"

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/test_hooks.h"

namespace Kstn::System::Net {

// Indexed directly by queue number, from 0 to protocol_queue_count - 1.
protocol_queue protocol_queues[protocol_queue_count];
protocol_dispatch_statistics dispatch_statistics;

namespace {

// Registration happens at start-up; this only keeps two inits from racing.
std::mutex& registration_lock() {
    // Trivially destructible: nothing to return at unload, no exit-time
    // destructor.
    static std::mutex m;
    return m;
}

// Registrations whose thread fails to start (tests).
test_fault_plan registration_faults;

}  // namespace

void protocol_queue_fail_registrations_for_tests(int count, int skip) { registration_faults.set(count, skip); }

int protocol_queue_register(int number, protocol_queue_handler handler, packet_queue* queue) {
    if (number < 0 || number >= protocol_queue_count || !handler || !queue) return STACK_EINVAL;
    std::lock_guard<std::mutex> g(registration_lock());
    protocol_queue& e = protocol_queues[number];
    // A number that already has a queue is refused, so each number has at most one thread.
    if (e.queue.load(std::memory_order_acquire)) return STACK_EINVAL;
    e.handler.store(handler, std::memory_order_relaxed);
    e.stopping.store(false, std::memory_order_relaxed);
    // Stored last with release order, so a thread or dispatcher that sees the queue also sees the
    // handler and the cleared stopping flag.
    e.queue.store(queue, std::memory_order_release);
    e.thread = registration_faults.fails() ? nullptr : thread_start(protocol_queue_thread, &e);
    if (!e.thread) {
        // The queue is unpublished again when its thread does not start; the handler stays but
        // goes unused while the queue is null.
        e.queue.store(nullptr, std::memory_order_release);
        return STACK_ENOMEM;
    }
    return 0;
}

void protocol_queue_dispatch(int number, mbuf* chain) {
    // Clears the link so that a single chain counts as a list of one.
    chain->next_packet = nullptr;
    protocol_queue_dispatch_list(number, chain, 1);
}

void protocol_queue_dispatch_list(int number, mbuf* packets, uint32_t count) {
    if (!packets) return;
    // Counted before any check, so out-of-range and unregistered numbers are included.
    dispatch_statistics.dispatched.fetch_add(count, std::memory_order_relaxed);
    packet_queue* q = nullptr;
    if (number >= 0 && number < protocol_queue_count) {
        protocol_queues[number].dispatched.fetch_add(count, std::memory_order_relaxed);
        q = protocol_queues[number].queue.load(std::memory_order_acquire);
    }
    if (!q) {
        dispatch_statistics.dropped_unregistered.fetch_add(count, std::memory_order_relaxed);
        while (packets) {
            mbuf* next = packets->next_packet;
            packets->next_packet = nullptr;
            mbuf_free_chain(packets);
            packets = next;
        }
        return;
    }
    // Counted as accepted before they are queued: the queue's thread may
    // finish them before the enqueue returns.
    protocol_queue& e = protocol_queues[number];
    // Example: count 5, of which 3 fit. accepted rises by 5 and then falls by 2, so it never lags
    // completed while the thread handles them.
    e.accepted.fetch_add(count);
    const uint32_t queued = static_cast<uint32_t>(interface_enqueue_list(q, packets));
    e.accepted.fetch_sub(count - queued);
    dispatch_statistics.queued.fetch_add(queued, std::memory_order_relaxed);
}

void protocol_queue_thread(void* argument) {
    auto* e = static_cast<protocol_queue*>(argument);
    stackos::name_this_thread(e == &protocol_queues[PROTOCOL_QUEUE_IPV4]   ? "qx-ipv4-input"
                              : e == &protocol_queues[PROTOCOL_QUEUE_IPV6] ? "qx-ipv6-input"
                                                                           : "qx-link-input");
    // The queue and handler are read once; this thread does not see a later registration under the
    // same number.
    packet_queue* q = e->queue.load(std::memory_order_acquire);
    protocol_queue_handler handler = e->handler.load(std::memory_order_relaxed);
    for (;;) {
        stack_lock(&q->mutex);
        while (!q->first && !e->stopping.load(std::memory_order_acquire)) condition_wait(q->condition, &q->mutex);
        stack_unlock(&q->mutex);
        if (e->stopping.load(std::memory_order_acquire)) return;
        while (mbuf* m = packet_queue_dequeue(q)) {
            handler(m);
            e->completed.fetch_add(1);
            // Checked after each packet, so unregistering waits for at most the packet in hand.
            if (e->stopping.load(std::memory_order_acquire)) return;
        }
    }
}

bool protocol_queue_idle(int number) {
    if (number < 0 || number >= protocol_queue_count) return true;
    const protocol_queue& e = protocol_queues[number];
    // An out-of-range number counts as idle.
    return e.completed.load() == e.accepted.load();
}

void protocol_queue_unregister_for_tests(int number) {
    if (number < 0 || number >= protocol_queue_count) return;
    std::lock_guard<std::mutex> g(registration_lock());
    protocol_queue& e = protocol_queues[number];
    packet_queue* q = e.queue.load(std::memory_order_acquire);
    if (!q) return;
    stack_lock(&q->mutex);
    // Set and broadcast under the queue mutex, so the thread cannot miss it between its empty
    // check and its wait.
    e.stopping.store(true, std::memory_order_release);
    condition_broadcast(&q->condition);
    stack_unlock(&q->mutex);
    thread_join_and_free(e.thread);
    e.thread = nullptr;
    // Cleared after the join; packets left in the queue are neither freed nor handled.
    e.queue.store(nullptr, std::memory_order_release);
}

}  // namespace Kstn::System::Net
