// Loss recovery against the kernel over an impaired link: 32 MiB each way
// at once over one connection, both directions with 1% random loss, some
// reordering and 25 ms of delay (RTT 50 ms). Both streams must arrive
// intact; the stack must recover mostly by fast retransmit, and the
// retransmission time-outs it still needs (without SACK a lost tail or a
// lost retransmission needs one) must stay few and never back off far.
// Every recovery event is printed with its cause.
#include "tests/stack/tcp_stress/impair_link.h"

#include "lib/stack/tcp/tcp_control_blocks.h"

#include <map>

using namespace stress;
using namespace Kstn::System::Net;

namespace {

constexpr uint64_t stream_bytes = 32ull << 20;

class LossRecovery : public stress_case {
protected:
    LossRecovery() : stress_case("loss recovery", std::chrono::seconds(450)) {}
};

TEST_F(LossRecovery, ThirtyTwoMebibytesBothWaysThroughLossAndReordering) {
    connection c;
    uint16_t local_port = 0;
    ASSERT_TRUE(stack_to_kernel(&c, &local_port));

    qx::impair::Settings out, in;
    out.seed = 0x5eed0001;
    in.seed = 0x5eed0002;
    for (auto* s : {&out, &in}) {
        s->drop_probability = 0.01;
        s->reorder_probability = 0.005;
        s->reorder_packets = 2;  // below the duplicate-ACK threshold
        s->delay = std::chrono::milliseconds(25);
    }
    recovery_log log;
    const uint32_t fast_before = tcpstat.fast_retransmits.load();
    const auto start = std::chrono::steady_clock::now();
    digest up_sent, up_got, down_sent, down_got;
    bool up_ok = false, down_ok = false;
    {
        impaired_link link(out, in);
        std::thread stack_writer([&] { up_ok = stack_send_stream(c.stack.get(), 1, stream_bytes, &up_sent); });
        std::thread kernel_writer([&] { down_ok = kernel_send_stream(c.kernel.get(), 2, stream_bytes, &down_sent); });
        double up_seconds = 0, down_seconds = 0;
        std::thread kernel_reader([&] {
            kernel_receive_stream(c.kernel.get(), stream_bytes, &up_got);
            up_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        stack_receive_stream(c.stack.get(), stream_bytes, &down_got);
        down_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stack_writer.join();
        kernel_writer.join();
        kernel_reader.join();
        std::printf("stack -> kernel done after %.1f s, kernel -> stack after %.1f s\n", up_seconds, down_seconds);
        with_tcpcb(c.stack.get(), [](const tcpcb& tp) {
            std::printf("at the end: congestion window %u, threshold %u, bandwidth window %u (%u bytes/s), peer "
                        "window %u, smoothed RTT %d ms\n",
                        tp.congestion_window, tp.slow_start_threshold, tp.bandwidth_window, tp.send_bandwidth,
                        tp.send_window, tp.smoothed_rtt / 32);
        });
        auto o = link.outbound().counters(), i = link.inbound().counters();
        std::printf("link stack->kernel: %llu packets, %llu dropped, %llu reordered; kernel->stack: %llu packets, "
                    "%llu dropped, %llu reordered\n",
                    static_cast<unsigned long long>(o.pushed), static_cast<unsigned long long>(o.dropped),
                    static_cast<unsigned long long>(o.reordered), static_cast<unsigned long long>(i.pushed),
                    static_cast<unsigned long long>(i.dropped), static_cast<unsigned long long>(i.reordered));
        EXPECT_GT(o.dropped, 0u);
        EXPECT_GT(i.dropped, 0u);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(up_ok);
    EXPECT_TRUE(down_ok);
    EXPECT_EQ(up_got.bytes.load(), stream_bytes);
    EXPECT_EQ(down_got.bytes.load(), stream_bytes);
    EXPECT_EQ(up_got.hex(), up_sent.hex());
    EXPECT_EQ(down_got.hex(), down_sent.hex());

    int fast = 0, timeouts = 0, max_shift = 0;
    std::map<std::string, int> causes;
    for (const auto& e : log.events()) {
        if (ntohs(e.record.key.local_port) != local_port) continue;
        std::printf("%s\n", recovery_log::describe(e, start).c_str());
        if (e.record.event == tcp_recovery_event::fast_retransmit) fast += 1;
        if (e.record.event == tcp_recovery_event::timeout) {
            timeouts += 1;
            causes[tcp_timeout_cause_name(e.record.cause)] += 1;
            max_shift = std::max(max_shift, e.record.backoff_shift);
        }
    }
    std::printf("%.1f s: %d fast retransmits, %d time-outs (largest backoff shift %d)", seconds, fast, timeouts,
                max_shift);
    for (const auto& [cause, n] : causes) std::printf(", %s %d", cause.c_str(), n);
    std::printf("\n");
    EXPECT_GT(fast, 20);
    EXPECT_EQ(tcpstat.fast_retransmits.load() - fast_before, static_cast<uint32_t>(fast));
    // Bounded: most losses recover by fast retransmit, and no time-out
    // backs off beyond a few doublings.
    EXPECT_LT(timeouts, fast);
    EXPECT_LE(max_shift, 4);
    for (const auto& [cause, n] : causes) EXPECT_NE(cause, "handshake");
}

}  // namespace
