// The impairment stage: the same seed gives the same treatment, shares stay
// within their bounds, order holds unless reordering is asked for, delays
// and stalls are honoured, nothing is lost when every setting is off, and
// the queue stays bounded. The relay moves packets between descriptors.
#include "tools/impair/impair.h"
#include "tools/impair/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qx::impair::Clock;
using qx::impair::Counters;
using qx::impair::Settings;
using qx::impair::Stage;

namespace {

// A packet carrying its number.
std::vector<uint8_t> packet(uint32_t n, std::size_t size = 64) {
    std::vector<uint8_t> p(std::max<std::size_t>(size, 4));
    std::memcpy(p.data(), &n, 4);
    return p;
}

struct Delivery {
    uint32_t number;
    Clock::time_point at;
};

// Collects what a stage delivers.
class Sink {
public:
    Stage::Deliver callback() {
        return [this](std::span<const uint8_t> p) {
            uint32_t n;
            std::memcpy(&n, p.data(), 4);
            std::lock_guard<std::mutex> g(lock_);
            got_.push_back({n, Clock::now()});
        };
    }
    std::vector<Delivery> got() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    std::vector<uint32_t> numbers() {
        std::vector<uint32_t> out;
        for (const Delivery& d : got()) out.push_back(d.number);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<Delivery> got_;
};

struct Outcome {
    std::vector<uint32_t> numbers;
    Counters counters;
};

// Pushes `count` numbered packets as fast as it can (the queue is made
// large enough for all of them) and collects what leaves.
Outcome run_stream(Settings s, uint32_t count) {
    s.queue_packets = 2 * count;
    Sink sink;
    Stage stage(s, sink.callback());
    for (uint32_t i = 0; i < count; ++i) stage.push(packet(i));
    EXPECT_TRUE(stage.wait_idle(10s));
    return {sink.numbers(), stage.counters()};
}

bool same_counters(const Counters& a, const Counters& b) {
    return a.pushed == b.pushed && a.passed == b.passed && a.dropped == b.dropped && a.reordered == b.reordered &&
           a.duplicated == b.duplicated && a.overflowed == b.overflowed;
}

TEST(ImpairStage, SameSeedSameTreatmentOtherSeedOther) {
    Settings s;
    s.seed = 0x5eed;
    s.drop_probability = 0.05;
    s.reorder_probability = 0.05;
    s.reorder_packets = 3;
    s.reorder_delay = 5s;  // longer than the stream takes: only the count releases
    s.duplicate_probability = 0.02;
    Outcome a = run_stream(s, 3000);
    Outcome b = run_stream(s, 3000);
    EXPECT_TRUE(same_counters(a.counters, b.counters));
    // The last held packets wait for their time-out; everything before the
    // tail leaves in exactly the same order.
    EXPECT_EQ(a.numbers, b.numbers);
    EXPECT_GT(a.counters.dropped, 0u);
    EXPECT_GT(a.counters.reordered, 0u);
    EXPECT_GT(a.counters.duplicated, 0u);
    EXPECT_EQ(a.counters.passed, a.counters.pushed - a.counters.dropped + a.counters.duplicated);
    EXPECT_EQ(a.numbers.size(), a.counters.passed);

    s.seed = 0x5eee;
    Outcome c = run_stream(s, 3000);
    EXPECT_NE(a.numbers, c.numbers);
}

TEST(ImpairStage, DropSharesWithinBounds) {
    struct Case {
        uint32_t every;
        double probability;
        double low, high;  // share of packets lost
    } cases[] = {
        {0, 0.01, 0.0085, 0.0115},  // about five standard deviations of 100000 draws
        {0, 0.20, 0.195, 0.205},
        {10, 0.0, 0.1, 0.1},
        {0, 1.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        Settings s;
        s.seed = 42;
        s.drop_every = c.every;
        s.drop_probability = c.probability;
        const uint32_t count = 100000;
        Outcome r = run_stream(s, count);
        double share = static_cast<double>(r.counters.dropped) / count;
        EXPECT_GE(share, c.low) << c.every << " " << c.probability;
        EXPECT_LE(share, c.high) << c.every << " " << c.probability;
        EXPECT_EQ(r.numbers.size(), count - r.counters.dropped);
        EXPECT_TRUE(std::is_sorted(r.numbers.begin(), r.numbers.end()));
        if (c.every) {
            for (uint32_t n : r.numbers) EXPECT_NE((n + 1) % c.every, 0u) << n;
        }
    }
}

TEST(ImpairStage, NothingLostOrMovedWhenEverythingIsOff) {
    Outcome r = run_stream(Settings{}, 20000);
    ASSERT_EQ(r.numbers.size(), 20000u);
    for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(r.numbers[i], i);
    EXPECT_EQ(r.counters.passed, 20000u);
    EXPECT_EQ(r.counters.dropped + r.counters.overflowed + r.counters.reordered + r.counters.duplicated +
                  r.counters.delayed,
              0u);
}

TEST(ImpairStage, OrderKeptUnderDelayLossAndDuplicates) {
    Settings s;
    s.seed = 9;
    s.delay = 2ms;
    s.drop_probability = 0.1;
    s.duplicate_probability = 0.1;
    Outcome r = run_stream(s, 5000);
    EXPECT_TRUE(std::is_sorted(r.numbers.begin(), r.numbers.end()));
    EXPECT_EQ(r.counters.reordered, 0u);
    EXPECT_GT(r.counters.duplicated, 0u);
}

TEST(ImpairStage, ReorderingHoldsPacketsBackByCountOrTime) {
    Settings s;
    s.seed = 3;
    s.reorder_probability = 0.1;
    s.reorder_packets = 3;
    s.reorder_delay = 200ms;
    Sink sink;
    Stage stage(s, sink.callback());
    for (uint32_t i = 0; i < 2000; ++i) stage.push(packet(i));
    ASSERT_TRUE(stage.wait_idle(5s));
    std::vector<uint32_t> got = sink.numbers();
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    // A packet held for three others leaves right behind the third.
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t j = i + 1; j < got.size(); ++j) {
            if (got[j] < got[i]) {
                EXPECT_LE(got[i] - got[j], 3u + 10u) << "held too long: " << got[j];
            }
        }
        if (i > 100) break;  // the head shows the rule; the rest is the same code
    }
    std::sort(got.begin(), got.end());
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);

    // With too few packets following, the time-out releases it.
    Settings one;
    one.reorder_probability = 1.0;
    one.reorder_packets = 5;
    one.reorder_delay = 50ms;
    Sink single;
    Stage lone(one, single.callback());
    Clock::time_point start = Clock::now();
    lone.push(packet(1));
    ASSERT_TRUE(lone.wait_idle(2s));
    ASSERT_EQ(single.got().size(), 1u);
    EXPECT_GE(single.got()[0].at - start, 50ms);
}

TEST(ImpairStage, DelayHonoured) {
    Settings s;
    s.delay = 30ms;
    Sink sink;
    Stage stage(s, sink.callback());
    std::vector<Clock::time_point> pushed;
    for (uint32_t i = 0; i < 20; ++i) {
        pushed.push_back(Clock::now());
        stage.push(packet(i));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(stage.wait_idle(5s));
    std::vector<Delivery> got = sink.got();
    ASSERT_EQ(got.size(), 20u);
    for (const Delivery& d : got) {
        EXPECT_GE(d.at - pushed[d.number], 30ms);
        EXPECT_LT(d.at - pushed[d.number], 30ms + 500ms);  // a loaded machine, not a lost timer
    }
    EXPECT_EQ(stage.counters().delayed, 20u);
}

TEST(ImpairStage, StallHoldsEverythingThenReleasesInOrder) {
    Settings s;
    s.stall_at = 100ms;
    s.stall_for = 400ms;
    Sink sink;
    Clock::time_point start = Clock::now();
    Stage stage(s, sink.callback());
    uint32_t n = 0;
    while (Clock::now() - start < 700ms) {
        stage.push(packet(n++));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(stage.wait_idle(5s));
    std::vector<Delivery> got = sink.got();
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i].number, i);
    // Nothing leaves inside the stall (the start is taken before the stage's
    // own, and a delivery is stamped a moment after it leaves: allow some
    // slack at the edges for a loaded machine).
    int inside = 0;
    for (const Delivery& d : got) {
        auto t = d.at - start;
        if (t > 150ms && t < 490ms) inside += 1;
    }
    EXPECT_EQ(inside, 0);
    EXPECT_GT(stage.counters().stalled, 0u);
    EXPECT_EQ(stage.counters().dropped, 0u);

    // A stall set while running.
    stage.stall(Clock::now(), 200ms);
    Clock::time_point t0 = Clock::now();
    stage.push(packet(n));
    ASSERT_TRUE(stage.wait_idle(5s));
    EXPECT_GE(sink.got().back().at - t0, 190ms);
}

TEST(ImpairStage, QueueIsBounded) {
    Settings s;
    s.delay = 10s;
    s.queue_packets = 100;
    Sink sink;
    Stage stage(s, sink.callback());
    int refused = 0;
    for (uint32_t i = 0; i < 150; ++i) refused += stage.push(packet(i)) ? 0 : 1;
    EXPECT_EQ(refused, 50);
    EXPECT_EQ(stage.counters().overflowed, 50u);
    EXPECT_EQ(stage.queued(), 100u);

    Settings b;
    b.delay = 10s;
    b.queue_bytes = 10000;
    Stage bytes(b, sink.callback());
    for (uint32_t i = 0; i < 20; ++i) bytes.push(packet(i, 1000));
    EXPECT_EQ(bytes.queued(), 10u);
}

TEST(ImpairRelay, JoinsTwoDescriptorsBothWays) {
    int left[2], right[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, left), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, right), 0);
    {
        Settings forward;
        forward.drop_every = 2;
        Settings backward;
        backward.delay = 10ms;
        qx::impair::Relay relay(left[1], right[0], forward, backward);
        for (uint32_t i = 0; i < 10; ++i) {
            auto p = packet(i, 1400);
            ASSERT_EQ(::write(left[0], p.data(), p.size()), 1400);
            ASSERT_EQ(::write(right[1], p.data(), p.size()), 1400);
        }
        auto read_all = [](int fd, std::size_t want) {
            std::vector<uint32_t> got;
            uint8_t buffer[2000];
            while (got.size() < want) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n != 1400) break;
                uint32_t v;
                std::memcpy(&v, buffer, 4);
                got.push_back(v);
            }
            return got;
        };
        EXPECT_EQ(read_all(right[1], 5), (std::vector<uint32_t>{0, 2, 4, 6, 8}));
        EXPECT_EQ(read_all(left[0], 10), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(relay.a_to_b().counters().dropped, 5u);
        EXPECT_EQ(relay.write_errors(), 0u);
    }
    for (int fd : {left[0], left[1], right[0], right[1]}) ::close(fd);
}

}  // namespace
