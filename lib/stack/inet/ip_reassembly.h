// What IPv4 and IPv6 reassembly share: a family's table of incomplete
// datagrams under the family's own lock (the age list from oldest to
// newest, the counts of queues, fragments and buffers held, and the limits
// on them), and the bookkeeping the phases of fragment input do on it.
// Each family keeps its own queue record, which starts with a
// reassembly_queue, its fragments and how it joins a datagram.
//
// Fragment input runs the same phases in both families, each saying
// whether the fragment goes on:
//   find the queue -> reject overlap -> make room (reassembly_make_room,
//   reassembly_may_hold, reassembly_may_open) -> insert (reassembly_open,
//   reassembly_hold) -> try to complete (reassembly_close)
// The slow timer ages the queues (reassembly_age); a drain gives them all
// up (reassembly_drain).
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

struct mbuf;

// A negative limit means none.
struct reassembly_limits {
    int queues;                  // datagrams in reassembly; a new one beyond is refused
    int fragments;               // fragments all queues hold; one beyond is refused
    int fragments_per_datagram;  // a datagram holding more is given up
    int buffers;                 // buffers all queues hold; beyond, older queues make room
    uint8_t ttl;                 // slow-timer ticks a queue lives
};

// The table's part of a family's queue record (its first member).
struct reassembly_queue {
    reassembly_queue* older;  // age list
    reassembly_queue* newer;
    int held_fragments;
    int held_buffers;  // in the family's unit
    uint8_t ttl;
};

// Everything but the lock is guarded by it.
struct reassembly_table {
    stack_mutex lock;
    reassembly_limits limits;
    reassembly_queue* oldest;
    reassembly_queue* newest;
    int queues;
    int fragments;
    int buffers;
};

void reassembly_table_init(reassembly_table* table, const reassembly_limits& limits);

// Whether a new datagram may have a queue, and whether one more fragment
// may be held.
bool reassembly_may_open(const reassembly_table* table);
bool reassembly_may_hold(const reassembly_table* table);
// Whether the queue holds more fragments than a datagram may.
bool reassembly_too_many(const reassembly_table* table, const reassembly_queue* queue);

// A new queue, the newest, with its full life.
void reassembly_open(reassembly_table* table, reassembly_queue* queue);
// Takes the queue off the age list with what it holds.
void reassembly_close(reassembly_table* table, reassembly_queue* queue);
// A fragment of `buffers` buffers joins the queue, or leaves it.
void reassembly_hold(reassembly_table* table, reassembly_queue* queue, int buffers);
void reassembly_let_go(reassembly_table* table, reassembly_queue* queue, int buffers);

// The buffers of a chain, and those with a cluster.
int reassembly_buffer_count(const mbuf* chain);
int reassembly_cluster_count(const mbuf* chain);

// Makes room for `buffers` more under the buffer limit: the oldest queues
// other than `keep` go first, each through give_up (which closes it).
// False when even that leaves too little.
template <class GiveUp>
bool reassembly_make_room(reassembly_table* table, const reassembly_queue* keep, int buffers, GiveUp give_up) {
    for (;;) {
        if (table->limits.buffers < 0 || table->buffers + buffers <= table->limits.buffers) return true;
        reassembly_queue* victim = table->oldest;
        while (victim && victim == keep) victim = victim->newer;
        if (!victim) return false;
        give_up(victim);
    }
}

// One slow-timer tick: every queue's life shortens, and each that ends goes
// through expire; then, while more queues live than the limit allows, the
// oldest goes through overflow. Both close the queue they get.
template <class Expire, class Overflow>
void reassembly_age(reassembly_table* table, Expire expire, Overflow overflow) {
    for (reassembly_queue* q = table->oldest; q;) {
        reassembly_queue* newer = q->newer;
        if (--q->ttl == 0) expire(q);
        q = newer;
    }
    while (table->limits.queues >= 0 && table->queues > table->limits.queues && table->oldest) overflow(table->oldest);
}

// Every queue, oldest first, through give_up (which closes it).
template <class GiveUp>
void reassembly_drain(reassembly_table* table, GiveUp give_up) {
    while (table->oldest) give_up(table->oldest);
}

}  // namespace Kstn::System::Net
