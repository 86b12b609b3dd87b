// A seeded impairment stage for one direction of a packet link: drops
// (every Nth and/or a random share), reordering, a fixed one-way delay,
// duplicates and a scheduled stall, all decided from a 64-bit seed so that
// the same packets in the same order get the same treatment on every run.
// Used by the TCP stress tests and the bulk-transfer benchmark instead of
// tc/netem, which a test machine may not have.
//
//   qx::impair::Settings s;
//   s.seed = 7; s.drop_probability = 0.01; s.delay = 25ms;   // RTT 50 ms over two stages
//   qx::impair::Stage stage(s, [&](std::span<const uint8_t> p) { write(fd, p.data(), p.size()); });
//   stage.push(packet);                   // any thread
//   ... stage.counters() ...
//
// Packets enter with push() and leave through the delivery callback, which
// runs on the stage's own thread, one packet at a time, in due order (a
// timer-ordered queue on the monotonic clock; packets due at the same time
// leave in the order they entered). The callback must not destroy the
// stage. The queue is bounded: a push beyond the limits is refused and
// counted as an overflow (tail drop, as a full router queue would).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qx::impair {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::microseconds;

struct Settings {
    uint64_t seed = 1;

    // Loss: every Nth packet entered (N = drop_every, counting from 1;
    // 0 = off) and/or each packet with this probability (0..1).
    uint32_t drop_every = 0;
    double drop_probability = 0.0;

    // Reordering: a packet picked with reorder_probability is held back.
    // With reorder_packets K > 0 it leaves right after the K-th later packet
    // that is not dropped (held ones count too), or after reorder_delay when
    // fewer follow; with K == 0 it is held reorder_delay longer than the
    // others.
    double reorder_probability = 0.0;
    uint32_t reorder_packets = 3;
    Duration reorder_delay{50000};

    // Fixed one-way delay added to every packet (RTT 50 ms = 25 ms each way).
    Duration delay{0};

    // A packet picked with this probability is delivered twice.
    double duplicate_probability = 0.0;

    // A stall: nothing leaves from stall_at (measured from the stage's
    // construction) for stall_for; what is queued then leaves in order at the
    // end. Nothing is lost. stall_for == 0: no stall. See also Stage::stall().
    Duration stall_at{0};
    Duration stall_for{0};

    // Queue bounds (packets held, bytes held).
    std::size_t queue_packets = 8192;
    std::size_t queue_bytes = 32u << 20;
};

// What the stage did. Every entered packet is either dropped, overflowed or
// (eventually) passed; duplicates pass twice.
struct Counters {
    uint64_t pushed = 0;      // packets entered
    uint64_t passed = 0;      // deliveries made (a duplicate counts twice)
    uint64_t dropped = 0;     // lost by the drop settings
    uint64_t overflowed = 0;  // refused: queue full
    uint64_t reordered = 0;   // held back out of order
    uint64_t duplicated = 0;  // extra copies made
    uint64_t delayed = 0;     // packets given a due time later than their entry
    uint64_t stalled = 0;     // deliveries whose due time fell in a stall
};

class Stage {
public:
    using Deliver = std::function<void(std::span<const uint8_t>)>;

    Stage(const Settings& settings, Deliver deliver);
    ~Stage();  // stops the thread; packets still queued are discarded
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Thread-safe. False if the packet was refused (queue full); a dropped
    // packet counts as accepted.
    bool push(std::span<const uint8_t> packet);

    // Holds every delivery from `start` for `length` (replaces any earlier
    // stall, including the one in the settings).
    void stall(Clock::time_point start, Clock::duration length);

    Counters counters() const;
    std::size_t queued() const;  // packets waiting (held or due)

    // Waits until nothing is queued or the timeout passes; true if empty.
    bool wait_idle(Clock::duration timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qx::impair
