// Address reinstallation while input, output and the timers look
// addresses up, and concurrent senders: meant for ThreadSanitizer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/stack/inet/icmpv4.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;

class ConcurrencyTest : public StackTest {};

TEST_F(ConcurrencyTest, ReinstallWhileInputOutputAndTimersLookUp) {
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        for (int i = 0; i < 300; ++i) {
            install(i % 2 ? "198.18.0.3" : "198.18.0.2", 0);
            install(i % 2 ? "198.18.0.3" : "198.18.0.2", 0);  // same again: one record
        }
        stop = true;
    });
    std::thread input([&] {
        uint16_t seq = 0;
        while (!stop) {
            auto req = ip_packet(addr("198.19.0.1"), addr("198.18.0.2"), 1, echo_request(32, seq++));
            tunnel_receive(req.data(), static_cast<int>(req.size()));
            // An incomplete datagram for the reassembly timer and drain.
            auto frag = ip_packet(addr("198.19.0.1"), addr("198.18.0.3"), 1, std::vector<uint8_t>(16, 1), seq,
                                  ipv4_fragment_field::more_fragments);
            tunnel_receive(frag.data(), static_cast<int>(frag.size()));
            std::this_thread::yield();
        }
    });
    std::thread lookups([&] {
        while (!stop) {
            ipv4_is_broadcast(addr("198.18.0.255"), tun0);
            ipv4_is_local_network(addr("198.18.0.77"));
            socket_address_ipv4 a = make_socket_address_ipv4(addr("198.18.0.2"));
            find_interface_address(as_socket_address(&a));
            find_interface_network(as_socket_address(&a));
            if (ipv4_interface_address* r = ipv4_interface_first_address(tun0)) {
                volatile uint32_t x = r->address.address ^ r->destination.address ^ r->subnet_mask;
                (void)x;
            }
            ipv4_slow_timer();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) {
                auto p = ip_packet(0, addr("198.19.0.1"), 253, std::vector<uint8_t>(64, 2));
                mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
                if (!m) continue;
                auto* ip = reinterpret_cast<ipv4_header*>(m->data);
                ip->total_length = static_cast<uint16_t>(p.size());
                ip->fragment = 0;
                ipv4_output(m, nullptr, nullptr, 0, nullptr, nullptr);
            }
        });
    }
    installer.join();
    input.join();
    lookups.join();
    for (auto& s : senders) s.join();
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    fake_client()->take();
    int interface_addresses = 0;
    for (interface_address* ia = tun0->addresses; ia; ia = ia->next)
        if (socket_address_family(ia->address) == AF_INET_STACK) ++interface_addresses;
    EXPECT_EQ(interface_addresses, 1);
}

TEST_F(ConcurrencyTest, IdentificationsAreUniqueAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<uint16_t>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < 1000; ++i) ids[t].push_back(ipv4_next_id());
        });
    for (auto& t : threads) t.join();
    std::vector<uint16_t> all;
    for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(ConcurrencyTest, RateLimitFromSeveralThreads) {
    response_rate_limit record{"test", {0}, {0}};
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) allowed += response_rate_check(&record, 200);
        });
    for (auto& t : threads) t.join();
    // 400 checks within one window (they take far less than a second).
    EXPECT_LE(allowed.load(), 200);
    EXPECT_GE(allowed.load(), 199);
}

}  // namespace
