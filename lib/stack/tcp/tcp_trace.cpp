// Loss-recovery events.
#include "lib/stack/tcp/tcp_trace.h"

#include <atomic>

#include "lib/stack/tcp/tcp_endpoint.h"
#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

namespace {

// Pairs an observer with its context so that both are published together through one pointer.
struct observer_slot {
    tcp_recovery_observer observer;
    void* context;
};
// Replaced whole, so an event never pairs one observer with another's
// context. Slots are reused in turn: an event still reading one would have
// to outlast 16 further settings.
observer_slot slots[16];
// Counts settings; modulo 16 it picks the next slot. Since 2^32 is a multiple of 16, the order of
// slots survives when the counter wraps.
std::atomic<unsigned> next_slot{0};
// Null means no observer. The release store in tcp_set_recovery_observer pairs with the acquire
// load in tcp_trace_recovery, so a slot's contents, written before the store, are seen by any
// event that loads its pointer.
std::atomic<const observer_slot*> current{nullptr};

}  // namespace

void tcp_set_recovery_observer(tcp_recovery_observer observer, void* context) {
    if (!observer) {
        current.store(nullptr, std::memory_order_release);
        return;
    }
    observer_slot* slot = &slots[next_slot.fetch_add(1, std::memory_order_relaxed) % 16];
    *slot = {observer, context};
    current.store(slot, std::memory_order_release);
}

// The first matching check wins. For example, a connection in fast recovery with backoff_shift 1
// is reported as repeated, not as lost_retransmission.
tcp_timeout_cause tcp_classify_timeout(const tcpcb* tp) {
    if (tp->state < TCPS_ESTABLISHED) return tcp_timeout_cause::handshake;
    if (tp->backoff_shift > 0) return tcp_timeout_cause::repeated;
    if (tp->flags & TF_FASTRECOVERY) return tcp_timeout_cause::lost_retransmission;
    // seq_lt compares modulo 2^32, so the test still holds across sequence-number wrap.
    if (seq_lt(tp->send_unacked, tp->recover)) return tcp_timeout_cause::recovered_window;
    if (tp->duplicate_acks > 0) return tcp_timeout_cause::few_duplicates;
    return tcp_timeout_cause::lost_tail;
}

const char* tcp_timeout_cause_name(tcp_timeout_cause cause) {
    switch (cause) {
        case tcp_timeout_cause::none: return "none";
        case tcp_timeout_cause::handshake: return "handshake";
        case tcp_timeout_cause::repeated: return "retransmission unanswered again";
        case tcp_timeout_cause::lost_retransmission: return "lost retransmission";
        case tcp_timeout_cause::recovered_window: return "further loss in a recovered window";
        case tcp_timeout_cause::few_duplicates: return "too few duplicate ACKs";
        case tcp_timeout_cause::lost_tail: return "lost tail";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void tcp_trace_recovery(const tcpcb* tp, tcp_recovery_event event, tcp_timeout_cause cause,
                        int32_t duplicate_acks_before) {
    const observer_slot* slot = current.load(std::memory_order_acquire);
    if (!slot) return;
    // Zero-initialised, so the key stays all zero when the control block has no endpoint.
    tcp_recovery_record r{};
    r.event = event;
    r.cause = cause;
    if (tp->endpoint) r.key = tp->endpoint->key;
    r.send_unacked = tp->send_unacked;
    r.send_max = tp->send_max;
    r.congestion_window = tp->congestion_window;
    r.slow_start_threshold = tp->slow_start_threshold;
    r.backoff_shift = tp->backoff_shift;
    r.retransmit_timeout = tp->retransmit_timeout;
    // The caller passes the duplicate-ACK count it saw before the event; every other field is read
    // from tp as it stands at the call.
    r.duplicate_acks = duplicate_acks_before;
    slot->observer(r, slot->context);
}

}  // namespace Kstn::System::Net
