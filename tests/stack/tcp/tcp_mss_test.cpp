// Segment size: tun0's MTU when there is no route (PPP mode makes none),
// the peer's offer and an absent option, timestamps, the host cache, the
// socket buffers and the initial congestion window.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/route/route.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_mss.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "tests/stack/kern/kern_fixture.h"

using namespace Kstn::System::Net;

namespace {

// Output routine for tun0 that returns 50 for every packet and sends nothing; these cases only
// read tun0's MTU.
int refuse_output(net_interface*, mbuf*, socket_address*, rtentry*) { return 50; }

class TcpMss : public testing::Test {
protected:
    // Runs once for the whole suite, so the kernel, tun0, the routes and the host cache are shared
    // by every case; per-case state is reset in SetUp instead.
    static void SetUpTestSuite() {
        kern_test::kernel_up();
        create_tunnel_interface(0, refuse_output);
        route_init();
        hostcache_init();
    }
    // Cases also call this again midway to start over: it empties the host cache and puts tp_ back
    // to the default segment size and the largest window.
    void SetUp() override {
        hostcache_flush();
        tp_.flags = TF_REQ_SCALE | TF_REQ_TSTMP;
        tp_.min_rto = tcp_min_rto;
        tp_.rtt_variance = 12000;
        tp_.retransmit_timeout = tcp_rexmt_initial;
        tp_.congestion_window = tp_.slow_start_threshold = tcp_max_window;
        tp_.max_segment = tp_.max_segment_with_options = tcp_default_mss;
    }
    void TearDown() override { hostcache_flush(); }
    // Carries only the key; both buffer parts are empty, as in the cases that do not size socket
    // buffers.
    tcp_mss_context context() { return {key_, {}, {}}; }
    // The kernel's side: outside the stack's classful network, no route.
    tcp_connection_key key_ = tcp_key_ipv4(inet_addr("198.19.0.1"), htons(40000), inet_addr("198.18.0.2"), htons(80));
    tcpcb tp_{};
};

TEST_F(TcpMss, NoRouteFallsBackToTunMtu) {
    ASSERT_NE(tun0, nullptr);
    // With no route, tun0's MTU is used: 1500 minus 40 bytes of IPv4 and TCP headers gives the
    // 1460 offered.
    EXPECT_EQ(tcp_max_mtu(key_), 1500u);
    EXPECT_EQ(tcp_mss_option(key_), 1460u);
}

// With timestamps on both sides, 12 bytes come off each segment (1460 → 1448, 536 → 524). The
// window column matches min(4·seg, max(2·seg, 4380)): 536 → 2144, 216 → 864, and 4380 for 1448 and
// 1460. Offers are raised to 216 and capped by the 1460 that the MTU allows.
TEST_F(TcpMss, OffersTable) {
    struct Case {
        const char* name;
        uint32_t offer;
        bool peer_timestamps;
        uint32_t with_options, segment, window;
    };
    const Case cases[] = {
        {"active open, timestamps requested", tcp_mss_no_syn, false, 1460, 1448, 4380},
        {"kernel offers 1460 with timestamps", 1460, true, 1460, 1448, 4380},
        {"offer 1460 without timestamps", 1460, false, 1460, 1460, 4380},
        {"no MSS option means 536", tcp_mss_no_option, false, 536, 536, 2144},
        {"no MSS option, timestamps", tcp_mss_no_option, true, 536, 524, 2096},
        {"offer 100 raised to 216", 100, false, 216, 216, 864},
        {"offer above the MTU", 9000, false, 1460, 1460, 4380},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets tp_ so each row starts from the defaults, not from the previous row's result.
        SetUp();
        // SetUp already requests timestamps; this row's peer has sent them too, so both sides use
        // them.
        if (c.peer_timestamps) tp_.flags |= TF_RCVD_TSTMP;
        tcp_set_mss(&tp_, c.offer, context());
        EXPECT_EQ(tp_.max_segment_with_options, c.with_options);
        EXPECT_EQ(tp_.max_segment, c.segment);
        EXPECT_EQ(tp_.congestion_window, c.window);
    }
}

TEST_F(TcpMss, WithoutAnyInterfaceMtuTheDefaultStays) {
    uint32_t saved = tun0->mtu;
    tun0->mtu = 0;
    tcp_set_mss(&tp_, 1460, context());
    // Restored at once, so the mss_option check below sees tun0's 1500 again.
    tun0->mtu = saved;
    EXPECT_EQ(tp_.max_segment, tcp_default_mss);
    EXPECT_EQ(tp_.congestion_window, tcp_max_window);
    EXPECT_EQ(tcp_mss_option(key_), 1460u);
}

TEST_F(TcpMss, HostCacheMtuAndMetrics) {
    hostcache_update_mtu(key_, 1400);
    hostcache_update_metrics(key_, {.slow_start_threshold = 20000, .rtt = 3200, .rtt_variance = 800,
                                    .bandwidth = 123456, .congestion_window = 40000});
    // The cached MTU wins over tun0's: 1400 − 40 = 1360.
    EXPECT_EQ(tcp_mss_option(key_), 1360u);
    tcp_set_mss(&tp_, 1460, context());
    EXPECT_EQ(tp_.max_segment_with_options, 1360u);
    EXPECT_EQ(tp_.max_segment, 1360u);
    EXPECT_EQ(tp_.smoothed_rtt, 3200);
    EXPECT_EQ(tp_.rtt_variance, 800);
    EXPECT_EQ(tp_.best_rtt, 3232u);
    // The estimator's formula: (3200 / 8 + 800) / 4 + 200.
    EXPECT_EQ(tp_.retransmit_timeout, 500);
    EXPECT_EQ(tp_.slow_start_threshold, 20000u);
    EXPECT_EQ(tp_.send_bandwidth, 123456u);
    // The send window is not known yet: the standard initial window, not
    // one segment.
    EXPECT_EQ(tp_.congestion_window, tcp_initial_window(1360));
    // Once it is known, half the cached window within it.
    SetUp();  // empties the host cache too
    hostcache_update_metrics(key_, {.congestion_window = 40000});
    tp_.send_window = 65535;
    tcp_set_mss(&tp_, 1460, context());
    // Half of the cached 40000, and 20000 fits inside the 65535-byte send window.
    EXPECT_EQ(tp_.congestion_window, 20000u);
}

TEST_F(TcpMss, SocketBuffersGrowToWholeSegments) {
    uint32_t send_high = tcp_send_space, send_limit = 2 * tcp_send_space, send_low = 2048;
    uint32_t receive_high = tcp_receive_space, receive_limit = 2 * tcp_receive_space, receive_low = 1;
    // The buffer limits are passed as pointers, so tcp_set_mss rewrites the caller's variables in
    // place.
    tcp_mss_context c{key_, {nullptr, &send_high, &send_limit, &send_low},
                      {nullptr, &receive_high, &receive_limit, &receive_low}};
    tp_.flags |= TF_RCVD_TSTMP;
    tcp_set_mss(&tp_, 1460, c);
    EXPECT_EQ(tp_.max_segment, 1448u);
    // Both buffer sizes are checked as whole multiples of the 1448-byte segment.
    EXPECT_EQ(send_high, 23u * 1448u);
    EXPECT_EQ(send_limit, tcp_buffer_auto_max);
    EXPECT_EQ(receive_high, 46u * 1448u);
    // A buffer smaller than a segment limits the segment.
    SetUp();
    uint32_t tiny = 1000, tiny_limit = 2000, tiny_low = 1;
    tcp_mss_context small{key_, {nullptr, &tiny, &tiny_limit, &tiny_low}, {}};
    tcp_set_mss(&tp_, 1460, small);
    // The 1000-byte send buffer is smaller than a 1460 segment, so the segment shrinks to fit it.
    EXPECT_EQ(tp_.max_segment, 1000u);
}

}  // namespace
