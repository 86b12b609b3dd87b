// Loss-recovery events of TCP connections, for diagnostics: each fast
// retransmit, each retransmission time-out with its cause, and each
// time-out found spurious and undone. One process-wide observer (tests and
// tools set it); without one, an event costs a load of the pointer.
//
// Called with the connection's block lock held, on whatever thread runs
// input or the timer: an observer must be quick and must not call back
// into the stack.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"

namespace Kstn::System::Net {

struct tcpcb;

enum class tcp_recovery_event : uint8_t {
    fast_retransmit,  // third duplicate ACK: one segment resent, recovery begins
    timeout,          // the retransmit timer fired
    undo,             // a time-out's retransmission was found spurious and undone
};

// Why a retransmission time-out was needed, read from the connection's
// state when the timer fires. Without selective acknowledgements a loss
// that duplicate ACKs cannot reveal ends in a time-out.
enum class tcp_timeout_cause : uint8_t {
    none,                 // (not a time-out)
    handshake,            // SYN or SYN-ACK unanswered
    repeated,             // the previous time-out's retransmission went unanswered too
    lost_retransmission,  // in fast recovery: a retransmitted segment was lost
    recovered_window,     // a further loss in the window of the last recovery, which may not recover twice
    few_duplicates,       // one or two duplicate ACKs only: too little data after the loss
    lost_tail,            // no duplicate ACK at all: the last segments (or their ACKs) were lost
};

struct tcp_recovery_record {
    tcp_recovery_event event;
    tcp_timeout_cause cause;
    tcp_connection_key key;
    uint32_t send_unacked, send_max;
    uint32_t congestion_window, slow_start_threshold;
    int32_t backoff_shift;        // after the event
    int32_t retransmit_timeout;   // ticks, after the event
    int32_t duplicate_acks;       // before the event
};

using tcp_recovery_observer = void (*)(const tcp_recovery_record& record, void* context);

// Sets (or, with null, removes) the observer.
void tcp_set_recovery_observer(tcp_recovery_observer observer, void* context);

// The cause of a time-out firing now (block lock held, before the timer
// changes anything).
tcp_timeout_cause tcp_classify_timeout(const tcpcb* tp);
const char* tcp_timeout_cause_name(tcp_timeout_cause cause);

// Reports an event to the observer, if any (block lock held).
void tcp_trace_recovery(const tcpcb* tp, tcp_recovery_event event, tcp_timeout_cause cause,
                        int32_t duplicate_acks_before);

}  // namespace Kstn::System::Net
