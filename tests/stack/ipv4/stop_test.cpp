// Stack shut-down: the stack's own threads and timers end and are joined;
// what arrives afterwards is dropped and counted, nothing leaks.
#include <gtest/gtest.h>

#include "lib/stack/net/protocol_queue.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;

TEST(StackStop, JoinsTheInputThreadAndDropsLaterPackets) {
    stack_up();
    ASSERT_TRUE(stack_running());
    ASSERT_NE(protocol_queues[PROTOCOL_QUEUE_IPV4].queue.load(), nullptr);
    stack_stop(0);
    EXPECT_FALSE(stack_running());
    EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_IPV4].queue.load(), nullptr);
    EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_IPV4].thread, nullptr);
    auto before = kern_test::pool_snapshot::take();
    uint32_t dropped = dispatch_statistics.dropped_unregistered.load();
    auto req = ip_packet(addr("198.19.0.1"), addr("198.18.0.2"), 1, echo_request(56));
    tunnel_receive(req.data(), static_cast<int>(req.size()));
    EXPECT_EQ(dispatch_statistics.dropped_unregistered.load() - dropped, 1u);
    EXPECT_EQ(kern_test::pool_snapshot::take(), before);
    stack_stop(0);  // a second stop does nothing
    // Output still works for threads that were mid-send: tun0 and its
    // addresses are never destroyed.
    EXPECT_NE(ipv4_interface_first_address(tun0), nullptr);
}

}  // namespace
