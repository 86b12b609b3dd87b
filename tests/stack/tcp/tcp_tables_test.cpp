// The host cache, SYN cookies and initial sequence numbers, on the virtual
// clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_isn.h"
#include "lib/stack/tcp/tcp_syncookie.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "tests/stack/kern/kern_fixture.h"

using namespace Kstn::System::Net;

namespace {

tcp_connection_key key_for(const char* foreign, uint16_t fport = 40000, const char* local = "198.18.0.2",
                           uint16_t lport = 8080) {
    return tcp_key_ipv4(inet_addr(foreign), htons(fport), inet_addr(local), htons(lport));
}

class TcpTables : public testing::Test {
protected:
    static void SetUpTestSuite() {
        kern_test::kernel_up();
        stack_clock_use_virtual();
        hostcache_init();
        syn_cookie_init();
    }
    void SetUp() override { hostcache_flush(); }
    void TearDown() override {
        hostcache_flush();
        EXPECT_EQ(hostcache_entry_count(), 0);
    }
    kern_test::watchdog dog_{"tcp tables case", std::chrono::seconds(60)};
};

TEST_F(TcpTables, HostCacheMetricsBlendAndMtu) {
    auto k = key_for("198.19.0.1");
    EXPECT_EQ(hostcache_get_mtu(k), 0u);
    hostcache_update_metrics(k, {.rtt = 1600, .rtt_variance = 400, .congestion_window = 8000});
    hostcache_update_metrics(k, {.rtt = 3200, .rtt_variance = 0, .congestion_window = 0});
    hostcache_metrics m;
    ASSERT_TRUE(hostcache_read_metrics(k, &m));
    EXPECT_EQ(m.rtt, 2400u);  // (1600 + 3200) / 2
    EXPECT_EQ(m.rtt_variance, 400u);  // a zero sample leaves it
    EXPECT_EQ(m.congestion_window, 8000u);
    hostcache_update_mtu(k, 1400);
    EXPECT_EQ(hostcache_get_mtu(k), 1400u);
    EXPECT_FALSE(hostcache_read_metrics(key_for("198.19.0.9"), &m));
}

TEST_F(TcpTables, HostCacheFullBucketReplacesLeastRecentlyUsed) {
    // 31 addresses of one bucket.
    std::vector<tcp_connection_key> same;
    uint32_t target = hostcache_bucket_of(key_for("10.0.0.1"));
    for (uint32_t a = 1; same.size() < 31; ++a) {
        auto k = tcp_key_ipv4(htonl(0x0a000000u + a), 0, 0, 0);
        if (hostcache_bucket_of(k) == target) same.push_back(k);
    }
    for (int i = 0; i < 30; ++i) hostcache_update_mtu(same[i], 1000 + i);
    hostcache_update_mtu(same[0], 1000);  // most recently used again
    hostcache_update_mtu(same[30], 2000);
    EXPECT_EQ(hostcache_entry_count(), 30);
    EXPECT_EQ(hostcache_get_mtu(same[0]), 1000u);
    EXPECT_EQ(hostcache_get_mtu(same[1]), 0u);  // the least recently used went
    EXPECT_EQ(hostcache_get_mtu(same[30]), 2000u);
}

TEST_F(TcpTables, HostCacheEntriesExpireAfterAnHourUnused) {
    auto k = key_for("198.19.0.1");
    hostcache_update_mtu(k, 1400);
    timer_service_advance(3300ull * hz);
    EXPECT_EQ(hostcache_entry_count(), 1);
    timer_service_advance(600ull * hz);
    EXPECT_EQ(hostcache_entry_count(), 0);
}

TEST_F(TcpTables, CookieRoundTripCarriesMssIndexAndOptions) {
    struct Case {
        uint16_t offered, decoded;
    };
    const Case cases[] = {{1460, 1460}, {9000, 8960}, {1400, 536}, {536, 536}, {100, 536}, {0, 536}};
    auto k = key_for("198.19.0.1", 51000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        tcp_seq irs = 0xfffffff0u;  // the ACK's sequence number wraps
        tcp_seq cookie = syn_cookie_generate(k, irs, c.offered, nullptr);
        uint32_t ts = syn_cookie_timestamp(stack_ticks(), 7);
        timer_service_advance(3 * hz);
        syn_cookie_result r;
        ASSERT_TRUE(syn_cookie_check(k, irs + 1, cookie + 1, true, 999, ts, 0, &r));
        EXPECT_EQ(r.peer_mss, c.decoded);
        EXPECT_EQ(r.initial_receive_seq, irs);
        EXPECT_EQ(r.initial_send_seq, cookie);
        EXPECT_TRUE(r.timestamps);
        EXPECT_EQ(r.recent_timestamp, 999u);
        EXPECT_TRUE(r.scale);
        EXPECT_EQ(r.peer_scale, 7);
        // Without a timestamp echo nothing beyond the MSS survives.
        ASSERT_TRUE(syn_cookie_check(k, irs + 1, cookie + 1, false, 0, 0, 0, &r));
        EXPECT_FALSE(r.timestamps);
        EXPECT_FALSE(r.scale);
        // A "no scaling" code.
        uint32_t ts_none = syn_cookie_timestamp(stack_ticks(), syn_cookie_no_scale);
        ASSERT_TRUE(syn_cookie_check(k, irs + 1, cookie + 1, true, 5, ts_none, 0, &r));
        EXPECT_FALSE(r.scale);
        // Another endpoint, a changed sequence or acknowledgement: refused.
        EXPECT_FALSE(syn_cookie_check(key_for("198.19.0.1", 51001), irs + 1, cookie + 1, true, 1, ts, 0, &r));
        EXPECT_FALSE(syn_cookie_check(k, irs + 1, cookie + 1 + 0x100, true, 1, ts, 0, &r));
    }
}

TEST_F(TcpTables, OldCookiesAreRefused) {
    auto k = key_for("198.19.0.1", 51002);
    syn_cookie_result r;
    // Every cookie lives at least 15.5 s, whichever round of its slot it
    // was made in, and no longer than 16 s.
    for (int round = 0; round < 3; ++round) {
        tcp_seq cookie = syn_cookie_generate(k, 1000, 1460, nullptr);
        timer_service_advance(15400);
        EXPECT_TRUE(syn_cookie_check(k, 1001, cookie + 1, false, 0, 0, 0, &r)) << round;
        timer_service_advance(700);
        EXPECT_FALSE(syn_cookie_check(k, 1001, cookie + 1, false, 0, 0, 0, &r)) << round;
        timer_service_advance(97);
    }
    // The listener lost an entry for lack of room more than 16 s ago: its
    // cookies are refused although the cookie itself is young.
    uint32_t evicted = stack_ticks();
    timer_service_advance(10 * hz);
    tcp_seq cookie = syn_cookie_generate(k, 1000, 1460, nullptr);
    timer_service_advance(7 * hz);
    EXPECT_TRUE(syn_cookie_check(k, 1001, cookie + 1, false, 0, 0, 0, &r));
    EXPECT_FALSE(syn_cookie_check(k, 1001, cookie + 1, false, 0, 0, evicted, &r));
}

// Secret slots not yet used never validate: a cookie forged for any slot
// with an unknown key fails. A peer makes such failures at will (a flood
// of forged ACKs), so they write nothing to the console: the program's
// standard error is its owner's console.
TEST_F(TcpTables, UnusedSlotsNeverValidateAndSayNothing) {
    auto k = key_for("198.19.0.3", 51003);
    int accepted = 0;
    testing::internal::CaptureStderr();
    for (uint32_t guess = 0; guess < 128; ++guess) {
        syn_cookie_result r;
        accepted += syn_cookie_check(k, 1, guess + 1, false, 0, 0, 0, &r) ? 1 : 0;
    }
    syn_cookie_result r;
    EXPECT_FALSE(syn_cookie_check(k, 1, 1, false, 0, 0, stack_ticks() - 20 * hz, &r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(accepted, 0);
}

TEST_F(TcpTables, CookieTimestampNeverRunsAheadOfTheClock) {
    for (uint32_t now : {0u, 5u, 15u, 16u, 1000u, 0xfffffff3u, 0xffffffffu}) {
        for (uint32_t code = 0; code <= 15; ++code) {
            uint32_t v = syn_cookie_timestamp(now, code);
            EXPECT_EQ(v & 15u, code);
            EXPECT_TRUE(seq_leq(v, now)) << now << " " << code;
            EXPECT_LT(now - v, 32u);
        }
    }
}

TEST_F(TcpTables, InitialSequenceNumbersAdvance) {
    tcp_initial_sequence_start();
    auto k = key_for("198.19.0.1", 40001);
    uint32_t a = tcp_initial_sequence(k);
    uint32_t b = tcp_initial_sequence(k);
    EXPECT_GE(b - a, 4096u);
    EXPECT_LT(b - a, 8192u);
    // The time-driven offset keeps advancing across the wrap.
    tcp_initial_sequence_set_offset(0xffff0000u);
    timer_service_advance(1 * hz);
    uint32_t offset = tcp_initial_sequence_offset();
    EXPECT_GE(offset - 0xffff0000u, 100u * 10485u - 10485u);
    EXPECT_LT(offset, 0xffff0000u);  // wrapped
    timer_service_advance(1 * hz);
    EXPECT_GE(tcp_initial_sequence_offset() - offset, 90u * 10485u);
    // Different endpoints hash apart.
    std::set<uint32_t> seen;
    for (uint16_t p = 1; p <= 50; ++p) seen.insert(tcp_initial_sequence(key_for("198.19.0.1", p)) - 0);
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
