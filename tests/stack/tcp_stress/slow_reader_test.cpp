// A slow reader: the kernel's socket (a small, fixed receive buffer, so
// autotuning cannot keep the window open) stops reading while the stack has
// more to send, until the closed window has been probed three times. The
// stack probes it with one-byte segments at intervals of 5 to 60 s that
// never shrink, keeps the connection, and finishes the transfer once the
// reader is back.
#include "tests/stack/tcp_stress/stress_fixture.h"

using namespace stress;
using namespace Kstn::System::Net;

namespace {

constexpr uint64_t transfer = 1u << 20;

class SlowReader : public stress_case {
protected:
    SlowReader() : stress_case("slow reader", std::chrono::seconds(300)) {}
};

TEST_F(SlowReader, ZeroWindowIsProbedAtGrowingIntervalsAndTheTransferCompletes) {
    connection c;
    uint16_t local_port = 0;
    ASSERT_TRUE(stack_to_kernel(&c, &local_port, 4096));

    // The stack's one-byte segments (window probes) and the kernel's zero
    // windows, with their times.
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> probes;
    std::chrono::steady_clock::time_point first_zero{};
    h.set_taps(
        [&](packet_view p) {
            segment_view s;
            if (parse_segment(p, &s) && s.source_port == local_port && s.payload == 1) {
                std::lock_guard<std::mutex> g(lock);
                probes.push_back(std::chrono::steady_clock::now());
            }
        },
        [&](packet_view p) {
            segment_view s;
            if (parse_segment(p, &s) && s.destination_port == local_port && s.window == 0) {
                std::lock_guard<std::mutex> g(lock);
                if (first_zero == std::chrono::steady_clock::time_point{}) first_zero = std::chrono::steady_clock::now();
            }
        });

    digest sent, got;
    bool sent_ok = false;
    std::thread writer([&] { sent_ok = stack_send_stream(c.stack.get(), 41, transfer, &sent); });
    const auto paused = std::chrono::steady_clock::now();

    // Everything below counts from the moment the kernel's window closed,
    // never from the pause: on a loaded machine (or under a sanitizer) the
    // window can take seconds to fill. The reader stays away until three
    // probes have gone out, with a bound many times their 15 s.
    auto probes_after_zero = [&] {
        std::lock_guard<std::mutex> g(lock);
        if (first_zero == std::chrono::steady_clock::time_point{}) return size_t{0};
        size_t n = 0;
        for (auto t : probes) n += t > first_zero;
        return n;
    };
    const bool closed = wait_for([&] {
        std::lock_guard<std::mutex> g(lock);
        return first_zero != std::chrono::steady_clock::time_point{};
    }, std::chrono::seconds(60));
    const bool probed = closed && wait_for([&] { return probes_after_zero() >= 3; }, std::chrono::seconds(120), std::chrono::milliseconds(50));
    const auto resumed = std::chrono::steady_clock::now();
    const uint32_t persist_before_reading = tcpstat.persist_timeouts.load();
    EXPECT_EQ(kernel_receive_stream(c.kernel.get(), transfer, &got), transfer);
    writer.join();
    h.clear();
    EXPECT_TRUE(sent_ok);
    EXPECT_EQ(got.hex(), sent.hex());
    EXPECT_GT(persist_before_reading, 0u);
    ASSERT_TRUE(closed) << "the kernel never closed its window";
    ASSERT_TRUE(probed) << "fewer than three probes in 120 s of closed window";

    std::lock_guard<std::mutex> g(lock);
    std::vector<double> at;
    for (auto t : probes) {
        if (t > first_zero && t < resumed) at.push_back(std::chrono::duration<double>(t - first_zero).count());
    }
    const double closed_for = std::chrono::duration<double>(resumed - first_zero).count();
    std::printf("window closed %.3f s after the reader paused, for %.3f s; probes at",
                std::chrono::duration<double>(first_zero - paused).count(), closed_for);
    for (double t : at) std::printf(" %.3f", t);
    std::printf(" s\n");
    // A probe no sooner than 5 s after the window closed, then at intervals
    // of 5 to 60 s that never shrink. The timer fires late on a loaded
    // machine, never early, so the lower bounds are tight and the "never
    // shrinks" comparison allows for one late firing.
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(static_cast<double>(at.size()), closed_for / 4.95 + 1);
    EXPECT_GE(at[0], 4.9);
    double previous = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        double interval = at[i] - at[i - 1];
        EXPECT_GE(interval, 4.95) << i;
        EXPECT_LE(interval, 60.05) << i;
        EXPECT_GE(interval, previous - 1.0) << i << ": the interval shrank";
        previous = interval;
    }
}

}  // namespace
