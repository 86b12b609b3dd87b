// The tunnel glue and the addresses: frames in and out, the empty frame
// pool, packets too long for a frame, version-nibble dispatch, session
// loss, address installation and replacement, and IPv4 output's choices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/event/event.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_switch.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;
using namespace std::chrono_literals;

// Turns a byte vector into an mbuf chain with tun0 as its receiving interface, the shape that IPv4
// input and the output tests start from.
mbuf* chain_of(const std::vector<uint8_t>& bytes) {
    return mbuf_from_buffer(bytes.data(), static_cast<int>(bytes.size()), 0, tun0);
}

// A chain of the given piece lengths (plain mbufs after a header mbuf).
mbuf* chain_in_pieces(const std::vector<uint8_t>& bytes, const std::vector<int>& pieces) {
    // Builds the chain by hand so that a test controls where each buffer ends. The first mbuf is
    // the only one with a packet header, and its total length is set last, to the sum of the
    // pieces. Each piece must fit one mbuf's data area, and the pieces must not add up to more
    // than the byte count. For example, pieces {27, 33} of a 60-byte packet give one buffer of 27
    // bytes and one of 33.
    mbuf* top = nullptr;
    mbuf** tail = &top;
    size_t at = 0;
    for (int n : pieces) {
        mbuf* m = mbuf_get(MT_DATA, top ? 0 : uint32_t{MBUF_PACKET_HEADER});
        std::memcpy(m->data, bytes.data() + at, static_cast<size_t>(n));
        m->length = n;
        at += static_cast<size_t>(n);
        *tail = m;
        tail = &m->next;
    }
    mbuf_packet_header(top).total_length = static_cast<int32_t>(at);
    mbuf_packet_header(top).receiving_interface = tun0;
    return top;
}

class GlueTest : public StackTest {};

// The frame goes through tunnel_receive and the input queue, so the reply comes back on another
// thread; wait(1) blocks until one frame has been sent.
TEST_F(GlueTest, EchoThroughTheQueueIsAnswered) {
    auto req = ip_packet(addr("198.19.0.1"), addr("198.18.0.2"), 1, echo_request(56));
    tunnel_receive(req.data(), static_cast<int>(req.size()));
    auto sent = fake_client()->wait(1);
    ASSERT_EQ(sent.size(), 1u);
    const auto* ip = reinterpret_cast<const ipv4_header*>(sent[0].data());
    EXPECT_EQ(ip->source, addr("198.18.0.2"));
    EXPECT_EQ(ip->destination, addr("198.19.0.1"));
    EXPECT_EQ(ip->ttl, 64);
    // Offset 20 is the first byte after a 20-byte header, which is the ICMP type.
    EXPECT_EQ(sent[0][20], 0);  // echo reply
    // Summing a header whose checksum is right gives zero.
    EXPECT_EQ(ipv4_header_checksum(sent[0].data()), 0);
}

TEST_F(GlueTest, EmptyFrameIsDroppedAndIpv6FramesGoToTheirQueue) {
    tunnel_glue_statistics before = tunnel_statistics();
    uint8_t none[1] = {0x45};
    // The length is zero, so the frame is dropped even though the buffer holds a valid first byte.
    // The 0x60 frame that follows is counted as IPv6 by its version nibble, and nothing is
    // answered within 50 ms.
    tunnel_receive(none, 0);
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    tunnel_receive(v6.data(), static_cast<int>(v6.size()));
    tunnel_glue_statistics after = tunnel_statistics();
    EXPECT_EQ(after.frames_dropped - before.frames_dropped, 1u);
    EXPECT_EQ(after.ipv6_frames - before.ipv6_frames, 1u);
    EXPECT_TRUE(fake_client()->wait(1, 50ms).empty());
}

TEST_F(GlueTest, PacketLongerThanAFrameIsNotSent) {
    // 4096 bytes is refused and 4095 bytes is sent unchanged, so the frame limit falls between the
    // two.
    std::vector<uint8_t> big(4096, 1);
    EXPECT_EQ(ip_tunnel_output(tun0, chain_of(big), nullptr, nullptr), STACK_EMSGSIZE);
    std::vector<uint8_t> fits(4095, 2);
    EXPECT_EQ(ip_tunnel_output(tun0, chain_of(fits), nullptr, nullptr), 0);
    auto sent = fake_client()->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], fits);
}

TEST_F(GlueTest, EmptyPoolFailsAtOnceWithoutHoldingUpOtherSenders) {
    // With the pool exhausted, 4 threads each try 50 sends. All 200 must fail with STACK_ENOBUFS,
    // and the whole run must take less than 2 s, which shows that no sender waits for a frame.
    // Refilling the pool lets the next send through.
    fake_client()->exhaust();
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::vector<uint8_t> p(100, 3);
                if (ip_tunnel_output(tun0, chain_of(p), nullptr, nullptr) == STACK_ENOBUFS) refused += 1;
            }
            done += 1;
        });
    }
    for (auto& s : senders) s.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused.load(), 200);
    EXPECT_LT(took, 2s);
    fake_client()->refill();
    std::vector<uint8_t> p(100, 4);
    EXPECT_EQ(ip_tunnel_output(tun0, chain_of(p), nullptr, nullptr), 0);
}

TEST_F(GlueTest, NoClientPublishedFailsWith55) {
    // With no client published, output fails instead of queuing. The fake client is published
    // again afterwards, because the later cases in this suite send through it.
    tunnel_publish_client(nullptr);
    std::vector<uint8_t> p(60, 5);
    EXPECT_EQ(ip_tunnel_output(tun0, chain_of(p), nullptr, nullptr), STACK_ENOBUFS);
    tunnel_publish_client(fake_client());
}

TEST_F(GlueTest, SessionLossMarksTheLinkDownAndCallsTheSdk) {
    static std::atomic<int> calls{0};
    // The callback is a lambda without captures, so it counts through a static. Reinstalling the
    // address brings the link back up, and clearing the callback keeps later session losses from
    // calling it.
    tunnel_set_session_lost_callback([](void*) { calls += 1; }, nullptr);
    tunnel_session_lost();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(tun0->link_state.load(), LINK_STATE_DOWN);
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    EXPECT_EQ(tun0->link_state.load(), LINK_STATE_UP);
    tunnel_set_session_lost_callback(nullptr, nullptr);
}

TEST_F(GlueTest, SessionLossWakesTun0LinkEventWatchers) {
    call_context c = process_context();
    ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
    int queue = static_cast<int>(c.result);
    int error = 0;
    int link = stack_open_link_events(&error);
    ASSERT_GE(link, 0) << error;
    event_timeout zero{0, 0};
    // The watch is registered on the link-event descriptor with filter flags 2. A poll with a zero
    // timeout must then report nothing, so the event that follows can only come from the session
    // loss.
    stack_event change{static_cast<uint32_t>(link), EVFILT_LINK, EV_ADD, 2, 0, 0};
    stack_event out{};
    ASSERT_EQ(stack_update_event_queue(queue, &change, 1, &out, 1, &zero, &error), 0);
    ASSERT_EQ(stack_update_event_queue(queue, nullptr, 0, &out, 1, &zero, &error), 0);  // nothing yet
    tunnel_session_lost();
    int ident = 0, readable = 0, writable = 0;
    uint32_t filter_flags = 0;
    // The filter flags given at registration come back with the event. The address is installed
    // again so that the next case starts with the link up.
    EXPECT_EQ(stack_wait_event(queue, &ident, 2000, &readable, &writable, &error, &filter_flags), 1);
    EXPECT_EQ(ident, link);
    EXPECT_EQ(filter_flags, 2u);
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    stack_close(link, &error);
    stack_close(queue, &error);
}

TEST_F(GlueTest, TunnelAddressArgumentsAreChecked) {
    socket_address_ipv4 a = make_socket_address_ipv4(addr("198.18.0.2"));
    EXPECT_EQ(stack_set_tunnel_address(&a, 28, 0), -1);  // length of another family
    uint8_t v6[28] = {28, 23};
    EXPECT_EQ(stack_set_tunnel_address(v6, 28, 0), -1);  // the unspecified address is no session address
    uint8_t other[16] = {16, 5};
    EXPECT_EQ(stack_set_tunnel_address(other, 16, 0), -1);
    EXPECT_EQ(tun0->link_state.load(), LINK_STATE_UP);
    // Attaching again must not add a second interface, so walking interface_list still counts one.
    EXPECT_EQ(stack_set_tunnel_address(&a, 16, 1), 0);  // attach again: idempotent
    int interfaces = 0;
    for (net_interface* i = interface_list; i; i = i->list_next) ++interfaces;
    EXPECT_EQ(interfaces, 1);
}

TEST_F(GlueTest, SameAddressKeepsOneRecordAndANewOneReplacesIt) {
    // Installing the address already in place keeps the record count and record as they were. A
    // different address gets a new record.
    int records = ipv4_address_record_count();
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    EXPECT_EQ(ipv4_address_record_count(), records);
    ipv4_interface_address* first = ipv4_interface_first_address(tun0);
    ASSERT_NE(first, nullptr);

    ASSERT_EQ(install("10.1.2.3", 0), 0);
    ipv4_interface_address* now = ipv4_interface_first_address(tun0);
    ASSERT_NE(now, first);
    EXPECT_EQ(now->address.address, addr("10.1.2.3"));
    EXPECT_EQ(now->netmask, 0xff000000u);
    EXPECT_EQ(now->subnet_mask, 0xff000000u);
    EXPECT_EQ(now->network, 0x0a000000u);
    EXPECT_EQ(now->destination.address, addr("10.255.255.255"));
    EXPECT_EQ(now->network_broadcast, addr("10.255.255.255"));
    EXPECT_EQ(now->socket_mask.length, 5);
    EXPECT_EQ(ipv4_is_broadcast(addr("10.0.0.0"), tun0), 1);
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.2")), nullptr);
    EXPECT_EQ(ipv4_is_local_address(addr("10.1.2.3")), 1);
    // The old record is unlinked but still readable by whoever holds it.
    EXPECT_EQ(first->address.address, addr("198.18.0.2"));
    // Only one AF_INET_STACK entry stays on tun0's address list after the replacement.
    int interface_addresses = 0;
    for (interface_address* ia = tun0->addresses; ia; ia = ia->next)
        if (socket_address_family(ia->address) == AF_INET_STACK) ++interface_addresses;
    EXPECT_EQ(interface_addresses, 1);

    ASSERT_EQ(install("172.16.0.1", 0), 0);
    EXPECT_EQ(ipv4_interface_first_address(tun0)->netmask, 0xffff0000u);
    ASSERT_EQ(install("192.168.7.9", 0), 0);
    EXPECT_EQ(ipv4_interface_first_address(tun0)->destination.address, addr("192.168.7.255"));
    ASSERT_EQ(install("198.18.0.2", 0), 0);
}

TEST_F(GlueTest, Tun0AndItsLinkLevelAddress) {
    EXPECT_STREQ(tun0->name, "tun0");
    EXPECT_EQ(tun0->index, 1);
    EXPECT_EQ(tun0->mtu, 1500u);
    EXPECT_EQ(tun0->flags, 0x802u);
    EXPECT_EQ(interface_find_by_name("tun0"), tun0);
    // The link-level address is the first entry on tun0's list. Its mask has ones over the four
    // name bytes, which match name_length 4, and zero after them.
    interface_address* link = tun0->addresses;
    ASSERT_NE(link, nullptr);
    const auto* a = reinterpret_cast<const socket_address_link*>(link->address);
    EXPECT_EQ(a->length, 56);
    EXPECT_EQ(a->family, AF_LINK_STACK);
    EXPECT_EQ(a->index, 1);
    EXPECT_EQ(a->type, 6);
    EXPECT_EQ(a->name_length, 4);
    EXPECT_EQ(std::memcmp(a->data, "tun0", 4), 0);
    const auto* m = reinterpret_cast<const socket_address_link*>(link->netmask);
    EXPECT_EQ(m->length, 24);
    EXPECT_EQ(m->data[0] & m->data[1] & m->data[2] & m->data[3], 0xff);
    EXPECT_EQ(m->data[4], 0);
    // A link-level key with a valid index comes straight from the table.
    socket_address_link key{};
    key.length = 56;
    key.family = AF_LINK_STACK;
    key.index = 1;
    EXPECT_EQ(find_interface_network(reinterpret_cast<socket_address*>(&key)), link);
}

TEST_F(GlueTest, AddressQueriesOfTheControlEntry) {
    struct {
        char name[16];
        socket_address_ipv4 address;
    } request{};
    std::memcpy(request.name, "tun0", 5);
    request.address = make_socket_address_ipv4(addr("198.18.0.2"));
    // The request's address field is overwritten with each answer: the address, then the mask,
    // then the broadcast.
    ASSERT_EQ(ipv4_control(0xC0206921, &request, tun0), 0);
    EXPECT_EQ(request.address.address, addr("198.18.0.2"));
    ASSERT_EQ(ipv4_control(0xC0206925, &request, tun0), 0);
    EXPECT_EQ(request.address.address, addr("255.255.255.0"));
    EXPECT_EQ(request.address.length, 7);
    ASSERT_EQ(ipv4_control(0xC0206923, &request, tun0), 0);
    EXPECT_EQ(request.address.address, addr("198.18.0.255"));
    EXPECT_EQ(ipv4_control(0xC0206922, &request, tun0), STACK_EINVAL);  // not point-to-point
    // With a null interface, an address command finds no address.
    EXPECT_EQ(ipv4_control(0xC0206921, &request, nullptr), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(ipv4_control(0xC0206999, &request, tun0), STACK_EOPNOTSUPP);
    // Without an interface only the address commands find no address;
    // the others have no interface routine to go to.
    EXPECT_EQ(ipv4_control(0xC0206999, &request, nullptr), STACK_EOPNOTSUPP);
    EXPECT_EQ(ipv4_control(0x80206910, &request, nullptr), STACK_EOPNOTSUPP);
    EXPECT_EQ(ipv4_control(0x80206916, &request, nullptr), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(ipv4_control(SIOCAIFADDR_REQUEST, &request, nullptr), STACK_EINVAL);
}

// An add request puts a second address beside the session address (only
// the tunnel glue replaces one); an add without an address changes the
// current one's mask; a delete takes one address away.
TEST_F(GlueTest, AddRequestsKeepTheSessionAddress) {
    // Builds an alias request for tun0. A null address or mask leaves that field zero, which makes
    // the request an add without an address or without a mask.
    auto alias = [](const char* address, const char* mask) {
        ipv4_alias_request r{};
        std::memcpy(r.name, "tun0", 5);
        if (address) r.address = make_socket_address_ipv4(addr(address));
        if (mask) r.mask = make_socket_address_ipv4(addr(mask));
        return r;
    };
    ipv4_interface_address* session = ipv4_interface_first_address(tun0);
    ipv4_alias_request second = alias("198.18.0.77", "255.255.255.0");
    ASSERT_EQ(ipv4_control(SIOCAIFADDR_STACK, &second, tun0), 0);
    EXPECT_EQ(ipv4_interface_first_address(tun0), session);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.2")), 1);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.77")), 1);

    ipv4_alias_request wider = alias(nullptr, "255.255.0.0");
    ASSERT_EQ(ipv4_control(SIOCAIFADDR_STACK, &wider, tun0), 0);
    EXPECT_EQ(ipv4_interface_first_address(tun0), session);
    EXPECT_EQ(session->address.address, addr("198.18.0.2"));
    EXPECT_EQ(session->subnet_mask, 0xffff0000u);
    EXPECT_EQ(session->destination.address, addr("198.18.255.255"));
    ipv4_alias_request narrow = alias(nullptr, "255.255.255.0");
    ASSERT_EQ(ipv4_control(SIOCAIFADDR_STACK, &narrow, tun0), 0);
    EXPECT_EQ(session->destination.address, addr("198.18.0.255"));

    // After the delete, the second address is no longer local, and deleting it a second time finds
    // nothing.
    ASSERT_EQ(ipv4_control(SIOCDIFADDR_STACK, &second, tun0), 0);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.77")), 0);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.2")), 1);
    EXPECT_EQ(ipv4_control(SIOCDIFADDR_STACK, &second, tun0), STACK_EADDRNOTAVAIL);

    // The session address installed again (prefix length 0: the zero
    // mask) takes the class mask of its address again.
    ASSERT_EQ(ipv4_control(SIOCAIFADDR_STACK, &wider, tun0), 0);
    // The record widened to /16 is the one reinstalled, so every mask field and the broadcast go
    // back to /24. The record itself stays the same one.
    ASSERT_EQ(install("198.18.0.2", 0), 0);
    EXPECT_EQ(ipv4_interface_first_address(tun0), session);
    EXPECT_EQ(session->subnet_mask, 0xffffff00u);
    EXPECT_EQ(session->netmask, 0xffffff00u);
    EXPECT_EQ(session->socket_mask.address, addr("255.255.255.0"));
    EXPECT_EQ(session->socket_mask.length, 7);
    EXPECT_EQ(session->destination.address, addr("198.18.0.255"));
}

// Each row is a prefix and the mask it must give. For 20: 8 + 8 + 4 ones, so the third byte is
// 0xf0 (240). For 9: one bit into the second byte, which is 0x80 (128). Prefixes 0 and 32 give all
// zeros and all ones.
TEST_F(GlueTest, PrefixToMask) {
    struct {
        int prefix;
        uint32_t mask;
    } table[] = {{20, addr("255.255.240.0")}, {0, 0}, {32, 0xffffffffu}, {9, addr("255.128.0.0")}};
    for (auto& c : table) {
        uint32_t m;
        ipv4_prefix_to_mask(reinterpret_cast<uint8_t*>(&m), c.prefix);
        EXPECT_EQ(m, c.mask) << c.prefix;
    }
    interface_address_request r{};
    socket_address_ipv4 a = make_socket_address_ipv4(addr("198.18.0.2"));
    std::memcpy(r.address, &a, 16);
    // A prefix above 32 is refused, and so are the flags 0x8000 with a valid prefix.
    r.prefix_length = 33;
    EXPECT_EQ(ipv4_address_request(SIOCAIFADDR_REQUEST, &r, tun0), STACK_EINVAL);
    r.prefix_length = 0;
    r.flags = 0x8000;
    EXPECT_EQ(ipv4_address_request(SIOCAIFADDR_REQUEST, &r, tun0), STACK_EINVAL);
}

TEST_F(GlueTest, OutputFragmentsAtTheMtuAndFillsTheSource) {
    // The total length is 1481 + 20 = 1501, one byte over the MTU of 1500. The first fragment
    // carries 1480 bytes of data and has more-fragments set. The second carries 20 + 1 = 21 bytes
    // at offset 1480 / 8 = 185. Both share one id, and the zero source is filled with the session
    // address.
    std::vector<uint8_t> payload(1481, 7);
    auto p = ip_packet(0, addr("198.19.0.1"), 253, payload);
    mbuf* m = chain_of(p);
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->total_length = static_cast<uint16_t>(p.size());  // host order on entry
    ip->fragment = 0;
    ASSERT_EQ(ipv4_output(m, nullptr, nullptr, 0, nullptr, nullptr), 0);
    auto sent = fake_client()->take();
    ASSERT_EQ(sent.size(), 2u);
    auto* a = reinterpret_cast<const ipv4_header*>(sent[0].data());
    auto* b = reinterpret_cast<const ipv4_header*>(sent[1].data());
    EXPECT_EQ(be16_to_host(a->total_length), 1500);
    EXPECT_EQ(be16_to_host(b->total_length), 21);
    EXPECT_EQ(be16_to_host(a->fragment), ipv4_fragment_field::more_fragments);
    EXPECT_EQ(be16_to_host(b->fragment), 185);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->source, addr("198.18.0.2"));
    EXPECT_EQ(ipv4_header_checksum(sent[0].data()), 0);
    EXPECT_EQ(ipv4_header_checksum(sent[1].data()), 0);
}

TEST_F(GlueTest, OutputRefusals) {
    // Builds a packet of the given total length and destination. The length and fragment field are
    // written in host order, as ipv4_output expects them on entry.
    auto make = [](uint32_t dst, int length, uint16_t fragment) {
        auto p = ip_packet(0, dst, 253, std::vector<uint8_t>(static_cast<size_t>(length - 20), 1));
        mbuf* m = chain_of(p);
        auto* ip = reinterpret_cast<ipv4_header*>(m->data);
        ip->total_length = static_cast<uint16_t>(length);
        ip->fragment = fragment;
        return m;
    };
    // 2000 bytes with don't-fragment set exceeds the MTU of 1500. Output refuses it and counts it
    // once in cannot_fragment.
    uint32_t before = ipstat.cannot_fragment.load();
    EXPECT_EQ(ipv4_output(make(addr("198.19.0.1"), 2000, ipv4_fragment_field::dont_fragment), nullptr, nullptr, 0,
                          nullptr, nullptr),
              STACK_EMSGSIZE);
    EXPECT_EQ(ipstat.cannot_fragment.load() - before, 1u);
    // A broadcast is refused without IP_ALLOWBROADCAST and sent with it. A 1600-byte broadcast is
    // refused even when allowed, so broadcasts are not fragmented.
    EXPECT_EQ(ipv4_output(make(0xffffffffu, 100, 0), nullptr, nullptr, 0, nullptr, nullptr), STACK_EACCES);
    EXPECT_EQ(ipv4_output(make(0xffffffffu, 100, 0), nullptr, nullptr, IP_ALLOWBROADCAST, nullptr, nullptr), 0);
    EXPECT_EQ(ipv4_output(make(addr("198.18.0.255"), 1600, 0), nullptr, nullptr, IP_ALLOWBROADCAST, nullptr, nullptr),
              STACK_EMSGSIZE);
    EXPECT_EQ(ipv4_output(make(addr("127.0.0.1"), 100, 0), nullptr, nullptr, 0, nullptr, nullptr),
              STACK_EADDRNOTAVAIL);
    // Of all these packets, only the 100-byte allowed broadcast reaches the client.
    EXPECT_EQ(fake_client()->take().size(), 1u);
}

TEST_F(GlueTest, DelayedChecksumIsWrittenAcrossBuffers) {
    // A UDP-like payload whose checksum field (offset 6..7 after the IP
    // header) straddles two buffers.
    std::vector<uint8_t> payload(40, 9);
    // The field is zeroed before output writes it. The 60 bytes are split 27 + 33, so the field,
    // at offsets 26 and 27, has one byte in each buffer.
    payload[6] = payload[7] = 0;
    auto p = ip_packet(addr("198.18.0.2"), addr("198.19.0.1"), 17, payload);
    mbuf* m = chain_in_pieces(p, {27, 33});
    mbuf_packet_header(m).checksum_flags = CSUM_UDP;
    // checksum_data is the field's offset from the start of the transport header.
    mbuf_packet_header(m).checksum_data = 6;
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->total_length = static_cast<uint16_t>(p.size());
    ip->fragment = 0;
    ASSERT_EQ(ipv4_output(m, nullptr, nullptr, 0, nullptr, nullptr), 0);
    auto sent = fake_client()->take();
    ASSERT_EQ(sent.size(), 1u);
    // The check sums only the 40 bytes after the IP header. It folds to all ones only if the
    // written value complements the sum of those bytes.
    uint32_t sum = internet_checksum_buffer(sent[0].data() + 20, 40);
    EXPECT_EQ(checksum_fold16(sum), 0xffff);
}

TEST_F(GlueTest, IcmpErrorQuoteIsMadeContiguousForTheTransport) {
    static std::atomic<int> seen{0};
    static std::atomic<uint16_t> port{0};
    // The control-input routine at index 1 is swapped for one that records the command and the
    // quoted destination port. It is put back at the end; only EXPECTs come in between, so the
    // swap cannot be left in place.
    auto saved = ipv4_protocols[1].control_input;
    ipv4_protocols[1].control_input = [](int command, socket_address*, void* extra) {
        auto* quoted = static_cast<const uint8_t*>(extra);
        // The whole quoted header (60 bytes with options) and the ports.
        port = static_cast<uint16_t>(quoted[60 + 2] << 8 | quoted[60 + 3]);
        seen = command;
    };
    // Quoted: a UDP packet with 40 bytes of options, destination port 4242,
    // far beyond what ICMP input makes contiguous for itself.
    std::vector<uint8_t> quoted(60 + 8, 1);
    // 0x4f is version 4 with a header length of 15 words, which makes 60 bytes of quoted header
    // and puts the UDP ports right after it.
    quoted[0] = 0x4f;
    quoted[9] = 17;
    std::memcpy(quoted.data() + 12, std::array<uint8_t, 4>{198, 18, 0, 2}.data(), 4);
    std::memcpy(quoted.data() + 16, std::array<uint8_t, 4>{198, 19, 0, 1}.data(), 4);
    // 0x10, 0x92 is 4242 in network order.
    quoted[60 + 2] = 0x10;
    quoted[60 + 3] = 0x92;
    std::vector<uint8_t> icmp(8 + quoted.size(), 0);
    // ICMP type 3, code 3: destination unreachable, port unreachable.
    icmp[0] = 3;
    icmp[1] = 3;
    std::copy(quoted.begin(), quoted.end(), icmp.begin() + 8);
    // The checksum is computed with the field still zero, then stored in it.
    uint16_t sum = static_cast<uint16_t>(~checksum_fold16(internet_checksum_buffer(icmp.data(), static_cast<int>(icmp.size()))));
    std::memcpy(icmp.data() + 2, &sum, 2);
    auto p = ip_packet(addr("198.19.0.1"), addr("198.18.0.2"), 1, icmp);
    // The 96-byte packet is cut 20, 10, 10, 56, so the ICMP header and the quote are spread over
    // several buffers. The transport still receives the quote in one piece.
    ipv4_input(chain_in_pieces(p, {20, 10, 10, static_cast<int>(p.size()) - 40}));
    EXPECT_EQ(seen.load(), 11);
    EXPECT_EQ(port.load(), 4242);
    ipv4_protocols[1].control_input = saved;
}

// The all-ones broadcast (output flag 0x4) leaves for 255.255.255.255,
// in its header and as the next hop the interface's output routine is
// given, with TTL 1.
TEST_F(GlueTest, AllOnesBroadcastIsTheNextHopToo) {
    static std::atomic<uint32_t> next_hop{0};
    const interface_output_routine saved = tun0->output;
    // The replacement output routine records the next hop it is given and then sends through the
    // real glue. The original routine is put back before the first ASSERT, so a failure cannot
    // leave tun0 with the replacement.
    tun0->output = [](net_interface* ifp, mbuf* m, socket_address* to, rtentry* rt) {
        next_hop = as_ipv4(to)->address;
        return ip_tunnel_output(ifp, m, to, rt);
    };
    // The packet is addressed to the subnet broadcast with a zero source. IP_SENDONES turns the
    // destination into all ones, and the source is filled from the session address.
    auto p = ip_packet(0, addr("198.18.0.255"), 253, std::vector<uint8_t>(20, 1));
    mbuf* m = chain_of(p);
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    ip->total_length = static_cast<uint16_t>(p.size());
    ip->fragment = 0;
    const int result = ipv4_output(m, nullptr, nullptr, IP_SENDONES | IP_ALLOWBROADCAST, nullptr, nullptr);
    tun0->output = saved;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(next_hop.load(), 0xffffffffu);
    auto sent = fake_client()->take();
    ASSERT_EQ(sent.size(), 1u);
    const auto* out = reinterpret_cast<const ipv4_header*>(sent[0].data());
    EXPECT_EQ(out->destination, 0xffffffffu);
    EXPECT_EQ(out->source, addr("198.18.0.2"));
    EXPECT_EQ(out->ttl, 1);
}

// An echo request carrying a timestamp option, one row a shape of the
// option: the option as the reply carries it back (filled in by this
// host), or the parameter problem it earns, pointing at the bad byte.
TEST_F(GlueTest, TimestampOption) {
    const uint32_t us = addr("198.18.0.2");
    // An address (network order), then room for a time stamp.
    auto address_then_room = [](uint32_t address) {
        // 8 zero bytes whose first 4 are the address in network order: one prespecified address,
        // followed by room for its stamp.
        std::vector<uint8_t> b(8, 0);
        std::memcpy(b.data(), &address, 4);
        return b;
    };
    auto option = [](std::initializer_list<uint8_t> head, std::vector<uint8_t> rest = {}) {
        std::vector<uint8_t> o(head);
        o.insert(o.end(), rest.begin(), rest.end());
        return o;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> sent;           // the option, padded with end-of-list bytes
        int problem;                         // offset the parameter problem points at; 0: answered
        int pointer = 0, flags = 0;          // of the option answered
        int address_at = -1, stamp_at = -1;  // option offsets written (-1: none)
    } rows[] = {
        {"timestamps only", option({68, 12, 5, 0x00}, std::vector<uint8_t>(8, 0)), 0, 9, 0x00, -1, 4},
        {"address and time", option({68, 20, 5, 0x01}, std::vector<uint8_t>(16, 0)), 0, 13, 0x01, 4, 8},
        {"address and time without room for both", option({68, 10, 5, 0x01}, std::vector<uint8_t>(8, 0)), 22},
        {"prespecified, ours", option({68, 12, 5, 0x03}, address_then_room(us)), 0, 13, 0x03, -1, 8},
        {"prespecified, another's", option({68, 12, 5, 0x03}, address_then_room(addr("198.18.0.9"))), 0, 5, 0x03, -1,
         -1},
        {"full: the overflow count grows", option({68, 8, 9, 0x20}, std::vector<uint8_t>(4, 0)), 0, 9, 0x30, -1, -1},
        {"full with the count at 15", option({68, 8, 9, 0xf0}, std::vector<uint8_t>(4, 0)), 22},
        {"flags 2", option({68, 12, 5, 0x02}, std::vector<uint8_t>(8, 0)), 23},
        {"length 3", option({68, 3, 5, 0x00}), 21},
        {"pointer 4", option({68, 8, 4, 0x00}, std::vector<uint8_t>(4, 0)), 21},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        while (row.sent.size() % 4) row.sent.push_back(ipv4_option::end);
        // Splices the option in after the 20-byte header of a plain echo request. The
        // header-length nibble then counts words (a 12-byte option gives 32 / 4 = 8, so 0x48), the
        // total length is rewritten in network order, and the header checksum is recomputed over
        // the header and the option.
        auto plain = ip_packet(addr("198.19.0.1"), us, 1, echo_request(8));
        std::vector<uint8_t> p(plain.begin(), plain.begin() + 20);
        p.insert(p.end(), row.sent.begin(), row.sent.end());
        p.insert(p.end(), plain.begin() + 20, plain.end());
        p[0] = static_cast<uint8_t>(0x40 | (20 + row.sent.size()) / 4);
        store_be16(p.data() + 2, static_cast<uint16_t>(p.size()));
        p[10] = p[11] = 0;
        const uint16_t sum = static_cast<uint16_t>(
            ~checksum_fold16(internet_checksum_buffer(p.data(), 20 + static_cast<int>(row.sent.size()))));
        std::memcpy(p.data() + 10, &sum, 2);
        // The reading is taken before and after input. A stamp must lie between the two, each
        // taken modulo 86400000, the number of milliseconds in a day.
        const uint64_t before = stack_clock_ms();
        ipv4_input(chain_of(p));
        const uint64_t after = stack_clock_ms();
        auto sent = fake_client()->take();
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<uint8_t>& r = sent[0];
        // The reply's header length is read from the reply itself, so the ICMP type is found after
        // any options it carries back.
        const int hlen = (r[0] & 15) * 4;
        if (row.problem) {
            EXPECT_EQ(r[hlen], 12);  // parameter problem
            EXPECT_EQ(r[hlen + 4], row.problem);
            continue;
        }
        ASSERT_EQ(r[hlen], 0);  // echo reply
        ASSERT_GE(hlen, 20 + static_cast<int>(row.sent.size()));
        const uint8_t* o = r.data() + 20;
        ASSERT_EQ(o[0], 68);
        EXPECT_EQ(o[1], row.sent[1]);
        EXPECT_EQ(o[2], row.pointer);
        EXPECT_EQ(o[3], row.flags);
        // Walks the option's 4-byte slots after the head. A slot named as written must hold our
        // address or a stamp; every other slot must come back exactly as sent.
        for (int at = 4; at < row.sent[1]; at += 4) {
            SCOPED_TRACE(at);
            uint32_t value;
            std::memcpy(&value, o + at, 4);
            if (at == row.address_at) {
                EXPECT_EQ(value, us);
            } else if (at == row.stamp_at) {
                EXPECT_GE(be32_to_host(value), before % 86400000u);
                EXPECT_LE(be32_to_host(value), after % 86400000u);
            } else {
                EXPECT_EQ(0, std::memcmp(o + at, row.sent.data() + at, 4)) << "left as sent";
            }
        }
    }
}

}  // namespace
