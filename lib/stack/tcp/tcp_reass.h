// The reassembly queue of out-of-order segments. Entries come from the
// zone "tcpreass" (2048 in all, 128 per connection) and hold the segment's
// data chain with its sequence number and flags; the received header is
// never written.
//
// Call order: input hands a segment that is not the next expected one (or
// any segment while the queue is not empty) to tcp_reassemble, which
// queues it and delivers the contiguous run starting at receive_next to
// the sink. Runs under the control block's lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

struct mbuf;

// Where delivered data goes: the socket's receive buffer (under its lock)
// in the stack; tests collect it.
struct tcp_reass_sink {
    // Appends the chain (ownership passes); called with the run in order.
    void (*append)(void* context, mbuf* data);
    // False when the socket can no longer receive: data is freed instead.
    bool can_receive;
    void* context;
    // Called once after a delivery run (the reader's wake-up).
    void (*delivered)(void* context);
};

// The segment being queued: its sequence number and flags (FIN counts),
// and the offset of a byte that counts in the sequence space but is no
// longer in the data (the urgent byte, read out of band), or -1.
struct tcp_reass_segment {
    tcp_seq sequence;
    uint8_t flags;
    int32_t taken_out = -1;
};

// Builds the zone once.
void tcp_reass_init();

// Queues data (length bytes, ownership passes) and delivers what has
// become contiguous. With a null segment it only delivers (when the
// connection has just become established). Returns the FIN flag of the
// last delivered segment (tcp_flag::fin or 0). *length becomes 0 when the segment
// was dropped (queue limits, no entry).
int tcp_reassemble(tcpcb* tp, const tcp_reass_segment* segment, int* length, mbuf* data, const tcp_reass_sink& sink);

// Frees a connection's whole queue.
void tcp_reass_flush(tcpcb* tp);

// Entries queued over all connections.
int tcp_reass_global_count();

}  // namespace Kstn::System::Net
