// Initial sequence numbers as properties an off-path attacker cares about:
// for one four-tuple they keep increasing (also across the 2^32 wrap and
// as time passes), so an old segment of an earlier incarnation is not
// taken for new data; across four-tuples they show no relation a
// neighbour could use to predict another connection's number from its own.
// Time is the stack's virtual clock.
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_isn.h"
#include "lib/stack/tcp/tcp_key.h"
#include "lib/stack/tcp/tcp_seq.h"
#include "tests/stack/kern/kern_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <vector>

using namespace Kstn::System::Net;

namespace {

tcp_connection_key key(const char* foreign, uint16_t foreign_port, uint16_t local_port = 80) {
    return tcp_key_ipv4(inet_addr(foreign), htons(foreign_port), inet_addr("198.18.0.2"), htons(local_port));
}

class IsnProperties : public testing::Test {
protected:
    static void SetUpTestSuite() {
        kern_test::kernel_up();
        stack_clock_use_virtual();
        tcp_control_blocks_init();
    }
};

TEST_F(IsnProperties, OneTupleKeepsIncreasingWithUseAndTime) {
    auto k = key("198.19.0.1", 40000);
    uint32_t previous = tcp_initial_sequence(k);
    // Time moves it on by about 1048576 a second (measured from the last
    // 10 ms step, so less one use's step at most).
    for (int seconds : {1, 7, 60}) {
        timer_service_advance(static_cast<uint64_t>(seconds) * hz);
        uint32_t next = tcp_initial_sequence(k);
        EXPECT_GE(next - previous, static_cast<uint32_t>(seconds) * 100u * 10485u - 8192u) << seconds;
        EXPECT_TRUE(seq_gt(next, previous)) << seconds;
        previous = next;
    }
    for (int i = 0; i < 2000; ++i) {
        uint32_t next = tcp_initial_sequence(k);
        ASSERT_TRUE(seq_gt(next, previous)) << i;
        // Each use moves on by a bounded random step: far less than a
        // window, so the numbers stay in order, yet not predictable.
        EXPECT_LT(next - previous, 8192u) << i;
        previous = next;
    }
    std::set<uint32_t> steps;
    uint32_t last = tcp_initial_sequence(k);
    for (int i = 0; i < 200; ++i) {
        uint32_t next = tcp_initial_sequence(k);
        steps.insert(next - last);
        last = next;
    }
    EXPECT_GT(steps.size(), 150u);  // the step is random, not a constant
}

TEST_F(IsnProperties, OneTupleIncreasesAcrossTheWrap) {
    auto k = key("198.19.0.1", 40001);
    // Find the tuple's own hash term, then set the common offset so that
    // its numbers are a few steps short of 2^32.
    tcp_initial_sequence_set_offset(0);
    uint32_t first = tcp_initial_sequence(k);  // hash + 4096..8191
    uint32_t hash_term = first - 6144;
    tcp_initial_sequence_set_offset(0u - hash_term - 60000u);
    uint32_t previous = tcp_initial_sequence(k);
    EXPECT_GT(previous, 0xfff00000u);
    bool wrapped = false;
    for (int i = 0; i < 200; ++i) {
        uint32_t next = tcp_initial_sequence(k);
        ASSERT_TRUE(seq_gt(next, previous)) << i << ": " << previous << " -> " << next;
        if (next < previous) wrapped = true;
        previous = next;
    }
    EXPECT_TRUE(wrapped);
    // And the time-driven part keeps it going past the wrap too.
    tcp_initial_sequence_set_offset(0u - hash_term - 500000u);
    previous = tcp_initial_sequence(k);
    timer_service_advance(hz);
    uint32_t later = tcp_initial_sequence(k);
    EXPECT_LT(later, previous);  // wrapped
    EXPECT_TRUE(seq_gt(later, previous));
    EXPECT_GE(later - previous, 100u * 10485u - 8192u);
}

// What a neighbour sees: its own connection's number and, right after,
// another tuple's. The difference must not be constant, linear in the port
// or address, nor biased in any bit.
TEST_F(IsnProperties, TuplesShowNoUsableRelation) {
    auto own = key("198.19.0.1", 50000);
    struct family {
        const char* what;
        std::vector<tcp_connection_key> keys;
    };
    std::vector<family> families(3);
    families[0].what = "consecutive foreign ports";
    families[1].what = "consecutive foreign addresses";
    families[2].what = "consecutive local ports";
    for (uint32_t i = 0; i < 2048; ++i) {
        families[0].keys.push_back(key("198.19.0.1", static_cast<uint16_t>(1024 + i)));
        in_addr a{htonl(0xc6130000u + 2 + i)};  // 198.19.0.2 onward
        families[1].keys.push_back(key(inet_ntoa(a), 50000));
        families[2].keys.push_back(key("198.19.0.1", 50000, static_cast<uint16_t>(1024 + i)));
    }
    for (const family& f : families) {
        std::vector<uint32_t> differences;
        for (const auto& other : f.keys) {
            uint32_t mine = tcp_initial_sequence(own);
            differences.push_back(tcp_initial_sequence(other) - mine);
        }
        size_t n = differences.size();
        // The top 16 bits (what survives the small per-use step) almost
        // never repeat: 2048 draws from 65536 values give about 32 repeats.
        std::set<uint32_t> tops;
        for (uint32_t d : differences) tops.insert(d >> 16);
        EXPECT_GT(tops.size(), n - 100) << f.what;
        // The step from one tuple to the next is not constant either.
        std::set<uint32_t> steps;
        for (size_t i = 1; i < n; ++i) steps.insert((differences[i] - differences[i - 1]) >> 16);
        EXPECT_GT(steps.size(), n - 100) << f.what;
        // No bit of the difference is biased (each set in about half).
        for (int bit = 12; bit < 32; ++bit) {
            size_t set = 0;
            for (uint32_t d : differences) set += (d >> bit) & 1u;
            EXPECT_GT(set, n * 40 / 100) << f.what << " bit " << bit;
            EXPECT_LT(set, n * 60 / 100) << f.what << " bit " << bit;
        }
    }
}

}  // namespace
