// Joins two packet descriptors (two TUN devices, a TUN device and one end of
// a SOCK_SEQPACKET pair, ...) through one impairment stage per direction:
// what is read from `a` is pushed into the a→b stage, which writes it to `b`,
// and the other way round. One read is one packet. The relay does not own
// the descriptors; they must outlive it. A write that fails is counted and
// the packet is lost, as on a real link.
#pragma once

#include "platform/unique_fd.h"
#include "tools/impair/impair.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace qx::impair {

class Relay {
public:
    Relay(int a, int b, const Settings& a_to_b, const Settings& b_to_a);
    ~Relay();  // stops both readers and both stages
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    Stage& a_to_b() { return *forward_; }
    Stage& b_to_a() { return *backward_; }
    uint64_t write_errors() const { return write_errors_.load(); }

private:
    void read_loop(int from, Stage* into);

    int a_;
    int b_;
    // A pipe whose read end wakes the readers.
    platform::unique_fd stop_read_;
    platform::unique_fd stop_write_;
    std::atomic<uint64_t> write_errors_{0};
    std::unique_ptr<Stage> forward_;
    std::unique_ptr<Stage> backward_;
    std::thread reader_a_;
    std::thread reader_b_;
};

}  // namespace qx::impair
