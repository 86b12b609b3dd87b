// Hub mode as the system builds it: tun0 is never marked up or running and
// has no hardware address, so Ethernet output refuses every packet with 50
// and every received frame is dropped and counted. Nothing is ever sent.
#include "stack/hub/hub_fixture.h"

namespace {

using namespace hubtest;

// Passing false starts the stack without the hub hook, so tun0 keeps the state described above.
// start_hub acts only on its first call in a program, through call_once, so every fixture in this
// test program must pass the same flag.
class AsBuilt : public HubTest {
protected:
    AsBuilt() : HubTest(false) {}
};

// Each destination family, including the unlisted 99, must produce STACK_ENETDOWN. Each call must
// also add exactly one to refused_down. The mbuf and cluster pools must return to the baseline,
// which shows that the refused packet is released rather than held.
TEST_F(AsBuilt, OutputRefusesEveryFamilyWith50AndFreesThePacket) {
    // This ties the refusal to Ethernet output rather than to some other output routine on the
    // interface.
    EXPECT_EQ(tun0->output, &ethernet_output);
    const bytes packet = ipv4test::ip_packet(addr(our_ip), addr("198.18.0.7"), 1, ipv4test::echo_request(300));
    for (int family : {AF_INET_STACK, AF_INET6_STACK, AF_UNSPEC_STACK, AF_HEADER_COMPLETE_STACK, AF_ARP_STACK, 99}) {
        SCOPED_TRACE(family);
        mbuf* m = mbuf_from_buffer(packet.data(), static_cast<int>(packet.size()), 0, nullptr);
        ASSERT_NE(m, nullptr);
        socket_address_ipv4 destination = make_socket_address_ipv4(addr("198.18.0.7"));
        // The IPv4-shaped address is reused for every case, with only its one-byte family
        // overwritten. A value like 99 therefore reaches output as an unknown family.
        destination.family = static_cast<uint8_t>(family);
        // The counter is read before each call, so the difference checks one refusal per packet
        // rather than a running total.
        uint32_t refused = etherstat.refused_down.load();
        EXPECT_EQ(tun0->output(tun0, m, as_socket_address(&destination), nullptr), STACK_ENETDOWN);
        EXPECT_EQ(etherstat.refused_down.load() - refused, 1u);
        EXPECT_EQ(mbstat.mbufs_in_use.load(), base_.pools.mbufs);
        EXPECT_EQ(mbstat.clusters_in_use.load(), base_.pools.clusters);
    }
    // IPv4 output reaches the same refusal.
    mbuf* m = mbuf_from_buffer(packet.data(), static_cast<int>(packet.size()), 0, nullptr);
    ASSERT_NE(m, nullptr);
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->total_length = static_cast<uint16_t>(packet.size());  // host order on output
    ip->fragment = 0;
    // The same STACK_ENETDOWN shows that an IPv4 datagram sent with no route or options given
    // still ends at tun0's refusing output.
    EXPECT_EQ(ipv4_output(m, nullptr, nullptr, 0, nullptr, nullptr), STACK_ENETDOWN);
    // The fake client recorded no frame, so neither path put anything on the wire.
    EXPECT_TRUE(sent().empty());
}

// The two well-formed frames are counted as interface_down but not as input errors. The two
// malformed ones are counted by their length error and as input errors. In no case is a frame
// dispatched to a queue, a reply sent, or a neighbour entry created.
TEST_F(AsBuilt, ReceivedFramesDrawNothingAndAreCounted) {
    const uint32_t us = addr(our_ip), peer = addr("198.18.0.7");
    const bytes request = ethernet_frame(broadcast_mac, peer_mac, ethernet_type::arp,
                                         arp_packet({.sender_hardware = peer_mac,
                                                     .sender_protocol = peer,
                                                     .target_hardware = zero_mac,
                                                     .target_protocol = us}));
    const bytes echo = ethernet_frame(our_mac, peer_mac, ethernet_type::ipv4,
                                      ipv4test::ip_packet(peer, us, 1, ipv4test::echo_request(56)));
    // 1501 payload bytes plus the 14-byte header make 1515 bytes, one more than MTU + 14 = 1514.
    bytes too_long = ethernet_frame(our_mac, peer_mac, ethernet_type::ipv4, bytes(1501, 0));
    struct Case {
        const char* name;
        bytes frame;
        // This pointer to member lets each case name which ethernet_statistics counter it expects
        // to rise by one.
        std::atomic<uint32_t> ethernet_statistics::*counter;
        bool input_error;
    } cases[] = {
        {"ARP request for our address", request, &ethernet_statistics::interface_down, false},
        {"IPv4 echo request", echo, &ethernet_statistics::interface_down, false},
        {"13 bytes", bytes(request.begin(), request.begin() + 13), &ethernet_statistics::too_short, true},
        {"longer than MTU + 14", too_long, &ethernet_statistics::too_long, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t counted = (etherstat.*c.counter).load();
        uint32_t errors = tun0->counters.input_errors.load();
        uint64_t to_ipv4 = protocol_queues[PROTOCOL_QUEUE_IPV4].dispatched.load();
        uint64_t to_arp = protocol_queues[PROTOCOL_QUEUE_ARP].dispatched.load();
        // The frame enters through tunnel_receive, as the session client would deliver it, not by
        // a direct call to ethernet_input.
        feed(c.frame);
        EXPECT_EQ((etherstat.*c.counter).load() - counted, 1u);
        EXPECT_EQ(tun0->counters.input_errors.load() - errors, c.input_error ? 1u : 0u);
        EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_IPV4].dispatched.load(), to_ipv4);
        EXPECT_EQ(protocol_queues[PROTOCOL_QUEUE_ARP].dispatched.load(), to_arp);
        EXPECT_TRUE(sent().empty());
        // Even the ARP request for our own address leaves no neighbour entry behind.
        EXPECT_EQ(arp_entry_count(), 0);
    }
}

// ARP's queue (18) and its timer run even though nothing reaches them:
// the first run 1 s after start, then one every 300 s.
TEST_F(AsBuilt, ArpQueueAndTimerRun) {
    EXPECT_NE(protocol_queues[PROTOCOL_QUEUE_ARP].queue.load(), nullptr);
    EXPECT_NE(protocol_queues[PROTOCOL_QUEUE_ARP].thread, nullptr);
    advance_seconds(1);
    EXPECT_GE(arpstat.timer_runs.load(), 1u);
    // The count window starts just after a timer run, so the next 300 seconds hold exactly one
    // run.
    align_after_arp_timer();
    const uint32_t runs = arpstat.timer_runs.load();
    // After timer_period_seconds - 1, which is 299 of 300, the count must not have moved.
    advance_seconds(arp_limit::timer_period_seconds - 1);
    EXPECT_EQ(arpstat.timer_runs.load(), runs);
    // The 300th second brings exactly one more run.
    advance_seconds(1);
    EXPECT_EQ(arpstat.timer_runs.load(), runs + 1);
}

}  // namespace
