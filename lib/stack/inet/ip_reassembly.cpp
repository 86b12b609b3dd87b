// The reassembly table both families share (ip_reassembly.h).
#include "lib/stack/inet/ip_reassembly.h"

#include "lib/stack/kern/mbuf.h"

namespace Kstn::System::Net {

namespace {

// A negative limit means no limit; otherwise the count must stay strictly under it, so a limit of
// 0 refuses every open or hold.
bool below(int count, int limit) { return limit < 0 || count < limit; }

}  // namespace

void reassembly_table_init(reassembly_table* table, const reassembly_limits& limits) {
    stack_mutex_init(&table->lock);
    table->limits = limits;
    table->oldest = table->newest = nullptr;
    table->queues = table->fragments = table->buffers = 0;
}

bool reassembly_may_open(const reassembly_table* table) { return below(table->queues, table->limits.queues); }

bool reassembly_may_hold(const reassembly_table* table) { return below(table->fragments, table->limits.fragments); }

bool reassembly_too_many(const reassembly_table* table, const reassembly_queue* queue) {
    // Strictly greater: with a limit of 4 a queue holding 4 fragments is still fine and the fifth
    // makes it too many.
    return table->limits.fragments_per_datagram >= 0 && queue->held_fragments > table->limits.fragments_per_datagram;
}

// Zeroes the queue's own counts so that a later close subtracts from the table only what holds
// added to this queue.
void reassembly_open(reassembly_table* table, reassembly_queue* queue) {
    queue->held_fragments = queue->held_buffers = 0;
    queue->ttl = table->limits.ttl;
    queue->newer = nullptr;
    queue->older = table->newest;
    // An empty table has no newest, so the new queue is also the oldest.
    if (table->newest)
        table->newest->newer = queue;
    else
        table->oldest = queue;
    table->newest = queue;
    ++table->queues;
}

void reassembly_close(reassembly_table* table, reassembly_queue* queue) {
    if (queue->older)
        queue->older->newer = queue->newer;
    else
        table->oldest = queue->newer;
    if (queue->newer)
        queue->newer->older = queue->older;
    else
        table->newest = queue->older;
    queue->older = queue->newer = nullptr;
    --table->queues;
    // Table totals drop by exactly what the queue still holds, so every hold must be matched by a
    // let-go or by this close.
    table->fragments -= queue->held_fragments;
    table->buffers -= queue->held_buffers;
}

void reassembly_hold(reassembly_table* table, reassembly_queue* queue, int buffers) {
    ++queue->held_fragments;
    ++table->fragments;
    queue->held_buffers += buffers;
    table->buffers += buffers;
}

void reassembly_let_go(reassembly_table* table, reassembly_queue* queue, int buffers) {
    --queue->held_fragments;
    --table->fragments;
    queue->held_buffers -= buffers;
    table->buffers -= buffers;
}

int reassembly_buffer_count(const mbuf* chain) {
    int n = 0;
    for (; chain; chain = chain->next) ++n;
    return n;
}

// Counts only buffers flagged MBUF_EXTERNAL, i.e. those with external cluster storage.
int reassembly_cluster_count(const mbuf* chain) {
    int n = 0;
    for (; chain; chain = chain->next)
        if (chain->flags & MBUF_EXTERNAL) ++n;
    return n;
}

}  // namespace Kstn::System::Net
