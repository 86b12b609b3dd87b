// ARP with the test-only hub hook on (tun0 up and running with our_mac,
// the cloning route of 198.18.0.0/24): resolution, input, the timer and
// the neighbour routes, as frames in and frames out on the virtual clock;
// a gateway route resolved through its gateway, and a new hardware
// address (or name) set from a socket while its readers run.
#include <functional>
#include <memory>
#include <thread>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/interface_ioctl.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "stack/hub/hub_fixture.h"
#include "tests/stack/kern/held_window.h"
#include "tests/stack/udp/datagram_calls.h"

namespace {

using namespace hubtest;

const uint32_t us = addr(our_ip);
const uint32_t neighbour = addr("198.18.0.7");
const uint32_t second_neighbour = addr("198.18.0.8");

class Hooked : public HubTest {
protected:
    Hooked() : HubTest(true) {}

    // An IPv4 packet for the destination, through tun0's output routine.
    static int send_to(uint32_t destination, uint8_t marker, uint32_t mark_flags = 0) {
        bytes p = ipv4test::ip_packet(us, destination, 17, bytes(20, marker));
        mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
        m->flags |= mark_flags;
        socket_address_ipv4 to = make_socket_address_ipv4(destination);
        return tun0->output(tun0, m, as_socket_address(&to), nullptr);
    }
    static int resolve(uint32_t destination, rtentry* route, uint8_t marker) {
        bytes p = ipv4test::ip_packet(us, destination, 17, bytes(20, marker));
        mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
        socket_address_ipv4 to = make_socket_address_ipv4(destination);
        uint8_t hardware[6];
        return arp_resolve(tun0, route, m, as_socket_address(&to), hardware);
    }
    static bytes arp_frame(const bytes& destination, const arp_fields& f) {
        return ethernet_frame(destination, f.sender_hardware, ethernet_type::arp, arp_packet(f));
    }
    // The neighbour asks for us: its entry is made, our reply goes out.
    void learn(uint32_t address, const bytes& hardware) {
        feed(arp_frame(broadcast_mac, {.sender_hardware = hardware,
                                       .sender_protocol = address,
                                       .target_hardware = zero_mac,
                                       .target_protocol = us}));
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(parse_arp(payload_of(frames[0])).operation, arp_operation::reply);
    }
    // A socket's request for a new hardware address of tun0 (as named now).
    static int set_link_address(int fd, const bytes& mac, int length = 6, const char* name = "tun0") {
        interface_request r{};
        std::strncpy(r.name, name, sizeof r.name);
        r.u.address[0] = static_cast<uint8_t>(length);
        r.u.address[1] = AF_LINK_STACK;
        std::memcpy(r.u.address + 2, mac.data(), mac.size());
        int error = 0;
        stack_ioctl(fd, interface_command::set_link_address, &r, &error);
        return error;
    }
    static void expect_request(const bytes& frame, uint32_t target, uint32_t sender = us) {
        EXPECT_EQ(destination_of(frame), broadcast_mac);
        EXPECT_EQ(source_of(frame), our_mac);
        EXPECT_EQ(type_of(frame), ethernet_type::arp);
        EXPECT_EQ(payload_of(frame).size(), 28u);
        EXPECT_EQ(parse_arp(payload_of(frame)), our_request(target, sender));
    }
};

TEST_F(Hooked, ResolveHoldsAndAsksOnceASecondFiveTimesThenAReplyReleasesThePacket) {
    align_after_arp_timer();
    sent();
    for (int i = 1; i <= arp_limit::max_requests; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(resolve(neighbour, nullptr, static_cast<uint8_t>(i)), STACK_EWOULDBLOCK);
        // Output takes the pending packet as sent; in the same second no
        // second request goes out, and the newer packet is the one held.
        if (i < arp_limit::max_requests) {
            EXPECT_EQ(send_to(neighbour, static_cast<uint8_t>(0x40 + i)), 0);
        }
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        expect_request(frames[0], neighbour);
        advance_seconds(1);
    }
    EXPECT_EQ(send_to(neighbour, 0x50), STACK_EHOSTUNREACH);
    rtentry* own = arp_lookup(neighbour, false);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(resolve(neighbour, own, 0x51), STACK_EHOSTDOWN);  // the neighbour's own route
    route_release(own);
    EXPECT_TRUE(sent().empty()) << "no sixth request";

    // The answer releases the packet held last, to the learned address.
    feed(arp_frame(our_mac, {.operation = arp_operation::reply,
                             .sender_hardware = peer_mac,
                             .sender_protocol = neighbour,
                             .target_hardware = our_mac,
                             .target_protocol = us}));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(destination_of(frames[0]), peer_mac);
    EXPECT_EQ(source_of(frames[0]), our_mac);
    EXPECT_EQ(type_of(frames[0]), ethernet_type::ipv4);
    EXPECT_EQ(payload_of(frames[0]), ipv4test::ip_packet(us, neighbour, 17, bytes(20, 0x51)));
    // From now on packets go at once.
    EXPECT_EQ(send_to(neighbour, 0x52), 0);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(destination_of(frames[0]), peer_mac);
    EXPECT_EQ(arp_entry_count(), base_.entries + 1);
}

TEST_F(Hooked, BroadcastAndMulticastNeedNoEntry) {
    EXPECT_EQ(send_to(addr("198.18.0.255"), 1, M_BCAST), 0);
    EXPECT_EQ(send_to(addr("224.1.130.3"), 2, M_MCAST), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(destination_of(frames[0]), broadcast_mac);
    EXPECT_EQ(destination_of(frames[1]), (bytes{0x01, 0x00, 0x5e, 0x01, 0x82, 0x03}));
    EXPECT_EQ(tun0->counters.multicasts_out.load() > 0, true);
    EXPECT_EQ(arp_entry_count(), base_.entries);
}

TEST_F(Hooked, NoCoveringRouteFreesThePacketWith22) {
    EXPECT_EQ(send_to(addr("198.19.0.1"), 1), STACK_EINVAL);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Hooked, AnnounceSendsOneRequestForOurOwnAddress) {
    arp_announce_address(tun0, ipv4_interface_first_address(tun0));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    expect_request(frames[0], us, us);
}

// ARP packets from the session, one a row: what goes out, what is counted
// and whether an entry is made.
TEST_F(Hooked, InputTable) {
    const arp_fields request_for_us{.sender_hardware = peer_mac,
                                    .sender_protocol = neighbour,
                                    .target_hardware = zero_mac,
                                    .target_protocol = us};
    auto with = [&request_for_us](auto change) {
        arp_fields f = request_for_us;
        change(f);
        return f;
    };
    const arp_fields our_reply{.operation = arp_operation::reply,
                               .sender_hardware = our_mac,
                               .sender_protocol = us,
                               .target_hardware = peer_mac,
                               .target_protocol = neighbour};
    bytes short_packet = arp_packet(request_for_us);
    short_packet.resize(20);
    struct Case {
        const char* name;
        bytes frame;
        std::atomic<uint32_t> arp_statistics::*counter;
        bool answered;
        int entries;
    } cases[] = {
        {"request for our address", arp_frame(broadcast_mac, request_for_us), &arp_statistics::requests_received,
         true, 1},
        {"request for another address",
         arp_frame(broadcast_mac, with([](arp_fields& f) { f.target_protocol = addr("198.18.0.9"); })),
         &arp_statistics::requests_received, false, 0},
        {"reply to us nobody asked for",
         arp_frame(our_mac, with([](arp_fields& f) {
             f.operation = arp_operation::reply;
             f.target_hardware = our_mac;
         })),
         &arp_statistics::replies_received, false, 1},
        {"our own hardware address as sender",
         arp_frame(broadcast_mac, with([](arp_fields& f) { f.sender_hardware = our_mac; })), &arp_statistics::from_us,
         false, 0},
        {"hardware type 6", arp_frame(broadcast_mac, with([](arp_fields& f) { f.hardware_type = 6; })),
         &arp_statistics::bad_hardware_type, false, 0},
        {"protocol type IPv6", arp_frame(broadcast_mac, with([](arp_fields& f) { f.protocol_type = 0x86dd; })),
         &arp_statistics::bad_protocol_type, false, 0},
        {"hardware length 8", arp_frame(broadcast_mac, with([](arp_fields& f) { f.hardware_length = 8; })),
         &arp_statistics::bad_length, false, 0},
        {"protocol length 6", arp_frame(broadcast_mac, with([](arp_fields& f) { f.protocol_length = 6; })),
         &arp_statistics::bad_length, false, 0},
        {"packet cut short", ethernet_frame(broadcast_mac, peer_mac, ethernet_type::arp, short_packet),
         &arp_statistics::too_short, false, 0},
        {"only the fixed part", ethernet_frame(broadcast_mac, peer_mac, ethernet_type::arp, bytes(short_packet.begin(), short_packet.begin() + 8)),
         &arp_statistics::too_short, false, 0},
        {"broadcast sender", arp_frame(broadcast_mac, with([](arp_fields& f) { f.sender_hardware = broadcast_mac; })),
         &arp_statistics::group_sender, false, 0},
        {"multicast sender",
         arp_frame(broadcast_mac, with([](arp_fields& f) { f.sender_hardware = {0x01, 0x00, 0x5e, 0, 0, 1}; })),
         &arp_statistics::group_sender, false, 0},
        {"sender claims our address",
         arp_frame(broadcast_mac, with([](arp_fields& f) { f.sender_protocol = us; })),
         &arp_statistics::sender_is_us, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t counted = (arpstat.*c.counter).load();
        feed(c.frame);
        auto frames = sent();
        EXPECT_EQ((arpstat.*c.counter).load() - counted, 1u);
        EXPECT_EQ(arp_entry_count() - base_.entries, c.entries);
        if (c.answered) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(destination_of(frames[0]), peer_mac);
            EXPECT_EQ(source_of(frames[0]), our_mac);
            EXPECT_EQ(type_of(frames[0]), ethernet_type::arp);
            EXPECT_EQ(parse_arp(payload_of(frames[0])), our_reply);
        } else {
            EXPECT_TRUE(frames.empty());
        }
        if (c.entries) {
            // The entry holds the sender's address: packets go at once.
            EXPECT_EQ(send_to(neighbour, 1), 0);
            frames = sent();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(destination_of(frames[0]), peer_mac);
        }
        arp_flush_for_tests();
        EXPECT_EQ(current(), base_);
    }
}

TEST_F(Hooked, EntryExpires1200SecondsAfterItsUpdate) {
    align_after_arp_timer();
    learn(neighbour, peer_mac);
    advance_seconds(arp_limit::entry_lifetime_seconds - 1);
    EXPECT_EQ(send_to(neighbour, 1), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(destination_of(frames[0]), peer_mac);
    advance_seconds(1);
    EXPECT_EQ(send_to(neighbour, 2), 0);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    expect_request(frames[0], neighbour);
}

TEST_F(Hooked, TimerClearsAReferencedEntryAndDeletesAnUnreferencedOne) {
    align_after_arp_timer();
    learn(neighbour, peer_mac);
    learn(second_neighbour, other_mac);
    ASSERT_EQ(arp_entry_count(), base_.entries + 2);
    rtentry* held = arp_lookup(neighbour, false);
    ASSERT_NE(held, nullptr);
    const uint32_t cleared = arpstat.timer_cleared.load(), deleted = arpstat.timer_deleted.load();
    advance_seconds(arp_limit::entry_lifetime_seconds + arp_limit::timer_period_seconds);
    EXPECT_GE(arpstat.timer_cleared.load() - cleared, 1u);  // at each run while it stays expired
    EXPECT_EQ(arpstat.timer_deleted.load() - deleted, 1u);
    EXPECT_EQ(arp_entry_count(), base_.entries + 1);
    EXPECT_EQ(route_count(AF_INET_STACK), base_.routes + 1);
    EXPECT_TRUE(held->flags & route_flag::up);
    EXPECT_EQ(reinterpret_cast<socket_address_link*>(held->gateway)->address_length, 0);
    EXPECT_EQ(arp_lookup(second_neighbour, false), nullptr);
    // The cleared entry asks again when it is next used.
    EXPECT_EQ(send_to(neighbour, 1), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    expect_request(frames[0], neighbour);
    route_release(held);
}

// A packet on a gateway route is held for the gateway: ARP asks for the
// gateway (not the destination) and sends the packet to its answer.
TEST_F(Hooked, AGatewayRouteResolvesThroughItsGateway) {
    align_after_arp_timer();
    socket_address_ipv4 network = make_socket_address_ipv4(addr("10.0.0.0"));
    socket_address_ipv4 mask = make_socket_address_ipv4(addr("255.0.0.0"));
    socket_address_ipv4 gateway = make_socket_address_ipv4(neighbour);
    rtentry* via = nullptr;
    ASSERT_EQ(route_request(RTM_ADD_STACK, as_socket_address(&network), as_socket_address(&gateway),
                            as_socket_address(&mask), route_flag::gateway, &via),
              0);
    const uint32_t far = addr("10.1.2.3");
    EXPECT_EQ(resolve(far, via, 0x61), STACK_EWOULDBLOCK);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    expect_request(frames[0], neighbour);
    feed(arp_frame(our_mac, {.operation = arp_operation::reply,
                             .sender_hardware = peer_mac,
                             .sender_protocol = neighbour,
                             .target_hardware = our_mac,
                             .target_protocol = us}));
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(destination_of(frames[0]), peer_mac);
    EXPECT_EQ(payload_of(frames[0]), ipv4test::ip_packet(us, far, 17, bytes(20, 0x61)));
    // Resolved from now on: the chain stays the caller's, to be sent.
    bytes p = ipv4test::ip_packet(us, far, 17, bytes(20, 0x62));
    mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, nullptr);
    socket_address_ipv4 to = make_socket_address_ipv4(far);
    uint8_t hardware[6];
    EXPECT_EQ(arp_resolve(tun0, via, m, as_socket_address(&to), hardware), 0);
    EXPECT_EQ(bytes(hardware, hardware + 6), peer_mac);
    mbuf_free_chain(m);
    EXPECT_TRUE(sent().empty());
    route_release(via);
    ASSERT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&network), nullptr, as_socket_address(&mask), 0,
                            nullptr),
              0);
}

// A new hardware address from a socket's request: announced for our
// address at once, and the source of every frame after it.
TEST_F(Hooked, NewLinkAddressFromASocketIsAnnouncedAndSentFrom) {
    dgram::stack_fd udp(dgram::open(2));
    auto set = [&udp](const bytes& mac, int length) { return set_link_address(udp.get(), mac, length); };
    ASSERT_EQ(set(other_mac, 6), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(source_of(frames[0]), other_mac);
    EXPECT_EQ(parse_arp(payload_of(frames[0])),
              (arp_fields{.sender_hardware = other_mac, .sender_protocol = us, .target_hardware = zero_mac,
                          .target_protocol = us}));
    EXPECT_EQ(send_to(addr("198.18.0.255"), 1, M_BCAST), 0);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(source_of(frames[0]), other_mac);
    const auto* link = reinterpret_cast<const socket_address_link*>(interface_link_address(tun0)->address);
    EXPECT_EQ(bytes(link->data + link->name_length, link->data + link->name_length + 6), other_mac);

    EXPECT_EQ(set(our_mac, 5), STACK_EINVAL);
    ASSERT_EQ(set(our_mac, 6), 0);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    expect_request(frames[0], us, us);
}

TEST_F(Hooked, DeletingTheCloningRouteDeletesItsClones) {
    learn(neighbour, peer_mac);
    EXPECT_EQ(send_to(second_neighbour, 1), 0);  // pending, with a held packet
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_EQ(arp_entry_count(), base_.entries + 2);
    socket_address_ipv4 network = make_socket_address_ipv4(addr("198.18.0.0"));
    socket_address_ipv4 mask = make_socket_address_ipv4(addr("255.255.255.0"));
    ASSERT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&network), nullptr, as_socket_address(&mask), 0,
                            nullptr),
              0);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
    EXPECT_EQ(arp_entry_count(), 0);
    EXPECT_EQ(mbstat.mbufs_in_use.load(), base_.pools.mbufs) << "the held packet went with its entry";
    EXPECT_EQ(send_to(neighbour, 2), STACK_EINVAL);
    ASSERT_EQ(hub_enable_for_tests(our_mac.data()), 0);  // the route again, for the cases after this one
    EXPECT_EQ(route_count(AF_INET_STACK), base_.routes);
}

}  // namespace

namespace {

// Senders resolving neighbours, the neighbours' replies on the ARP queue,
// and entries flushed, all at once: every packet ends sent or freed.
TEST_F(Hooked, ConcurrentResolveInputAndFlush) {
    constexpr int kNeighbours = 4, kRounds = 2000;
    auto neighbour_address = [](int i) { return addr(("198.18.0." + std::to_string(10 + i)).c_str()); };
    auto neighbour_mac = [](int i) { return bytes{0x02, 0x51, 0x58, 0x00, 0x01, static_cast<uint8_t>(i)}; };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kNeighbours; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                int result = send_to(neighbour_address(i), static_cast<uint8_t>(round));
                EXPECT_TRUE(result == 0 || result == STACK_EHOSTUNREACH || result == STACK_EINVAL) << result;
                if (round % 50 == 0) client()->take();
            }
        });
    }
    std::thread replies([&] {
        for (int round = 0; !stop.load(); ++round) {
            const int i = round % kNeighbours;
            feed(arp_frame(our_mac, {.operation = arp_operation::reply,
                                     .sender_hardware = neighbour_mac(i),
                                     .sender_protocol = neighbour_address(i),
                                     .target_hardware = our_mac,
                                     .target_protocol = us}));
            std::this_thread::yield();
        }
    });
    std::thread flusher([&] {
        while (!stop.load()) {
            arp_flush_for_tests();
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    stop.store(true);
    replies.join();
    flusher.join();
    sent();
}

}  // namespace

namespace {

struct window_seen {
    bool held;              // a reader reached the point
    bool writers_kept_out;  // and held the writers' lock there
};

// Runs read (on a thread of its own, or starting a queue's thread) and
// holds the first thread that reaches the test hook point, while write
// changes the record on another thread. A reader that keeps the writer
// out (a try of the writers' lock from here fails) is let go at once, and
// the writer waits for it; one that does not stays held until the writer
// is done, and the flag that says so orders nothing, so that the thread
// sanitizer sees the two accesses unordered. (g++ turns these short copies
// into plain moves the sanitizer does not see: the lock check is what
// tells.)
window_seen read_against_write(test_hook_point point, const std::function<void()>& read,
                               const std::function<void()>& write) {
    window_seen seen{false, false};
    kern_test::held_window hold(point);
    std::thread reader(read);
    seen.held = hold.wait_held();
    if (seen.held) {
        seen.writers_kept_out = !interface_address_lock().try_lock();
        if (!seen.writers_kept_out) interface_address_lock().unlock();
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        write();
        written.store(true, std::memory_order_relaxed);
    });
    if (seen.held && !seen.writers_kept_out) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!written.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
    hold.release();
    writer.join();
    reader.join();
    return seen;
}

// The reader read_against_write holds on the ARP input thread is not
// joined: let go, it sends its reply through the same point, and may have
// taken the hook and its argument just as the window goes. That late call
// must not touch the window that is gone; it passes, and the next window
// on the point (the next row) still holds its own first thread.
TEST(HeldWindow, ALateCallerOutlivesItsWindow) {
    const test_hook_point point = test_hook_point::ethernet_address_copy;
    const test_hook_binding* late = nullptr;
    {
        auto first = std::make_unique<kern_test::held_window>(point);
        std::thread reader([point] { test_hook_reached(point); });
        const bool held = first->wait_held();
        first->release();
        reader.join();
        ASSERT_TRUE(held);
        // What a thread on its way through the point has taken, as
        // test_hook_reached takes it, when the window goes.
        late = test_hook_slots[static_cast<int>(point)].binding.load(std::memory_order_acquire);
    }
    ASSERT_NE(late, nullptr);
    kern_test::held_window second(point);
    late->hook(late->argument);  // passes at once
    std::thread next([point] { test_hook_reached(point); });
    const bool held = second.wait_held();
    second.release();
    next.join();
    EXPECT_TRUE(held);
}

// The hardware address as its readers see it while a socket's request sets
// a new one: each reader (Ethernet output on the sending thread, ARP input
// on its queue's thread, promiscuous Ethernet input on the receiver thread)
// is held inside its read by the test hook while interface_set_link_address
// runs. While held, the reader keeps the lock the writer takes (a try from
// here fails), so the reader finishes first and the writer waits; the frame
// carries the old address or the new one, whole.
TEST_F(Hooked, HardwareAddressReadersAgainstANewAddress) {
    const bytes request_for_us = ethernet_frame(broadcast_mac, peer_mac, ethernet_type::arp,
                                                arp_packet({.sender_hardware = peer_mac,
                                                            .sender_protocol = neighbour,
                                                            .target_hardware = zero_mac,
                                                            .target_protocol = us}));
    const bytes unicast_to_us = ethernet_frame(our_mac, peer_mac, 0x88b5, bytes(46, 0));
    struct Row {
        const char* name;
        std::function<void()> read;  // on a thread of its own, or kicking off a queue's thread
        bool promiscuous;
        uint16_t frame_type;  // of the frame the reader sends (0: none)
    } rows[] = {
        {"Ethernet output", [] { EXPECT_EQ(Hooked::send_to(addr("198.18.0.255"), 1, M_BCAST), 0); }, false,
         ethernet_type::ipv4},
        {"ARP input", [&] { feed(request_for_us); }, false, ethernet_type::arp},
        {"promiscuous Ethernet input", [&] { feed(unicast_to_us); }, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.promiscuous) tun0->flags.fetch_or(IFF_PROMISC_STACK);
        const window_seen inside = read_against_write(test_hook_point::ethernet_address_copy, row.read, [] {
            EXPECT_EQ(interface_set_link_address(tun0, other_mac.data(), 6), 0);
        });
        if (row.promiscuous) tun0->flags.fetch_and(~uint32_t{IFF_PROMISC_STACK});
        ASSERT_TRUE(inside.held);
        EXPECT_TRUE(inside.writers_kept_out);
        bool seen = row.frame_type == 0;
        for (const bytes& f : sent()) {
            if (type_of(f) == ethernet_type::arp && parse_arp(payload_of(f)).target_protocol == us &&
                parse_arp(payload_of(f)).operation == arp_operation::request)
                continue;  // the new address announced
            ASSERT_EQ(type_of(f), row.frame_type);
            EXPECT_TRUE(source_of(f) == our_mac || source_of(f) == other_mac);
            seen = true;
        }
        EXPECT_TRUE(seen);
        ASSERT_EQ(interface_set_link_address(tun0, our_mac.data(), 6), 0);
        sent();
        arp_flush_for_tests();
    }
}

// The receiving interface that a datagram's control data names (tun0's
// link-level address: its name, then its hardware address), taken while a
// socket's request gives tun0 a new hardware address or a new name. UDP
// input is held by the test hook inside its copy of that record; the
// writers' lock is held there (a try from here fails), and the datagram
// names tun0 whole, as it was before the change or after it.
TEST_F(Hooked, ReceivingInterfaceAgainstANewAddressOrName) {
    dgram::stack_fd udp(dgram::open(2));
    ASSERT_EQ(dgram::bind(udp.get(), "0.0.0.0", 7009), 0);
    ASSERT_EQ(dgram::set_option(udp.get(), 0, IP_RECVIF_STACK, 1), 0);
    auto rename = [&udp](const char* from, const char* to) {
        interface_request r{};
        std::strncpy(r.name, from, sizeof r.name);
        char name[16] = {};
        std::strncpy(name, to, sizeof name - 1);
        r.u.data = name;
        int error = 0;
        stack_ioctl(udp.get(), interface_command::set_name, &r, &error);
        return error;
    };
    struct Row {
        const char* name;
        std::function<int()> change, restore;
        std::string new_name;
        bytes new_hardware;
    } rows[] = {
        {"a new hardware address", [&] { return set_link_address(udp.get(), other_mac); },
         [&] { return set_link_address(udp.get(), our_mac); }, "tun0", other_mac},
        {"a new name", [&] { return rename("tun0", "wan10"); }, [&] { return rename("wan10", "tun0"); }, "wan10",
         our_mac},
    };
    // From the neighbour's port 7001 to ours, without a checksum.
    const bytes datagram =
        ipv4test::ip_packet(neighbour, us, 17, {0x1b, 0x59, 0x1b, 0x61, 0, 12, 0, 0, 'h', 'e', 'l', 'd'});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const window_seen seen = read_against_write(
            test_hook_point::link_address_copy,
            [&datagram] { ipv4_input(mbuf_from_buffer(datagram.data(), static_cast<int>(datagram.size()), 0, tun0)); },
            [&row] { EXPECT_EQ(row.change(), 0); });
        EXPECT_TRUE(seen.held);
        EXPECT_TRUE(seen.writers_kept_out);
        const dgram::datagram d = dgram::receive(udp.get());
        ASSERT_EQ(d.error, 0);
        EXPECT_EQ(d.data, "held");
        const dgram::control_entry* c = d.find(0, IP_RECVIF_STACK);
        ASSERT_NE(c, nullptr);
        const bytes& link = c->data;
        ASSERT_GE(link.size(), 8u);
        ASSERT_EQ(link[0], link.size());
        EXPECT_EQ(link[1], AF_LINK_STACK);
        const size_t name_end = 8 + size_t{link[5]};
        ASSERT_LE(name_end + link[6], link.size());
        const std::string name(link.begin() + 8, link.begin() + static_cast<long>(name_end));
        const bytes hardware(link.begin() + static_cast<long>(name_end),
                             link.begin() + static_cast<long>(name_end + link[6]));
        EXPECT_TRUE((name == "tun0" && hardware == our_mac) || (name == row.new_name && hardware == row.new_hardware))
            << name;
        ASSERT_EQ(row.restore(), 0);
        sent();  // the announcements of the new address
    }
}

}  // namespace
