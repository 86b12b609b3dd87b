// A slow reader: the kernel's socket (a small, fixed receive buffer, so
// autotuning cannot keep the window open) stops reading for 20 s while the
// stack has more to send. The window closes; the stack probes it with
// one-byte segments at intervals of 5 to 60 s that never shrink, keeps the
// connection, and finishes the transfer once the reader is back.
#include "tests/stack/tcp_stress/stress_fixture.h"

using namespace stress;
using namespace Kstn::System::Net;

namespace {

constexpr uint64_t transfer = 1u << 20;

class SlowReader : public stress_case {
protected:
    SlowReader() : stress_case("slow reader", std::chrono::seconds(100)) {}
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
    std::thread writer([&] { sent_ok = stack_send_stream(c.stack.fd, 41, transfer, &sent); });
    const auto paused = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const uint32_t persist_before_reading = tcpstat.persist_timeouts.load();
    EXPECT_EQ(kernel_receive_stream(c.kernel.fd, transfer, &got), transfer);
    writer.join();
    h.clear();
    EXPECT_TRUE(sent_ok);
    EXPECT_EQ(got.hex(), sent.hex());
    EXPECT_GT(persist_before_reading, 0u);

    std::lock_guard<std::mutex> g(lock);
    ASSERT_NE(first_zero, std::chrono::steady_clock::time_point{}) << "the kernel never closed its window";
    std::vector<double> at;
    for (auto t : probes) {
        if (t < paused + std::chrono::seconds(20)) at.push_back(std::chrono::duration<double>(t - first_zero).count());
    }
    std::printf("window closed %.3f s after the reader paused; probes at", 
                std::chrono::duration<double>(first_zero - paused).count());
    for (double t : at) std::printf(" %.3f", t);
    std::printf(" s\n");
    // 20 s of closed window: a probe about every 5 s.
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 4u);
    EXPECT_GE(at[0], 4.9);
    double previous = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        double interval = at[i] - at[i - 1];
        EXPECT_GE(interval, 4.95) << i;
        EXPECT_LE(interval, 60.05) << i;
        EXPECT_GE(interval, previous - 0.05) << i << ": the interval shrank";
        previous = interval;
    }
}

}  // namespace
