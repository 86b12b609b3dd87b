// A SYN flood in crafted mode: SYNs written straight into the stack from
// addresses the kernel does not own (so no reset from the kernel empties
// the cache), enough to fill the SYN cache and evict older entries. A real
// handshake from the kernel whose entry was evicted while its ACK was held
// on the link still completes through its cookie, and a connection that
// existed before the flood keeps being served throughout.
#include "tests/stack/tcp_stress/stress_fixture.h"

#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_tunables.h"

#include <atomic>
#include <random>

using namespace stress;
using namespace Kstn::System::Net;

namespace {

// The flood is paced by these waits: they look again soon.
constexpr auto quick = std::chrono::milliseconds(5);

bool cached(const tcp_connection_key& key) {
    stack_lock_guard g(&tcp_list_lock);
    syncache_bucket* bucket = nullptr;
    return syncache_lookup(key, &bucket) != nullptr;
}

class SynFlood : public stress_case {
protected:
    SynFlood() : stress_case("SYN flood", std::chrono::seconds(100)) {}
};

TEST_F(SynFlood, EvictedHandshakeCompletesThroughItsCookieWhileOldConnectionsAreServed) {
    const int blocks_before = tcp_control_block_count();
    const int cached_before = syncache_entry_count();

    stack_fd listener(stack_socket_tcp());
    uint16_t port = 0;
    ASSERT_EQ(stack_listen_on(listener.get(), &port, 64), 0);

    // A connection from before the flood, echoed by the stack.
    fd_owner old_client = kernel_socket();
    ASSERT_TRUE(kernel_connect(old_client.get(), port));
    stack_fd old_conn(stack_accept_one(listener.get()));
    ASSERT_GE(old_conn.get(), 0);
    std::thread echo([fd = old_conn.get()] {
        std::vector<char> b(4096);
        for (;;) {
            long n = stack_receive(fd, b.data(), b.size());
            if (n <= 0) return;
            int e = 0;
            if (stack_sendto(fd, b.data(), static_cast<int>(n), 0, nullptr, 0, &e) != n) return;
        }
    });

    // The kernel's handshake: its SYN and the SYN-ACK pass, the ACK that
    // would complete it on the stack's side is held.
    fd_owner late = kernel_socket();
    sockaddr_in own = kernel_sockaddr();
    ASSERT_EQ(::bind(late.get(), reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    socklen_t own_length = sizeof own;
    ::getsockname(late.get(), reinterpret_cast<sockaddr*>(&own), &own_length);
    const uint16_t late_port = ntohs(own.sin_port);
    auto hold = std::make_shared<hold_stage>(
        [late_port](const segment_view& s) { return s.source_port == late_port && !(s.flags & 0x02); });
    h.set_stages(nullptr, hold);
    ::fcntl(late.get(), F_SETFL, O_NONBLOCK);
    sockaddr_in to = stack_sockaddr(port);
    ASSERT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd pfd{late.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    int so_error = -1;
    socklen_t so_error_length = sizeof so_error;
    ::getsockopt(late.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_error_length);
    ASSERT_EQ(so_error, 0);
    ASSERT_TRUE(wait_for([&] { return hold->held() >= 1; }, std::chrono::seconds(2), quick));
    const tcp_connection_key late_key =
        tcp_key_ipv4(inet_addr(kernel_address), htons(late_port), inet_addr(stack_address), htons(port));
    ASSERT_TRUE(cached(late_key));

    // Round trips on the old connection all through the flood.
    std::atomic<bool> flooding{true};
    std::atomic<int> round_trips{0}, failures{0};
    std::thread served([&] {
        pattern p(11);
        std::vector<char> back(1000);
        while (flooding.load()) {
            std::string ask = p.take(1000);
            if (::send(old_client.get(), ask.data(), ask.size(), MSG_NOSIGNAL) != 1000) {
                failures += 1;
                return;
            }
            size_t got = 0;
            while (got < ask.size()) {
                ssize_t n = ::recv(old_client.get(), back.data() + got, ask.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != ask.size() || std::memcmp(back.data(), ask.data(), got) != 0) {
                failures += 1;
                return;
            }
            round_trips += 1;
        }
    });

    // The flood: more SYNs than the cache holds, from 100.64.0.0/10, paced
    // so that the input queue never overflows.
    const uint32_t added_before = tcpstat.syncache_added.load();
    const uint32_t evicted_before = tcpstat.syncache_cache_overflow.load() + tcpstat.syncache_bucket_overflow.load();
    std::mt19937 random(20261214);
    // Twice the capacity: with 30 entries to a hashed bucket, every bucket
    // fills and evicts (the held entry among them), and so does the cache.
    const int flood = 2 * syncache_capacity;
    const uint32_t listener_address = inet_addr(stack_address);
    for (int i = 0; i < flood; ++i) {
        uint32_t source = htonl(0x64400000u + static_cast<uint32_t>(i));
        auto syn = craft_segment(source, static_cast<uint16_t>(1024 + random() % 60000), listener_address, port,
                                 static_cast<uint32_t>(random()), 0, 0x02, 65535, 1460);
        harness::inject(packet_view(syn.data(), syn.size()));
        if (i % 256 == 255) {
            wait_for([&] { return static_cast<int>(tcpstat.syncache_added.load() - added_before) > i - 512; },
                     std::chrono::seconds(2), quick);
        }
    }
    ASSERT_TRUE(wait_for([&] { return static_cast<int>(tcpstat.syncache_added.load() - added_before) >= flood - 64; },
                         std::chrono::seconds(5), quick))
        << tcpstat.syncache_added.load() - added_before;
    flooding = false;
    served.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(round_trips.load(), 10);
    std::printf("flood: %d SYNs, cache holds %d, %u evicted, %d round trips on the old connection meanwhile\n", flood,
                syncache_entry_count(),
                tcpstat.syncache_cache_overflow.load() + tcpstat.syncache_bucket_overflow.load() - evicted_before,
                round_trips.load());
    // Full: hashed buckets fill unevenly and evict at 30 entries, so the
    // cache stops a little short of its limit.
    EXPECT_GE(syncache_entry_count() - cached_before, (syncache_capacity - 1) * 9 / 10);
    EXPECT_GE(tcpstat.syncache_cache_overflow.load() + tcpstat.syncache_bucket_overflow.load() - evicted_before,
              static_cast<uint32_t>(syncache_capacity) - 64);
    ASSERT_FALSE(cached(late_key)) << "the held handshake's entry was not evicted";

    // The held ACK now arrives: the cookie rebuilds the connection.
    const uint32_t cookies_before = tcpstat.syncache_cookies_received.load();
    hold->release();
    h.clear();
    ASSERT_TRUE(wait_for([&] { return tcpstat.syncache_cookies_received.load() > cookies_before; },
                         std::chrono::seconds(5), quick));
    stack_fd late_conn(stack_accept_one(listener.get()));
    ASSERT_GE(late_conn.get(), 0);
    uint32_t mss = 0;
    ASSERT_TRUE(with_tcpcb(late_conn.get(), [&](const tcpcb& tp) { mss = tp.max_segment; }));
    // The kernel's 1460 came back from the cookie's table, less the
    // timestamp option that the cookie kept.
    EXPECT_EQ(mss, 1448u);
    std::string ask = pattern(12).take(20000);
    ASSERT_EQ(::send(late.get(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    digest want, got;
    want.add(ask.data(), ask.size());
    EXPECT_EQ(stack_receive_stream(late_conn.get(), ask.size(), &got), ask.size());
    EXPECT_EQ(got.hex(), want.hex());
    std::string answer = pattern(13).take(30000);
    int e = 0;
    EXPECT_EQ(stack_sendto(late_conn.get(), answer.data(), static_cast<int>(answer.size()), 0, nullptr, 0, &e),
              static_cast<int>(answer.size()));
    ::fcntl(late.get(), F_SETFL, 0);
    digest want_back, got_back;
    want_back.add(answer.data(), answer.size());
    EXPECT_EQ(kernel_receive_stream(late.get(), answer.size(), &got_back), answer.size());
    EXPECT_EQ(got_back.hex(), want_back.hex());

    // The old connection is still served after the flood.
    std::string last = pattern(14).take(500);
    ASSERT_EQ(::send(old_client.get(), last.data(), last.size(), MSG_NOSIGNAL), 500);
    EXPECT_EQ(kernel_receive_all(old_client.get(), 500), last);

    // Closing the listener takes its entries with it.
    old_client.reset();
    echo.join();
    old_conn.reset();
    late.reset();
    late_conn.reset();
    listener.reset();
    EXPECT_TRUE(wait_for([&] { return syncache_entry_count() == cached_before; }, std::chrono::seconds(5), quick))
        << syncache_entry_count();
    EXPECT_TRUE(wait_for([&] { return tcp_control_block_count() == blocks_before; }, std::chrono::seconds(5), quick))
        << tcp_control_block_count() << " vs " << blocks_before;
}

}  // namespace
