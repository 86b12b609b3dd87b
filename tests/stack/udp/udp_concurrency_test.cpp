// UDP sockets opened, used and closed on several threads while datagrams
// arrive on the input path for the very ports they hold, in both families
// (and the port-unreachable path runs for the ones just closed): nothing
// crashes, and every control block and buffer is back at its baseline.
// Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/udp/udp_protocol.h"
#include "tests/stack/udp/datagram_calls.h"
#include "tests/stack/udp/udp_packets.h"

namespace {

using namespace ipv6test;
using dgram::stack_fd;

class UdpConcurrency : public Ipv6Test {};

TEST_F(UdpConcurrency, SendsAndClosesAgainstInput) {
    const uint32_t blocks = udp_control_blocks.count;
    std::atomic<bool> stop{false};
    // Ports the workers hold at the moment (0: none), for the input thread.
    std::atomic<uint16_t> ports[4] = {};
    std::atomic<int> received{0}, rounds{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            const int family = w % 2 ? 23 : 2;
            const char* peer = family == 2 ? peer4 : peer_address;
            while (!stop.load()) {
                stack_fd s(dgram::open(family));
                dgram::bind(s.get(), family == 2 ? "0.0.0.0" : "::", 0);
                if (w >= 2) dgram::connect(s.get(), peer, 9);
                ports[w].store(dgram::local_port(s.get()));
                for (int k = 0; k < 5; ++k) {
                    dgram::send(s.get(), "out", w >= 2 ? std::vector<uint8_t>{} : dgram::address(peer, 9));
                    if (dgram::receive(s.get(), std::chrono::milliseconds(0)).error == 0) received.fetch_add(1);
                }
                ports[w].store(0);
                rounds.fetch_add(1);
            }
        });
    }
    // A few datagrams for each port a worker takes, and a few more for it
    // once the worker has closed it (the unreachable path); never a flood,
    // so that what the sockets hold stays bounded.
    threads.emplace_back([&] {
        constexpr int per_port = 8;
        uint16_t seen[4] = {}, target[4] = {};
        int sent[4] = {};
        while (!stop.load()) {
            bool idle = true;
            for (int w = 0; w < 4; ++w) {
                const uint16_t port = ports[w].load();
                if (port != seen[w]) {
                    if (port != 0 || seen[w] != 0) target[w] = port ? port : seen[w];
                    seen[w] = port;
                    sent[w] = 0;
                }
                if (target[w] == 0 || sent[w] >= per_port) continue;
                ++sent[w];
                idle = false;
                if (w % 2)
                    receive(udp6_packet(9, target[w], "in"));
                else
                    receive4(udp4_packet(9, target[w], "in"));
            }
            if (idle) std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            fake_client()->take();
            std::this_thread::yield();
        }
    });
    // Bounded many times over what it takes on a loaded machine.
    for (int i = 0; i < 10000 && (rounds.load() < 400 || received.load() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.store(true);
    for (auto& t : threads) t.join();
    fake_client()->take();
    EXPECT_GE(rounds.load(), 400);
    EXPECT_GT(received.load(), 0) << "no datagram reached a worker's socket";
    EXPECT_EQ(udp_control_blocks.count, blocks);
}

}  // namespace
