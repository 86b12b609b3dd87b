// The session address is reinstalled (a reconnect with a new address, and
// back) while input, output and source selection run on other threads:
// nothing crashes, every lookup finds a whole record, and the buffers are
// back at their baseline. An address re-added with other flags while a
// bind holds its record. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/kern/held_window.h"
#include "tests/stack/udp/datagram_calls.h"

namespace {

using namespace ipv6test;

class ConcurrencyTest : public Ipv6Test {};

TEST_F(ConcurrencyTest, AddressReinstalledWhileInputOutputAndSelectionRun) {
    const char* addresses[2] = {stack_address, "2001:db8:1::99"};
    std::atomic<bool> stop{false};
    std::atomic<int> selections{0}, bad{0};
    auto run_until_stopped = [&](auto body) {
        return std::thread([&stop, body]() mutable {
            while (!stop.load(std::memory_order_relaxed)) body();
        });
    };
    std::vector<std::thread> workers;
    std::vector<uint8_t> ping = echo_request(a6(peer_address), a6(stack_address), 64);
    workers.push_back(run_until_stopped([&] { receive(ping); }));
    workers.push_back(run_until_stopped([&] {
        ipv6_address source{};
        if (ipv6_select_source_address(sin6(peer_address), nullptr, nullptr, nullptr, &source) == 0) {
            if (!(source == a6(addresses[0])) && !(source == a6(addresses[1]))) bad.fetch_add(1);
            selections.fetch_add(1);
        }
    }));
    workers.push_back(run_until_stopped([&] {
        std::vector<uint8_t> p = ipv6_packet(a6(stack_address), a6(peer_address), 59, std::vector<uint8_t>(1800, 1));
        if (mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr))
            ipv6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
        ipv6_is_local_network(a6("2001:db8:1::5"));
        ipv6_interface_address_by_scope(tun0, a6(peer_address));
    }));
    workers.push_back(run_until_stopped([&] { fake_client()->take(); }));
    for (int k = 0; k < 400; ++k) ASSERT_EQ(install6(addresses[k % 2], 0), 0);
    // Selection keeps finding the one address of the moment.
    int seen = selections.load();
    for (int k = 0; k < 2000 && selections.load() < seen + 50; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    for (auto& t : workers) t.join();
    fake_client()->take();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(selections.load(), 0);
    ASSERT_EQ(install6(stack_address, 0), 0);
    int count = 0;
    ipv6_for_each_address([&](ipv6_interface_address*) { return ++count, true; });
    EXPECT_EQ(count, 1);
}

// The session address added again with the flags given (prefix 64, as
// the session's).
int add_with_flags(const char* text, uint32_t flags) {
    interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    socket_address_ipv6 a = sin6(text);
    std::memcpy(request.address, &a, sizeof a);
    request.prefix_length = 64;
    request.flags = flags;
    return ipv6_address_request(SIOCAIFADDR_IN6_REQUEST, &request, tun0);
}

// Re-adds of the session address with other flags rewrite its record while
// binds, echo replies and sends with packet info check those flags; the
// first bind to find the record is held there while the re-adds begin.
// Every bind and every selection succeeds (none of the flags used makes
// the address unusable); under ThreadSanitizer, readers copy the flags
// under the interface-address lock.
TEST_F(ConcurrencyTest, FlagsChangeWhileABindHoldsTheRecord) {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, binds{0};
    bool held = false;
    {
        kern_test::held_window window(test_hook_point::ipv6_bind_address_flags);
        std::vector<std::thread> traffic;
        traffic.emplace_back([&] {
            while (!stop) {
                dgram::stack_fd s(dgram::open(23));
                if (dgram::bind(s.get(), stack_address, 0) != 0) refused.fetch_add(1);
                binds.fetch_add(1);
            }
        });
        std::vector<uint8_t> ping = echo_request(a6(peer_address), a6(stack_address), 64);
        traffic.emplace_back([&] {
            while (!stop) {
                receive(ping);
                ipv6_packet_options options;
                options.has_packet_info = true;
                options.packet_info.address = a6(stack_address);
                ipv6_address source{};
                if (ipv6_select_source_address(sin6(peer_address), &options, nullptr, nullptr, &source) != 0 ||
                    !(source == a6(stack_address)))
                    refused.fetch_add(1);
            }
        });
        traffic.emplace_back([&] {
            while (!stop) fake_client()->take();
        });
        held = window.wait_held();
        window.release();
        for (int k = 0; k < 400; ++k)
            EXPECT_EQ(add_with_flags(stack_address, k % 2 ? uint32_t{IN6_IFF_TEMPORARY} : 0u), 0);
        for (int k = 0; k < 2000 && binds.load() < 20; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        for (auto& t : traffic) t.join();
    }
    fake_client()->take();
    EXPECT_TRUE(held);
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(add_with_flags(stack_address, 0), 0);
}

// The get requests that read an address record's flags (the flags
// request, and the address-request query) while the tunnel glue installs
// the session address again with other flags: the first request to find
// the record is held there while the re-adds begin. Every reply carries
// one of the two flag values and the session address; under
// ThreadSanitizer, the requests read the record under the lock the re-add
// writes it under. Made through a socket (fd >= 0) the requests run under
// giant_lock; with fd -1 they are made as the stack's own code makes them,
// without it.
int request(int fd, unsigned long command, void* data) {
    if (fd < 0) return ipv6_control(command, data, tun0);
    int error = 0;
    stack_ioctl(fd, command, data, &error);
    return error;
}

void get_requests_while_the_session_address_is_reinstalled(int socket_fd) {
    struct get_case {
        const char* name;
        // The request's result; the flags and the address it gave.
        int (*run)(int fd, uint32_t* flags, ipv6_address* address);
    };
    const get_case cases[] = {
        {"flags",
         [](int fd, uint32_t* flags, ipv6_address*) {
             ipv6_interface_request r{};
             std::memcpy(r.name, "tun0", 5);
             r.u.address = sin6(stack_address);
             int e = request(fd, SIOCGIFAFLAG_IN6, &r);
             *flags = r.u.flags;
             return e;
         }},
        {"address-request query",
         [](int fd, uint32_t* flags, ipv6_address* address) {
             interface_address_request q{};
             std::memcpy(q.name, "tun0", 5);
             int error = request(fd, SIOCGIFADDR_IN6_REQUEST, &q);
             socket_address_ipv6 a;
             std::memcpy(&a, q.address, sizeof a);
             *address = a.address;
             *flags = q.flags;
             return error;
         }},
    };
    for (const get_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(add_with_flags(stack_address, IN6_IFF_TEMPORARY), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0}, replies{0};
        bool held = false;
        {
            kern_test::held_window window(test_hook_point::ipv6_get_address_record);
            std::thread requests([&] {
                while (!stop) {
                    uint32_t flags = 0;
                    ipv6_address address = a6(stack_address);
                    if (c.run(socket_fd, &flags, &address) != 0 || (flags != 0 && flags != IN6_IFF_TEMPORARY) ||
                        !(address == a6(stack_address)))
                        wrong.fetch_add(1);
                    replies.fetch_add(1);
                }
            });
            held = window.wait_held();
            window.release();
            for (int k = 0; k < 200; ++k)
                EXPECT_EQ(add_with_flags(stack_address, k % 2 ? uint32_t{IN6_IFF_TEMPORARY} : 0u), 0);
            for (int k = 0; k < 2000 && replies.load() < 20; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop = true;
            requests.join();
        }
        EXPECT_TRUE(held);
        EXPECT_EQ(wrong.load(), 0);
        ASSERT_EQ(add_with_flags(stack_address, 0), 0);
    }
}

// Two things order these requests against the re-add: the requests copy
// the record under the interface-address lock the re-add writes it under,
// and the re-add takes giant_lock, under which a socket's requests run.
// Through a socket either one alone is enough: this test fails only when
// both are gone.
TEST_F(ConcurrencyTest, GetRequestsWhileTheSessionAddressIsReinstalled) {
    dgram::stack_fd s(dgram::open(23));
    get_requests_while_the_session_address_is_reinstalled(s.get());
}

// Without giant_lock only the copy under the interface-address lock orders
// the requests against the re-add: this test fails (under ThreadSanitizer)
// when the requests read the record after letting that lock go. The re-add's
// giant_lock has no test of its own: every reader of a record's fields
// copies them under the interface-address lock, so nothing reads the
// record unordered without it; it keeps the re-install one address request
// at a time with the requests of sockets.
TEST_F(ConcurrencyTest, GetRequestsWithoutGiantLockWhileTheSessionAddressIsReinstalled) {
    get_requests_while_the_session_address_is_reinstalled(-1);
}

// Source selection embeds zones (the scope-zone lock) while it walks the
// addresses under the interface-address lock; a zone request checks the
// zones it is given against the interfaces meanwhile. Both run together
// on two threads; ThreadSanitizer's deadlock detector reports the two
// locks taken in both orders.
TEST_F(ConcurrencyTest, ZoneRequestsWhileSourceSelectionEmbedsZones) {
    std::atomic<bool> stop{false};
    std::atomic<int> selections{0}, refused{0};
    std::thread selector([&] {
        while (!stop) {
            ipv6_address source{};
            socket_address_ipv6 link_local = sin6("fe80::99");
            link_local.scope_id = tun0->index;
            if (ipv6_select_source_address(link_local, nullptr, nullptr, nullptr, &source) == 0 &&
                source == a6(stack_address))
                selections.fetch_add(1);
            else
                refused.fetch_add(1);
        }
    });
    ipv6_interface_request current{};
    std::memcpy(current.name, "tun0", 5);
    ASSERT_EQ(ipv6_control(SIOCGSCOPE6, &current, tun0), 0);
    for (int k = 0; k < 200; ++k) {
        ipv6_interface_request r = current;
        r.u.zones[IPV6_SCOPE_LINK_LOCAL] = 77;  // no such interface
        EXPECT_EQ(ipv6_control(SIOCSSCOPE6, &r, tun0), STACK_EINVAL);
        r = current;
        EXPECT_EQ(ipv6_control(SIOCSSCOPE6, &r, tun0), 0);
    }
    for (int k = 0; k < 2000 && selections.load() < 20; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    selector.join();
    EXPECT_GT(selections.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    ipv6_interface_request after{};
    std::memcpy(after.name, "tun0", 5);
    ASSERT_EQ(ipv6_control(SIOCGSCOPE6, &after, tun0), 0);
    EXPECT_EQ(std::memcmp(after.u.zones, current.u.zones, sizeof after.u.zones), 0);
}

}  // namespace
