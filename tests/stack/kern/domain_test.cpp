// Protocol domains and tables, protocol lookup, the input queues (tail drop
// at the limit, FIFO delivery on the queue's own thread) and the protocol
// timers on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kern_fixture.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/net/packet_queue.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"

namespace {

using namespace Kstn::System::Net;
using namespace std::chrono_literals;

std::atomic<int> ipv4_slow{0}, tcp_slow{0}, ipv6_slow{0}, fast_runs{0};
std::vector<std::string> init_order;

// Start the stack's domains once for the whole run, on the virtual clock,
// with counting stand-ins in the timer and init slots.
void domains_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        kern_test::kernel_up();
        // On the virtual clock, timers fire only when timer_service_advance moves time, so the
        // counts are exact.
        stack_clock_use_virtual();
        ipv4_protocols[0].slow_timer = [] { ipv4_slow += 1; };
        ipv4_protocols[2].slow_timer = [] { tcp_slow += 1; };
        ipv6_protocols[0].slow_timer = [] { ipv6_slow += 1; };
        ipv4_protocols[1].fast_timer = [] { fast_runs += 1; };
        ipv4_protocols[0].init = [] { init_order.push_back("ipv4"); };
        ipv4_protocols[1].init = [] { init_order.push_back("udp"); };
        ipv4_protocols[2].init = [] { init_order.push_back("tcp"); };
        ipv6_protocols[0].init = [] { init_order.push_back("ipv6"); };
        domain_init();
    });
}

class DomainTest : public ::testing::Test {
protected:
    void SetUp() override { domains_up(); }
};

TEST_F(DomainTest, ListAndStartUpOrder) {
    ASSERT_NE(domain_list, nullptr);
    // Expected chain: internet6 at the head, internet second, nothing after.
    EXPECT_STREQ(domain_list->name, "internet6");
    EXPECT_EQ(domain_list->family, 23);
    ASSERT_NE(domain_list->next, nullptr);
    EXPECT_STREQ(domain_list->next->name, "internet");
    EXPECT_EQ(domain_list->next->next, nullptr);
    EXPECT_EQ(domain_startup_state, 2);
    EXPECT_EQ(init_order, (std::vector<std::string>{"ipv4", "udp", "tcp", "ipv6"}));
    EXPECT_GE(max_link_header, 16);
    EXPECT_EQ(internet_domain.route_key_offset_bits, 32);
    EXPECT_EQ(internet6_domain.max_route_key_length, 28);
}

TEST_F(DomainTest, ProtocolLookup) {
    struct row {
        int family, type, protocol;
        protocol_switch* expect;
    };
    // Family 2 is the internet domain and 23 internet6; family 17 has no domain, so lookup yields
    // null.
    const row rows[] = {
        {2, SOCKET_RAW, 50, nullptr},  // no wildcard raw entry
        {2, SOCKET_RAW, 1, &ipv4_protocols[4]},
        {2, SOCKET_STREAM, 6, &ipv4_protocols[2]},
        {2, SOCKET_DATAGRAM, 17, &ipv4_protocols[1]},
        {2, SOCKET_DATAGRAM, 6, nullptr},
        {23, SOCKET_STREAM, 6, &ipv6_protocols[2]},
        {23, SOCKET_RAW, 58, &ipv6_protocols[4]},
        {23, SOCKET_RAW, 44, &ipv6_protocols[5]},
        {17, SOCKET_STREAM, 6, nullptr},  // no such domain
    };
    for (const row& r : rows) {
        EXPECT_EQ(protocol_find(r.family, r.protocol, r.type), r.expect)
            << r.family << "/" << r.type << "/" << r.protocol;
    }
    // Lookup by type alone can land on another entry than a protocol match: IPv6 raw gives entry 3
    // here, while raw protocol 58 gives entry 4.
    EXPECT_EQ(protocol_find_by_type(2, SOCKET_STREAM), &ipv4_protocols[2]);
    EXPECT_EQ(protocol_find_by_type(23, SOCKET_RAW), &ipv6_protocols[3]);
    EXPECT_EQ(ipv4_protocols[2].flags, 0x2c);
    EXPECT_EQ(ipv6_protocols[2].flags, 0x0c) << "no implied open/close for IPv6 TCP";
    EXPECT_EQ(ipv4_protocols[4].flags, 0x43);
}

TEST_F(DomainTest, DefaultRequestsRefuseWithEopnotsupp) {
    // UDP fills its own slots; the ones it leaves empty refuse.
    user_request_table* udp = ipv4_protocols[1].requests;
    ASSERT_NE(udp->listen, nullptr);
    // 45 is the refusal code that the test name calls EOPNOTSUPP.
    EXPECT_EQ(udp->listen(nullptr, nullptr), 45);
    EXPECT_EQ(udp->accept(nullptr, nullptr), 45);
    EXPECT_EQ(udp->rcvoob(nullptr, nullptr, 0), 45);
    EXPECT_EQ(unsupported_user_requests.attach(nullptr, 0, nullptr), 45);
    EXPECT_EQ(unsupported_user_requests.poll(nullptr, 0, nullptr, nullptr), 45);
    ASSERT_NE(unsupported_user_requests.label, nullptr);
    // label returns nothing to check; the call only has to return.
    unsupported_user_requests.label(nullptr);
}

TEST_F(DomainTest, ProtocolTimersRunOnTheirIntervals) {
    // domain_init armed both 1 tick out; then every 500 (slow) and 200 (fast).
    int slow0 = ipv4_slow, fast0 = fast_runs;
    // 1000 ticks is a whole multiple of both periods, so whatever phase earlier tests left, it
    // holds 1000/500 = 2 slow runs and 1000/200 = 5 fast runs.
    timer_service_advance(1000);
    EXPECT_EQ(ipv4_slow - slow0, 2);
    EXPECT_EQ(tcp_slow, ipv4_slow.load());
    EXPECT_EQ(ipv6_slow, ipv4_slow.load());
    EXPECT_EQ(fast_runs - fast0, 5);
}

// ---- input queues --------------------------------------------------------

struct delivery {
    // Collects sequence numbers and the delivering thread; guarded by m because the queue thread
    // writes and the test reads.
    std::mutex m;
    std::vector<uint32_t> seen;
    std::thread::id thread;
    // hold/holding form a handshake: the test sets hold, and the handler reports holding and then
    // spins until hold is cleared.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
};
delivery deliveries;

// Runs on the queue's thread, reads the packet's first 4 bytes as its sequence number and frees
// the chain itself.
void record_handler(mbuf* m) {
    deliveries.holding = true;
    while (deliveries.hold.load()) std::this_thread::sleep_for(1ms);
    deliveries.holding = false;
    uint32_t seq = 0;
    EXPECT_EQ(mbuf_copy_data(m, 0, 4, &seq), 0);
    {
        std::lock_guard<std::mutex> g(deliveries.m);
        deliveries.seen.push_back(seq);
        deliveries.thread = std::this_thread::get_id();
    }
    mbuf_free_chain(m);
}

// The 4 bytes are the sequence number in host order, which record_handler reads back the same way.
mbuf* packet(uint32_t seq) { return mbuf_from_buffer(&seq, 4, 0, nullptr); }

template <class Pred>
bool wait_for(Pred pred) {
    // Polls up to 10000 times at 1 ms, about ten seconds, before giving up.
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(DomainTest, InputQueueDropsAtTheLimitAndDeliversInOrderOnItsThread) {
    // Compared at the end to show every mbuf dispatched here went back to the pool.
    kern_test::pool_snapshot base = kern_test::pool_snapshot::take();
    {
        std::lock_guard<std::mutex> g(deliveries.m);
        deliveries.seen.clear();
    }
    // Registered for this case only; unregistered (thread joined) even when
    // an assertion ends the case early.
    struct registration {
        packet_queue q{};
        // Registration lives in a struct so that its destructor unregisters and frees the queue
        // even when an ASSERT returns early.
        registration() {
            EXPECT_TRUE(packet_queue_init(&q, 1024));
            EXPECT_EQ(protocol_queue_register(PROTOCOL_QUEUE_IPV4, record_handler, &q), 0);
        }
        ~registration() {
            deliveries.hold = false;
            protocol_queue_unregister_for_tests(PROTOCOL_QUEUE_IPV4);
            packet_queue_flush(&q);
            condition_destroy(&q.condition);
            stack_mutex_destroy(&q.mutex);
        }
    };
    registration reg;
    packet_queue& q = reg.q;
    // 22 is returned for a slot already taken and for slot numbers 32 and -1.
    EXPECT_EQ(protocol_queue_register(PROTOCOL_QUEUE_IPV4, record_handler, &q), 22) << "already registered";
    EXPECT_EQ(protocol_queue_register(32, record_handler, &q), 22);
    EXPECT_EQ(protocol_queue_register(-1, record_handler, &q), 22);

    // Hold the queue thread on the first packet, then fill the queue.
    deliveries.hold = true;
    // Packet 0 is taken off the queue and held in the handler, so the queue is empty again before
    // the fill.
    protocol_queue_dispatch(PROTOCOL_QUEUE_IPV4, packet(0));
    ASSERT_TRUE(wait_for([] { return deliveries.holding.load(); }));
    // Packets 1 to 1024 fill the queue exactly to its limit of 1024, so no drop yet.
    for (uint32_t i = 1; i <= 1024; ++i) protocol_queue_dispatch(PROTOCOL_QUEUE_IPV4, packet(i));
    EXPECT_EQ(q.drops, 0u);
    protocol_queue_dispatch(PROTOCOL_QUEUE_IPV4, packet(1025));  // the 1025th queued: dropped
    EXPECT_EQ(q.drops, 1u);
    EXPECT_EQ(q.length, 1024);

    // Counts dispatches that find no registered queue for the slot.
    uint32_t unregistered = dispatch_statistics.dropped_unregistered.load();
    protocol_queue_dispatch(PROTOCOL_QUEUE_ARP, packet(9999));  // no ARP queue in PPP mode
    protocol_queue_dispatch(40, packet(9999));                  // out of range
    EXPECT_EQ(dispatch_statistics.dropped_unregistered.load(), unregistered + 2);

    deliveries.hold = false;
    // 1025 delivered: packet 0 plus 1..1024; packet 1025 was dropped.
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(deliveries.m);
        return deliveries.seen.size() == 1025;
    }));
    {
        std::lock_guard<std::mutex> g(deliveries.m);
        for (uint32_t i = 0; i < 1025; ++i) ASSERT_EQ(deliveries.seen[i], i) << "FIFO";
        EXPECT_NE(deliveries.thread, std::this_thread::get_id());
    }

    // A packet queued while the thread finishes the previous one is handled
    // without waiting for another.
    for (uint32_t i = 2000; i < 2050; ++i) {
        protocol_queue_dispatch(PROTOCOL_QUEUE_IPV4, packet(i));
        ASSERT_TRUE(wait_for([i] {
            std::lock_guard<std::mutex> g(deliveries.m);
            return deliveries.seen.back() == i;
        }));
    }
    // Every packet was handled, so nothing remains queued.
    EXPECT_EQ(q.length, 0);
    EXPECT_EQ(kern_test::pool_snapshot::take(), base);
}

TEST(PacketQueue, EnqueueDequeueAndLimit) {
    kern_test::kernel_up();
    packet_queue q{};
    ASSERT_TRUE(packet_queue_init(&q, 2));
    // With limit 2 the first two enqueues return 1; the third returns 0, is counted in drops and
    // is not queued.
    EXPECT_EQ(interface_enqueue(&q, packet(1)), 1);
    EXPECT_EQ(interface_enqueue(&q, packet(2)), 1);
    EXPECT_EQ(interface_enqueue(&q, packet(3)), 0);
    EXPECT_EQ(q.drops, 1u);
    mbuf* m = packet_queue_dequeue(&q);
    uint32_t v = 0;
    mbuf_copy_data(m, 0, 4, &v);
    EXPECT_EQ(v, 1u);
    // The dequeued packet comes back unlinked from the rest of the queue.
    EXPECT_EQ(m->next_packet, nullptr);
    mbuf_free_chain(m);
    // Flush empties the queue, leaving length 0 and both ends null.
    packet_queue_flush(&q);
    EXPECT_EQ(q.length, 0);
    EXPECT_EQ(q.first, nullptr);
    EXPECT_EQ(q.last, nullptr);
    // The queue's condition and mutex are destroyed by the test, since the queue has no teardown
    // of its own here.
    condition_destroy(&q.condition);
    stack_mutex_destroy(&q.mutex);
}

}  // namespace
