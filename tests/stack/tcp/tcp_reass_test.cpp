// The reassembly queue: overlaps, limits, delivery at establishment, and
// the pools back at their baseline after every case.
#include <gtest/gtest.h>

#include <string>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_wire.h"
#include "tests/stack/kern/kern_fixture.h"

using namespace Kstn::System::Net;

namespace {

// Receive side for the queue: it joins every delivered chain into bytes and counts the delivery
// wakeups.
struct collector {
    std::string bytes;
    int wakeups = 0;
    static void append(void* c, mbuf* m) {
        auto* self = static_cast<collector*>(c);
        for (mbuf* p = m; p; p = p->next) self->bytes.append(reinterpret_cast<char*>(p->data), p->length);
        // The chain is freed after copying; otherwise the pool check in TearDown would fail.
        mbuf_free_chain(m);
    }
    static void delivered(void* c) { static_cast<collector*>(c)->wakeups += 1; }
    // The true marks a socket that can receive; the closed-socket case passes false.
    tcp_reass_sink sink() { return {append, true, this, delivered}; }
};

class TcpReassembly : public testing::Test {
protected:
    void SetUp() override {
        kern_test::kernel_up();
        tcp_reass_init();
        // Snapshots are taken after init, so TearDown compares against what this case started
        // with.
        baseline_ = kern_test::pool_snapshot::take();
        reass_baseline_ = tcp_reass_global_count();
        tp_.state = TCPS_ESTABLISHED;
        // Offset 0 of inject is then the next expected byte.
        tp_.receive_next = isn_;
    }
    void TearDown() override {
        // Whatever is still queued is flushed first; then the queue, the global count and the
        // pools must all be back at their baselines.
        tcp_reass_flush(&tp_);
        EXPECT_EQ(tp_.reassembly_length, 0);
        EXPECT_EQ(tcp_reass_global_count(), reass_baseline_);
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_);
    }
    // Data bytes [from, to) of a stream whose byte i is 'a' + i % 26.
    int inject(uint32_t from, uint32_t to, uint8_t flags = 0) {
        std::string s;
        for (uint32_t i = from; i < to; ++i) s.push_back(static_cast<char>('a' + i % 26));
        // An empty range gives no mbuf and length 0.
        mbuf* m = s.empty() ? nullptr : mbuf_from_buffer(s.data(), static_cast<int>(s.size()), 0, nullptr);
        int length = static_cast<int>(s.size());
        tcp_reass_segment seg{isn_ + from, flags};
        last_length_ = length;
        int fin = tcp_reassemble(&tp_, &seg, &length, m, out_.sink());
        // tcp_reassemble writes the kept length back; 0 means the data was dropped.
        last_length_ = length;
        return fin;
    }
    std::string expected(uint32_t from, uint32_t to) {
        std::string s;
        for (uint32_t i = from; i < to; ++i) s.push_back(static_cast<char>('a' + i % 26));
        return s;
    }
    // Near the wrap, so every comparison crosses it.
    const tcp_seq isn_ = 0xffffff00u;
    tcpcb tp_{};
    collector out_;
    int last_length_ = 0;
    kern_test::pool_snapshot baseline_;
    int reass_baseline_ = 0;
};

TEST_F(TcpReassembly, OutOfOrderRunsDeliverAcrossTheWrap) {
    inject(300, 400);
    inject(100, 200);
    EXPECT_EQ(tp_.reassembly_length, 2);
    EXPECT_EQ(out_.bytes, "");
    inject(0, 100);
    EXPECT_EQ(out_.bytes, expected(0, 200));
    EXPECT_EQ(tp_.receive_next, isn_ + 200);
    // The FIN's segment ends at 300, but queued data 300–400 follows it, so no FIN is reported.
    EXPECT_EQ(inject(200, 300, tcp_flag::fin), 0);  // FIN of a segment followed by more
    EXPECT_EQ(out_.bytes, expected(0, 400));
    EXPECT_EQ(tp_.reassembly_length, 0);
}

TEST_F(TcpReassembly, OverlapsAreTrimmedAndCoveredSegmentsReplaced) {
    inject(100, 200);
    inject(150, 160);  // wholly inside: dropped
    EXPECT_EQ(tp_.reassembly_length, 1);
    inject(300, 320);
    inject(340, 360);
    inject(250, 400);  // covers both later ones
    EXPECT_EQ(tp_.reassembly_length, 2);
    // Trimmed to 200–250: the front overlaps the 100–200 entry and the tail overlaps the 250–400
    // one. That leaves three entries: 100–200, 200–250 and 250–400.
    inject(180, 260);  // front trimmed by the 100..200 entry, tail trims 250..
    EXPECT_EQ(tp_.reassembly_length, 3);
    EXPECT_EQ(inject(0, 100), 0);
    EXPECT_EQ(out_.bytes, expected(0, 400));
    // All of 0–400 arrives in the single delivery made by the gap-filling segment.
    EXPECT_EQ(out_.wakeups, 1);
}

TEST_F(TcpReassembly, FinOfTheLastDeliveredSegment) {
    inject(100, 150, tcp_flag::fin);
    EXPECT_EQ(inject(0, 100), tcp_flag::fin);
    EXPECT_EQ(out_.bytes, expected(0, 150));
}

TEST_F(TcpReassembly, PerConnectionLimitKeepsTheGapFiller) {
    // 128 ten-byte runs at offsets 100, 120, … with ten-byte gaps between them.
    for (uint32_t i = 0; i < 128; ++i) inject(100 + 20 * i, 110 + 20 * i);
    EXPECT_EQ(tp_.reassembly_length, 128);
    EXPECT_EQ(last_length_, 10);
    inject(5000, 5010);  // the 129th out-of-order segment
    EXPECT_EQ(last_length_, 0);
    EXPECT_EQ(tp_.reassembly_length, 128);
    inject(0, 110);  // the segment at receive_next is still admitted
    // The 100–110 entry joins on, so delivery stops at the gap at 110.
    EXPECT_EQ(tp_.receive_next, isn_ + 110);
    EXPECT_EQ(out_.bytes, expected(0, 110));
}

TEST_F(TcpReassembly, HeldUntilEstablishedThenDeliveredWithoutHeader) {
    tp_.state = TCPS_SYN_RECEIVED;
    inject(0, 50);
    inject(50, 80);
    EXPECT_EQ(out_.bytes, "");
    tp_.state = TCPS_ESTABLISHED;
    int length = 0;
    // A call with no segment, no data and length 0 only delivers what the queue holds.
    EXPECT_EQ(tcp_reassemble(&tp_, nullptr, &length, nullptr, out_.sink()), 0);
    EXPECT_EQ(out_.bytes, expected(0, 80));
}

TEST_F(TcpReassembly, SocketThatCannotReceiveFreesTheData) {
    inject(10, 20);
    // No wakeup routine is given; the data reaching this sink is freed, not appended.
    tcp_reass_sink closed{collector::append, false, &out_, nullptr};
    std::string s = expected(0, 10);
    mbuf* m = mbuf_from_buffer(s.data(), 10, 0, nullptr);
    int length = 10;
    tcp_reass_segment seg{isn_, 0};
    tcp_reassemble(&tp_, &seg, &length, m, closed);
    EXPECT_EQ(out_.bytes, "");
    // The queued 10–20 entry is consumed too, even though nothing was kept.
    EXPECT_EQ(tp_.receive_next, isn_ + 20);
}

}  // namespace
