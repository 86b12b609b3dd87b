// Cluster exhaustion: 64 kernel connections send into stack sockets that
// the application never reads. 64 receive buffers of 64 KB hold more than
// the 2048 clusters, so the pool runs dry and received data is dropped for
// want of buffers. Meanwhile the stack keeps acknowledging, and a small
// request on another connection (small enough for plain mbufs) is still
// answered. After the sockets close, every pool is back where it started.
#include "tests/stack/tcp_stress/stress_fixture.h"

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/tcp/tcp_control_blocks.h"
#include "lib/stack/tcp/tcp_reass.h"
#include "lib/stack/tcp/tcp_syncache.h"
#include "lib/stack/tcp/tcp_timewait.h"

#include <algorithm>
#include <atomic>
#include <map>

using namespace stress;
using namespace Kstn::System::Net;

namespace {

constexpr int connections = 64;

// Every pool, and the sockets open.
struct pools {
    kern_test::pool_snapshot zones;
    uint32_t sockets = 0;
    static pools take() {
        pools p{kern_test::pool_snapshot::take(), 0};
        stack_lock_guard g(&socket_count_lock);
        p.sockets = open_socket_count;
        return p;
    }
    bool operator==(const pools&) const = default;
    // The baseline may hold a packet still passing through; fewer is fine.
    bool within(const pools& baseline) const {
        return zones.within(baseline.zones) && sockets <= baseline.sockets;
    }
};

std::ostream& operator<<(std::ostream& os, const pools& p) {
    os << "{sockets " << p.sockets << ", ";
    kern_test::PrintTo(p.zones, &os);
    return os << "}";
}

class ClusterExhaustion : public stress_case {
protected:
    ClusterExhaustion() : stress_case("cluster exhaustion", std::chrono::seconds(150)) {}
};

TEST_F(ClusterExhaustion, UnreadSocketsExhaustTheClustersYetAcksAndSmallRequestsFlowAndPoolsRecover) {
    const pools baseline = pools::take();
    ASSERT_GE(baseline.zones.zones.size(), 8u);

    // Every segment the stack sends is counted; pure ACKs apart.
    std::atomic<uint64_t> acks_out{0}, segments_out{0};
    h.set_taps(
        [&](packet_view p) {
            segment_view s;
            if (!parse_segment(p, &s)) return;
            segments_out += 1;
            if (s.payload == 0 && s.flags == 0x10) acks_out += 1;
        },
        nullptr);

    {
        stack_fd listener(stack_socket_tcp());
        uint16_t port = 0;
        ASSERT_EQ(stack_listen_on(listener.get(), &port, 128), 0);
        std::vector<fd_owner> senders;
        std::vector<stack_fd> sinks;
        for (int i = 0; i < connections; ++i) {
            senders.push_back(kernel_socket());
            ASSERT_TRUE(kernel_connect(senders.back().get(), port)) << i;
            sinks.emplace_back(stack_accept_one(listener.get()));
            ASSERT_GE(sinks.back().get(), 0) << i;
            ::fcntl(senders.back().get(), F_SETFL, O_NONBLOCK);
        }
        // The kernel sends on all of them until told to stop.
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> queued{0};
        std::thread sending([&] {
            std::string chunk = pattern(21).take(16384);
            std::vector<pollfd> fds;
            for (auto& s : senders) fds.push_back({s.get(), POLLOUT, 0});
            while (!stop.load()) {
                if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (auto& f : fds) {
                    if (!(f.revents & POLLOUT)) continue;
                    ssize_t n = ::send(f.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                    if (n > 0) queued += static_cast<uint64_t>(n);
                }
            }
        });

        // The pool runs dry.
        bool exhausted = wait_for([] { return zone_used(&cluster_zone) == cluster_zone.capacity; },
                                  std::chrono::seconds(20));
        std::printf("clusters %u of %u in use, %llu bytes queued by the kernel\n", zone_used(&cluster_zone),
                    cluster_zone.capacity, static_cast<unsigned long long>(queued.load()));
        EXPECT_TRUE(exhausted);
        uint32_t held = 0;
        for (auto& s : sinks) {
            with_socket(s.get(), [&](Kstn::System::Net::socket* so, call_context&) {
                stack_lock_guard g(&so->receive.mutex);
                held += so->receive.bytes;
                return 0;
            });
        }
        std::printf("unread: %u bytes in %d receive buffers\n", held, connections);

        // ACKs keep leaving while it is dry (what the drains let in is
        // acknowledged), and a small request on a new connection is
        // answered.
        uint64_t acks_before = acks_out.load();
        const uint32_t drains_before = tcpstat.drain_requests.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fd_owner asker = kernel_socket();
        ASSERT_TRUE(kernel_connect(asker.get(), port));
        stack_fd answerer(stack_accept_one(listener.get()));
        ASSERT_GE(answerer.get(), 0);
        std::string request = "GET /small HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(asker.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::vector<char> got(256);
        call_context c = process_context();
        recvfrom_args args{answerer.get(), got.data(), static_cast<int>(got.size()), 0, nullptr, nullptr};
        ASSERT_EQ(stack_recvfrom(&c, &args), 0);
        EXPECT_EQ(std::string(got.data(), static_cast<size_t>(c.result)), request);
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nsmall";
        int e = 0;
        EXPECT_EQ(stack_sendto(answerer.get(), reply.data(), static_cast<int>(reply.size()), 0, nullptr, 0, &e),
                  static_cast<int>(reply.size()));
        timeval limit{10, 0};
        ::setsockopt(asker.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_EQ(kernel_receive_all(asker.get(), reply.size()), reply);
        EXPECT_GT(acks_out.load(), acks_before);
        // The shortage made the slow timer drain (never the failing
        // allocation itself).
        EXPECT_GT(tcpstat.drain_requests.load(), drains_before);
        std::printf("while dry: %llu ACKs out, %u drains\n",
                    static_cast<unsigned long long>(acks_out.load() - acks_before),
                    tcpstat.drain_requests.load() - drains_before);

        // Close. The asker closes first (the time-wait is the kernel's);
        // the sinks close with their data unread and the kernel's senders
        // still sending.
        asker.reset();
        {
            call_context eof = process_context();
            recvfrom_args more{answerer.get(), got.data(), static_cast<int>(got.size()), 0, nullptr, nullptr};
            EXPECT_EQ(stack_recvfrom(&eof, &more), 0);
            EXPECT_EQ(eof.result, 0);  // the asker's FIN
        }
        answerer.reset();
        for (auto& s : sinks) s.reset();
        stop = true;
        sending.join();
        for (auto& s : senders) s.reset();
        listener.reset();
    }
    h.clear();
    bool back = wait_for([&] { return pools::take().within(baseline); }, std::chrono::seconds(60));
    EXPECT_TRUE(back) << "pools " << pools::take() << " baseline " << baseline;
}

}  // namespace
