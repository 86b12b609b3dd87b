// Ethernet framing with the test-only hub hook on: demultiplexing by type,
// the length rules of input (FCS and VLAN allowances), and output by
// destination family, simplex and IPv6 included.
#include "stack/hub/hub_fixture.h"

namespace {

using namespace hubtest;

// Passing true enables the hub hook, so tun0 is up and running with our_mac and the cloning route.
// All fixtures in this program must agree on the flag, because start_hub runs once.
class Framing : public HubTest {
protected:
    Framing() : HubTest(true) {}
};

// The sender sits outside our network, so that what IPv4 answers finds
// no neighbour entry and leaves no state behind.
const uint32_t far_sender = addr("198.19.0.1");

// For each case, exactly the expected queue's dispatch count rises by one, or none rises when
// queue is -1. A dropped frame raises its ethernet counter and unknown_protocol. multicasts_in
// rises only for group destinations, meaning broadcast or the 33:33 prefix.
TEST_F(Framing, DemuxByType) {
    const bytes ipv4 = ipv4test::ip_packet(far_sender, addr(our_ip), 1, ipv4test::echo_request(8));
    // Dispatch goes by the Ethernet type alone. This ARP body has a non-default hardware type, yet
    // it still reaches the ARP queue and is also carried by the reverse ARP case.
    const bytes arp = arp_packet({.hardware_type = 6, .sender_hardware = peer_mac, .target_hardware = zero_mac});
    // Only dispatch is checked for IPv6, so the body is filler.
    const bytes ipv6(48, 0x60);
    struct Case {
        const char* name;
        bytes frame;
        int queue;  // -1: dropped
        std::atomic<uint32_t> ethernet_statistics::*dropped;
        // This is true exactly where the destination address is a group address, and multicasts_in
        // is expected to rise by one.
        bool group;
    } cases[] = {
        {"IPv4", ethernet_frame(our_mac, peer_mac, ethernet_type::ipv4, ipv4), PROTOCOL_QUEUE_IPV4, nullptr, false},
        {"IPv4 broadcast", ethernet_frame(broadcast_mac, peer_mac, ethernet_type::ipv4, ipv4), PROTOCOL_QUEUE_IPV4,
         nullptr, true},
        {"ARP", ethernet_frame(broadcast_mac, peer_mac, ethernet_type::arp, arp), PROTOCOL_QUEUE_ARP, nullptr, true},
        {"IPv6", ethernet_frame({0x33, 0x33, 0, 0, 0, 1}, peer_mac, ethernet_type::ipv6, ipv6), PROTOCOL_QUEUE_IPV6,
         nullptr, true},
        {"unknown type", ethernet_frame(our_mac, peer_mac, 0x88b5, ipv4), -1, &ethernet_statistics::unknown_type,
         false},
        {"VLAN tag", ethernet_frame(our_mac, peer_mac, ethernet_type::vlan, ipv4), -1,
         &ethernet_statistics::vlan_dropped, false},
        {"reverse ARP", ethernet_frame(broadcast_mac, peer_mac, ethernet_type::reverse_arp, arp), -1,
         &ethernet_statistics::unknown_type, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t dispatched[3];
        const int queues[3] = {PROTOCOL_QUEUE_IPV4, PROTOCOL_QUEUE_ARP, PROTOCOL_QUEUE_IPV6};
        for (int i = 0; i < 3; ++i) dispatched[i] = protocol_queues[queues[i]].dispatched.load();
        // With no drop counter the snapshot is 0, and it is compared only when c.dropped is set.
        uint32_t dropped = c.dropped ? (etherstat.*c.dropped).load() : 0;
        uint32_t unknown = tun0->counters.unknown_protocol.load();
        uint32_t multicasts = tun0->counters.multicasts_in.load();
        feed(c.frame);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(protocol_queues[queues[i]].dispatched.load() - dispatched[i], queues[i] == c.queue ? 1u : 0u)
                << "queue " << queues[i];
        if (c.dropped) {
            EXPECT_EQ((etherstat.*c.dropped).load() - dropped, 1u);
            EXPECT_EQ(tun0->counters.unknown_protocol.load() - unknown, 1u);
        }
        EXPECT_EQ(tun0->counters.multicasts_in.load() - multicasts, c.group ? 1u : 0u);
        // Each dispatched packet must be fully handled before the next case takes its snapshots. A
        // queue that never idles fails the case.
        EXPECT_TRUE(settle_queues());
    }
}

// Frame sizes against MTU + 14, with the allowances for a VLAN tag and a
// trailing FCS; the FCS is cut before anything else sees the frame.
TEST_F(Framing, InputLengthRules) {
    // length is the whole frame as fed, and fcs sets M_HASFCS. bytes_in is what the interface
    // counts once it takes the frame. For example, 1518 bytes with FCS has 4 cut and counts 1514,
    // while 1519 with FCS becomes 1515 and is refused as too long.
    struct Case {
        const char* name;
        int length;
        uint16_t type;
        bool fcs;
        std::atomic<uint32_t> ethernet_statistics::*counter;
        int bytes_in;  // counted when taken
    } cases[] = {
        {"13 bytes", 13, ethernet_type::ipv4, false, &ethernet_statistics::too_short, 0},
        {"header only", 14, 0x88b5, false, &ethernet_statistics::unknown_type, 14},
        {"MTU + 14", 1514, 0x88b5, false, &ethernet_statistics::unknown_type, 1514},
        {"MTU + 15", 1515, 0x88b5, false, &ethernet_statistics::too_long, 0},
        {"MTU + 18 with FCS", 1518, 0x88b5, true, &ethernet_statistics::unknown_type, 1514},
        {"MTU + 19 with FCS", 1519, 0x88b5, true, &ethernet_statistics::too_long, 0},
        {"MTU + 18 with a VLAN tag", 1518, ethernet_type::vlan, false, &ethernet_statistics::vlan_dropped, 1518},
        {"MTU + 19 with a VLAN tag", 1519, ethernet_type::vlan, false, &ethernet_statistics::too_long, 0},
        {"MTU + 22 with a VLAN tag and FCS", 1522, ethernet_type::vlan, true, &ethernet_statistics::vlan_dropped,
         1518},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload fills the frame to length, or is empty for 13 bytes. The resize then cuts
        // that case's 14-byte header to 13.
        bytes frame = ethernet_frame(our_mac, peer_mac, c.type, bytes(c.length > 14 ? c.length - 14 : 0, 0x11));
        frame.resize(static_cast<size_t>(c.length));
        // The frame is built as the glue builds it, at ethernet_receive_offset with tun0 as the
        // receiving interface. It is input directly, so M_HASFCS can be set first.
        mbuf* m = mbuf_from_buffer(frame.data(), c.length, ethernet_receive_offset, tun0);
        ASSERT_NE(m, nullptr);
        if (c.fcs) m->flags |= M_HASFCS;
        uint32_t counted = (etherstat.*c.counter).load();
        uint32_t bytes_in = tun0->counters.bytes_in.load();
        uint32_t errors = tun0->counters.input_errors.load();
        ethernet_input(tun0, m);
        EXPECT_EQ((etherstat.*c.counter).load() - counted, 1u);
        EXPECT_EQ(tun0->counters.bytes_in.load() - bytes_in, static_cast<uint32_t>(c.bytes_in));
        // Input errors rise exactly for the refused lengths, where bytes_in is 0. Unknown-type and
        // VLAN drops count their bytes and are not input errors.
        EXPECT_EQ(tun0->counters.input_errors.load() - errors, c.bytes_in == 0 ? 1u : 0u);
    }
    // A chain without its receiving interface is an input error too.
    bytes frame = ethernet_frame(our_mac, peer_mac, 0x88b5, bytes(10, 0));
    uint32_t errors = tun0->counters.input_errors.load();
    // A null interface in mbuf_from_buffer leaves the chain without a receiving interface.
    ethernet_input(tun0, mbuf_from_buffer(frame.data(), static_cast<int>(frame.size()), 0, nullptr));
    EXPECT_EQ(tun0->counters.input_errors.load() - errors, 1u);
}

TEST_F(Framing, OutputByDestinationFamily) {
    const bytes payload(40, 0x22);
    // This builds a destination whose data holds a ready 14-byte Ethernet header; its family is
    // set later by each case.
    auto header = [](const bytes& destination, const bytes& source, uint16_t type) {
        socket_address a{};
        a.length = 16;
        bytes h = ethernet_frame(destination, source, type, {});
        std::memcpy(a.data, h.data(), 14);
        return a;
    };
    struct Case {
        const char* name;
        uint8_t family;
        socket_address destination;
        int result;
        bytes frame;  // empty: nothing sent
    } cases[] = {
        {"ready header", AF_UNSPEC_STACK, header(peer_mac, other_mac, 0x88b5), 0,
         ethernet_frame(peer_mac, our_mac, 0x88b5, payload)},
        {"complete header", AF_HEADER_COMPLETE_STACK, header(peer_mac, other_mac, 0x88b5), 0,
         ethernet_frame(peer_mac, other_mac, 0x88b5, payload)},
        {"to our own address (simplex)", AF_UNSPEC_STACK, header(our_mac, other_mac, 0x88b5), 0, {}},
        {"IPv6", AF_INET6_STACK, header(peer_mac, other_mac, 0x86dd), STACK_EHOSTUNREACH, {}},
        {"unknown family", 99, header(peer_mac, other_mac, 0x88b5), STACK_EAFNOSUPPORT, {}},
    };
    // The reference is not const because the family is written into the case's destination.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.destination.family = c.family;
        mbuf* m = mbuf_from_buffer(payload.data(), static_cast<int>(payload.size()), 0, nullptr);
        EXPECT_EQ(ethernet_output(tun0, m, &c.destination, nullptr), c.result);
        auto frames = sent();
        if (c.frame.empty()) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], c.frame);
        }
        // The pool returns to baseline after every case, including refusals and the simplex case,
        // so output releases the mbuf whatever the result.
        EXPECT_EQ(mbstat.mbufs_in_use.load(), base_.pools.mbufs);
    }
}

}  // namespace
