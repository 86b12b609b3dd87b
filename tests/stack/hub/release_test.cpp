// Hub mode's part of stop and unload, in a process of its own: the stop
// ends ARP's timer and queue thread, and the release returns every ARP
// record (entries, the held packet, the link record) with the rest.
#include "stack/hub/hub_fixture.h"

#include "lib/stack/kern/load_lifetime.h"

namespace {

using namespace hubtest;

TEST(HubRelease, StopEndsArpAndReleaseReturnsItsRecords) {
    start_hub(true);
    bytes p = ipv4test::ip_packet(addr(our_ip), addr("198.18.0.7"), 17, bytes(20, 1));
    socket_address_ipv4 to = make_socket_address_ipv4(addr("198.18.0.7"));
    EXPECT_EQ(tun0->output(tun0, mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr),
                           as_socket_address(&to), nullptr),
              0);
    EXPECT_EQ(arp_entry_count(), 1);
    ASSERT_NE(protocol_queues[PROTOCOL_QUEUE_ARP].queue.load(), nullptr);

    stack_stop(1);
    EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_ARP].queue.load(), nullptr);
    EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_ARP].thread, nullptr);
    const uint32_t runs = arpstat.timer_runs.load();
    advance_seconds(2 * arp_limit::timer_period_seconds);
    EXPECT_EQ(arpstat.timer_runs.load(), runs) << "the ARP timer is stopped";

    stack_release(1);
    EXPECT_EQ(tracked_block_count(), 0u);
}

}  // namespace
