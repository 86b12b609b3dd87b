// Address reinstallation while input, output and the timers look
// addresses up, address changes while a sender holds the record, and
// concurrent senders: meant for ThreadSanitizer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/route/route.h"
#include "stack/ipv4/stack_fixture.h"
#include "tests/stack/kern/held_window.h"

namespace {

using namespace ipv4test;

class ConcurrencyTest : public StackTest {};

// A packet of protocol 253 to the peer with source 0: output fills it in.
void send_from_no_source() {
    auto p = ip_packet(0, addr("198.19.0.1"), 253, std::vector<uint8_t>(64, 2));
    mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
    if (!m) return;
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->total_length = static_cast<uint16_t>(p.size());
    ip->fragment = 0;
    ipv4_output(m, nullptr, nullptr, 0, nullptr, nullptr);
}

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
            while (!stop) send_from_no_source();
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

int set_address(const char* dotted) {
    struct {
        char name[16];
        socket_address_ipv4 address;
    } request{};
    std::memcpy(request.name, "tun0", 5);
    request.address = make_socket_address_ipv4(addr(dotted));
    return ipv4_control(0x8020690C, &request, tun0);
}

int add_with_mask(const char* dotted, const char* mask) {
    ipv4_alias_request request{};
    std::memcpy(request.name, "tun0", 5);
    request.address = make_socket_address_ipv4(addr(dotted));
    request.mask = make_socket_address_ipv4(addr(mask));
    return ipv4_control(SIOCAIFADDR_STACK, &request, tun0);
}

// Set-address and adds with another mask rewrite tun0's record (address,
// masks, broadcast) while senders, echo replies and lookups use it. The
// first sender to take its source from the record is held there while the
// changes begin. Every packet leaves from one of the two addresses; under
// ThreadSanitizer, readers copy what they take from the record under the
// interface-address lock.
TEST_F(ConcurrencyTest, AddressRecordChangesWhileASenderHoldsIt) {
    const char* addresses[2] = {"198.18.0.2", "198.18.0.3"};
    const char* masks[2] = {"255.255.255.0", "255.255.0.0"};
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint8_t>> frames;
    bool held = false;
    {
        kern_test::held_window window(test_hook_point::ipv4_output_source);
        std::vector<std::thread> traffic;
        for (int t = 0; t < 2; ++t)
            traffic.emplace_back([&] {
                while (!stop) send_from_no_source();
            });
        traffic.emplace_back([&] {
            for (uint16_t seq = 0; !stop; ++seq) {
                auto req = ip_packet(addr("198.19.0.1"), addr(addresses[seq % 2]), 1, echo_request(32, seq));
                tunnel_receive(req.data(), static_cast<int>(req.size()));
                ipv4_is_broadcast(addr("198.18.255.255"), tun0);
                ipv4_is_local_network(addr("198.18.7.7"));
                std::this_thread::yield();
            }
        });
        traffic.emplace_back([&] {
            while (!stop) {
                auto taken = fake_client()->take();
                frames.insert(frames.end(), taken.begin(), taken.end());
                std::this_thread::yield();
            }
        });
        held = window.wait_held();
        window.release();
        for (int k = 0; k < 200; ++k) {
            EXPECT_EQ(set_address(addresses[k % 2]), 0);
            EXPECT_EQ(add_with_mask(addresses[k % 2], masks[k % 2]), 0);
        }
        stop = true;
        for (auto& t : traffic) t.join();
    }
    EXPECT_TRUE(held);
    ASSERT_EQ(set_address("198.18.0.2"), 0);
    ASSERT_EQ(add_with_mask("198.18.0.2", "255.255.255.0"), 0);
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    for (auto& f : fake_client()->take()) frames.push_back(f);
    EXPECT_FALSE(frames.empty());
    for (const auto& f : frames) {
        uint32_t source;
        std::memcpy(&source, f.data() + 12, 4);
        EXPECT_TRUE(source == addr(addresses[0]) || source == addr(addresses[1]));
    }
}

// A host route is added to the session address while a set-address moves
// that address: the route's add hook, held before it compares the
// destination with the route's interface address, takes the address as a
// whole, old or new (under ThreadSanitizer: under the interface-address
// lock, as set-address writes it).
TEST_F(ConcurrencyTest, HostRouteAddedWhileASetAddressMovesItsAddress) {
    ASSERT_EQ(route_count(AF_INET_STACK), 0);
    socket_address_ipv4 destination = make_socket_address_ipv4(addr("198.18.0.2"));
    rtentry* rt = nullptr;
    int added = -1;
    bool held = false;
    {
        kern_test::held_window window(test_hook_point::ipv4_route_local_check);
        std::thread adder([&] {
            added = route_request(RTM_ADD_STACK, as_socket_address(&destination), as_socket_address(&destination),
                                  nullptr, route_flag::host, &rt);
        });
        held = window.wait_held();
        window.release();
        EXPECT_EQ(set_address("198.18.0.3"), 0);
        adder.join();
    }
    EXPECT_TRUE(held);
    ASSERT_EQ(added, 0);
    ASSERT_NE(rt, nullptr);
    route_release(rt);
    EXPECT_EQ(
        route_request(RTM_DELETE_STACK, as_socket_address(&destination), nullptr, nullptr, route_flag::host, nullptr),
        0);
    ASSERT_EQ(set_address("198.18.0.2"), 0);
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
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
