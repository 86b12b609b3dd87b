// IPv4 reassembly at its limits, driven through ipv4_reassemble with
// chains of chosen shapes (the crafted cases cover order, overlaps and
// sizes over the wire): the per-datagram fragment limit while the buffer
// cap refuses fragments, and which datagrams give way under the cap.
#include <gtest/gtest.h>

#include <string>

#include "lib/stack/inet/inet_limits.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/timer.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;

// A fragment of datagram `id` at byte `offset` in `buffers` mbufs: the
// header and 8 data bytes in the first, 8 more in each of the others.
mbuf* fragment(uint16_t id, int offset, int buffers, bool more, uint8_t tos = 0) {
    const int payload = 8 * buffers;
    std::vector<uint8_t> head = ip_packet(addr("198.19.0.1"), addr("198.18.0.2"), 17, std::vector<uint8_t>(8, 0x61),
                                          id, static_cast<uint16_t>(offset / 8 | (more ? 0x2000 : 0)));
    head[1] = tos;
    store_be16(head.data() + 2, static_cast<uint16_t>(20 + payload));
    mbuf* top = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
    std::memcpy(top->data, head.data(), head.size());
    top->length = static_cast<int32_t>(head.size());
    mbuf* tail = top;
    for (int k = 1; k < buffers; ++k) {
        mbuf* n = mbuf_get(MT_DATA, 0);
        std::memset(n->data, 0x62, 8);
        n->length = 8;
        tail->next = n;
        tail = n;
    }
    mbuf_packet_header(top).total_length = 20 + payload;
    mbuf_packet_header(top).receiving_interface = tun0;
    return top;
}

// The clock is virtual: the slow timer that ages the queues runs when a
// case drives it.
class Ipv4ReassemblyTest : public StackTest {
protected:
    static void SetUpTestSuite() {
        stack_up();
        stack_clock_use_virtual();
    }
};

// A fragment the buffer cap refuses was never counted in its datagram's
// queue, so refusing it must not lower the count: the 129th fragment the
// queue holds still ends the datagram.
TEST_F(Ipv4ReassemblyTest, AFragmentTheBufferCapRefusesLeavesTheCountAlone) {
    const uint16_t id = 0x4d01;
    const int held = 100;  // fragments of 4 buffers, 32 bytes apart: never complete
    for (int k = 0; k < held; ++k) EXPECT_EQ(ipv4_reassemble(fragment(id, 64 * k, 4, true)), nullptr);
    ASSERT_EQ(ipv4_reassembly_queue_count(), 1);
    ASSERT_EQ(ipv4_reassembly_buffer_count(), 4 * held);
    uint32_t dropped = ipstat.fragments_dropped.load();
    // Too many buffers for the cap, and no older queue to make room.
    EXPECT_EQ(ipv4_reassemble(fragment(id, 64 * held, ipv4_reassembly_max_buffers - 4 * held + 1, true)), nullptr);
    EXPECT_EQ(ipstat.fragments_dropped.load(), dropped + 1);
    EXPECT_EQ(ipv4_reassembly_buffer_count(), 4 * held);
    // One-buffer fragments up to the limit: the queue holds 128 and lives.
    int k = held + 1;
    for (; k <= ipv4_reassembly_max_fragments; ++k) EXPECT_EQ(ipv4_reassemble(fragment(id, 64 * k, 1, true)), nullptr);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 1);
    // The 129th ends it, every fragment counted dropped.
    EXPECT_EQ(ipv4_reassemble(fragment(id, 64 * k, 1, true)), nullptr);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 0);
    EXPECT_EQ(ipv4_reassembly_buffer_count(), 0);
    EXPECT_EQ(ipstat.fragments_dropped.load(), dropped + 1 + ipv4_reassembly_max_fragments + 1);
}

// Under the buffer cap the other datagrams give way, oldest first, even
// when the fragment's own is the oldest of all.
TEST_F(Ipv4ReassemblyTest, UnderTheBufferCapOtherDatagramsGiveWayOldestFirst) {
    const uint16_t oldest = 0x4e01, middle = 0x4e02, newest = 0x4e03;
    for (uint16_t id : {oldest, middle, newest}) EXPECT_EQ(ipv4_reassemble(fragment(id, 0, 150, true)), nullptr);
    ASSERT_EQ(ipv4_reassembly_buffer_count(), 450);
    uint32_t dropped = ipstat.fragments_dropped.load();
    // 100 more for the oldest: the middle one goes, the newest stays.
    EXPECT_EQ(ipv4_reassemble(fragment(oldest, 2000, 100, true)), nullptr);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 2);
    EXPECT_EQ(ipv4_reassembly_buffer_count(), 400);
    EXPECT_EQ(ipstat.fragments_dropped.load(), dropped + 1);
    // The middle one starts again with its last piece; the oldest completes.
    EXPECT_EQ(ipv4_reassemble(fragment(middle, 1200, 1, false)), nullptr);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 3);
    EXPECT_EQ(ipv4_reassemble(fragment(oldest, 1200, 100, true)), nullptr);
    mbuf* whole = ipv4_reassemble(fragment(oldest, 2800, 1, false));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(mbuf_packet_header(whole).total_length, 20 + 2808);
    mbuf_free_chain(whole);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 2);
}

// The congestion marks of a later fragment against the first one's (the
// low two bits of the TOS): not-ECT joins only not-ECT, CE only an
// ECN-capable datagram, which it marks CE. One row a pair, first then
// second: whether the second joins (and completes the datagram), and the
// marks the datagram ends with.
TEST_F(Ipv4ReassemblyTest, CongestionMarksOfFragmentsAgainstTheFirst) {
    struct {
        uint8_t first, second;
        bool joins;
        uint8_t ends_with;
    } rows[] = {
        {0, 0, true, 0}, {0, 1, true, 0}, {0, 3, false, 0}, {1, 0, false, 0}, {3, 0, false, 0},
        {1, 3, true, 3}, {2, 3, true, 3}, {2, 1, true, 2},  {3, 3, true, 3},  {1, 2, true, 1},
    };
    uint16_t id = 0x5001;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second));
        ++id;
        const uint32_t dropped = ipstat.fragments_dropped.load();
        // The DSCP bits ride along untouched.
        EXPECT_EQ(ipv4_reassemble(fragment(id, 0, 1, true, static_cast<uint8_t>(0xb8 | row.first))), nullptr);
        mbuf* whole = ipv4_reassemble(fragment(id, 8, 1, false, static_cast<uint8_t>(0xb8 | row.second)));
        if (!row.joins) {
            EXPECT_EQ(whole, nullptr);
            EXPECT_EQ(ipstat.fragments_dropped.load() - dropped, 1u);
            EXPECT_EQ(ipv4_reassembly_queue_count(), 1) << "the datagram waits on";
            ipv4_drain();
            continue;
        }
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(whole->data[1], 0xb8 | row.ends_with);
        EXPECT_EQ(ipstat.fragments_dropped.load(), dropped);
        mbuf_free_chain(whole);
    }
}

// An incomplete datagram lives 30 s, 60 runs of the 500 ms slow timer:
// still there 29 s after its first fragment, gone 30.5 s after it, its
// fragments counted timed out, and a late fragment starts it anew.
TEST_F(Ipv4ReassemblyTest, AnIncompleteDatagramGoesAfter30Seconds) {
    const uint16_t id = 0x5101;
    const uint32_t timed_out = ipstat.fragments_timed_out.load();
    EXPECT_EQ(ipv4_reassemble(fragment(id, 0, 1, true)), nullptr);
    EXPECT_EQ(ipv4_reassemble(fragment(id, 16, 1, true)), nullptr);
    timer_service_advance(29000);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 1);
    EXPECT_EQ(ipstat.fragments_timed_out.load(), timed_out);
    timer_service_advance(1500);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 0);
    EXPECT_EQ(ipv4_reassembly_buffer_count(), 0);
    EXPECT_EQ(ipstat.fragments_timed_out.load() - timed_out, 2u);
    // The gap's fragment now finds nothing to fill.
    EXPECT_EQ(ipv4_reassemble(fragment(id, 8, 1, true)), nullptr);
    EXPECT_EQ(ipv4_reassembly_queue_count(), 1);
    ipv4_drain();
}

}  // namespace
