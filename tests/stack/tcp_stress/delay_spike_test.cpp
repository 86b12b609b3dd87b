// A delay spike: the kernel's ACKs stall for a few seconds, nothing is
// lost. The stack's retransmit timer fires once and cuts its window to one
// segment; the ACK of the original segment then arrives within half an RTT
// of that time-out, which shows the retransmission was not needed, and the
// stack undoes it: congestion window and threshold are back where they
// were.
//
// The stack takes such an ACK for the original only in that half-RTT
// window after its first time-out (a later ACK may answer the
// retransmission). So for the spike to be a 2-3 s stall the path's RTT
// must make the first time-out come after about as long: 1 s each way.
#include "tests/stack/tcp_stress/impair_link.h"

using namespace stress;
using namespace Kstn::System::Net;

namespace {

class DelaySpike : public stress_case {
protected:
    DelaySpike() : stress_case("delay spike", std::chrono::seconds(100)) {}
};

TEST_F(DelaySpike, SpuriousTimeoutAfterAStallIsUndone) {
    connection c;
    ASSERT_TRUE(stack_to_kernel(&c));
    qx::impair::Settings out, in;
    out.seed = 0x5eed0011;
    in.seed = 0x5eed0012;
    out.delay = in.delay = std::chrono::milliseconds(1000);
    recovery_log log;
    digest sent, got;
    std::thread reader([&] { kernel_receive_stream(c.kernel.get(), 600000, &got); });
    impaired_link link(out, in);
    pattern data(31);
    auto send = [&](size_t n) {
        std::string chunk = data.take(n);
        sent.add(chunk.data(), n);
        int e = 0;
        return stack_sendto(c.stack.get(), chunk.data(), static_cast<int>(n), 0, nullptr, 0, &e) == static_cast<int>(n);
    };
    auto idle = [&] {
        bool done = false;
        with_tcpcb(c.stack.get(), [&](const tcpcb& tp) { done = tp.send_max == tp.send_unacked; });
        return done;
    };
    // Warm up until the estimator has settled on the 2 s path.
    int32_t rto = 0, srtt = 0;
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(send(60000));
        ASSERT_TRUE(wait_for(idle, std::chrono::seconds(20)));
        with_tcpcb(c.stack.get(), [&](const tcpcb& tp) {
            rto = tp.retransmit_timeout;
            srtt = tp.smoothed_rtt / 32;
        });
        if (rto < srtt + 500) break;
    }
    std::printf("path: smoothed RTT %d ms, retransmission time-out %d ms\n", srtt, rto);
    ASSERT_GT(srtt, 1900);
    ASSERT_LT(rto, srtt + 600);

    // The spike: one segment out, and the ACKs held until a quarter RTT
    // after its retransmission timer fires.
    const auto stall = std::chrono::milliseconds(rto + srtt / 4);
    std::printf("stall: %lld ms\n", static_cast<long long>(stall.count()));
    EXPECT_GE(stall, std::chrono::seconds(2));
    EXPECT_LE(stall, std::chrono::seconds(3));
    const uint32_t undone_before = tcpstat.retransmits_undone.load();
    const size_t events_before = log.events().size();
    link.inbound().stall(qx::impair::Clock::now(), stall);
    ASSERT_TRUE(send(1000));
    uint32_t cwnd = 0, ssthresh = 0;
    with_tcpcb(c.stack.get(), [&](const tcpcb& tp) {
        cwnd = tp.congestion_window;
        ssthresh = tp.slow_start_threshold;
    });
    ASSERT_TRUE(wait_for(idle, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_for([&] { return got.bytes.load() == sent.bytes.load(); }, std::chrono::seconds(10)));

    auto events = log.events();
    const recovery_log::entry* timeout = nullptr;
    const recovery_log::entry* undo = nullptr;
    const auto start = events.empty() ? std::chrono::steady_clock::now() : events.front().at;
    for (size_t i = events_before; i < events.size(); ++i) {
        std::printf("%s\n", recovery_log::describe(events[i], start).c_str());
        if (events[i].record.event == tcp_recovery_event::timeout && !timeout) timeout = &events[i];
        if (events[i].record.event == tcp_recovery_event::undo && !undo) undo = &events[i];
    }
    ASSERT_NE(timeout, nullptr) << "the stall did not make the timer fire";
    EXPECT_EQ(timeout->record.cause, tcp_timeout_cause::lost_tail);
    EXPECT_EQ(timeout->record.backoff_shift, 1);
    EXPECT_LT(timeout->record.congestion_window, cwnd);  // the time-out cut it to one segment
    ASSERT_NE(undo, nullptr) << "the spurious time-out was not undone";
    EXPECT_EQ(undo->record.congestion_window, cwnd);
    EXPECT_EQ(undo->record.slow_start_threshold, ssthresh);
    EXPECT_EQ(tcpstat.retransmits_undone.load() - undone_before, 1u);
    with_tcpcb(c.stack.get(), [&](const tcpcb& tp) {
        EXPECT_EQ(tp.slow_start_threshold, ssthresh);
        EXPECT_GE(tp.congestion_window, cwnd);
    });
    int timeouts = 0;
    for (size_t i = events_before; i < events.size(); ++i)
        timeouts += events[i].record.event == tcp_recovery_event::timeout;
    EXPECT_EQ(timeouts, 1);

    c.stack.reset();
    reader.join();
    EXPECT_EQ(got.bytes.load(), sent.bytes.load());
    EXPECT_EQ(got.hex(), sent.hex());
}

}  // namespace
