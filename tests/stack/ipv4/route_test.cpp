// The routing table in the running stack (PPP mode, 198.18.0.2/24 on
// tun0, the virtual clock): records from a zone of fixed size, the flags
// and MTU the IPv4 hooks give, expiry of unused redirect-made and cloned
// routes, gateway routes and the output check, ICMP redirects, cloning
// with clone masks and the change walker, and the routes of interface
// addresses. Every case leaves the table empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/stack/inet/icmpv4.h"
#include "lib/stack/inet/ipv4_route.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/route/route.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;

socket_address_ipv4 sin(const char* a) { return make_socket_address_ipv4(addr(a)); }

class RouteTable : public StackTest {
protected:
    static void SetUpTestSuite() {
        stack_up();
        stack_clock_use_virtual();
    }
    void TearDown() override {
        EXPECT_EQ(route_count(AF_INET_STACK), 0) << "routes left behind";
        EXPECT_EQ(route_records_in_use(), 0) << "records not back in the zone";
        StackTest::TearDown();
    }
    static interface_address* ours() { return &ipv4_interface_first_address(tun0)->ia; }
    // Adds dst (with mask unless null) through gateway; optionally with
    // the interface address given and a clone mask.
    static int add(const char* dst, const char* gateway, const char* mask, uint32_t flags, rtentry** out = nullptr,
                   interface_address* ia = nullptr, const char* clone_mask = nullptr) {
        socket_address_ipv4 d = sin(dst), g = sin(gateway), m = mask ? sin(mask) : socket_address_ipv4{},
                            c = clone_mask ? sin(clone_mask) : socket_address_ipv4{};
        route_request_info info{as_socket_address(&d), as_socket_address(&g), mask ? as_socket_address(&m) : nullptr,
                                flags, clone_mask ? as_socket_address(&c) : nullptr, ia};
        return route_request_full(RTM_ADD_STACK, &info, out);
    }
    static int remove(const char* dst, const char* mask, uint32_t flags = 0) {
        socket_address_ipv4 d = sin(dst), m = mask ? sin(mask) : socket_address_ipv4{};
        return route_request(RTM_DELETE_STACK, as_socket_address(&d), nullptr, mask ? as_socket_address(&m) : nullptr,
                             flags, nullptr);
    }
    static rtentry* lookup(const char* dst, int report = 0) {
        socket_address_ipv4 d = sin(dst);
        return route_lookup(as_socket_address(&d), report, 0);
    }
    static uint32_t gateway_of(const rtentry* rt) {
        socket_address_ipv4 g;
        std::memcpy(&g, rt->gateway, sizeof g);
        return g.address;
    }
    static int redirect(const char* dst, const char* gateway, const char* source) {
        socket_address_ipv4 d = sin(dst), g = sin(gateway), s = sin(source);
        return route_redirect(as_socket_address(&d), as_socket_address(&g), nullptr,
                              route_flag::gateway | route_flag::host, as_socket_address(&s));
    }
    static void advance_seconds(int seconds) { timer_service_advance(static_cast<uint64_t>(seconds) * 1000); }
    // The default route, through the neighbour 198.18.0.1: the first hop
    // of every destination without a route of its own.
    static int add_default_route() { return add("0.0.0.0", "198.18.0.1", "0.0.0.0", route_flag::gateway); }
    static int remove_default_route() { return remove("0.0.0.0", "0.0.0.0"); }
};

TEST_F(RouteTable, HostRoutesAreFlaggedForWhatTheyReachAndTakeTheInterfaceMtu) {
    const uint32_t kinds = route_flag::broadcast | route_flag::local | route_flag::multicast;
    struct {
        const char* destination;
        uint32_t flags;
    } table[] = {{"198.18.0.255", route_flag::broadcast}, {"255.255.255.255", route_flag::broadcast},
                 {"198.18.0.2", route_flag::local},      {"224.0.0.5", route_flag::multicast},
                 {"198.18.0.9", 0}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.destination);
        rtentry* rt = nullptr;
        ASSERT_EQ(add(row.destination, "198.18.0.2", nullptr, route_flag::host, &rt), 0);
        EXPECT_EQ(rt->flags & kinds, row.flags);
        EXPECT_EQ(rt->metrics.mtu, 1500u);
        route_release(rt);
        EXPECT_EQ(remove(row.destination, nullptr, route_flag::host), 0);
    }
}

// However many destinations ask, clones stop when the zone is used up:
// lookups then get the cloning route itself and adds fail with 55, and
// deleting the cloning route gives every record back.
TEST_F(RouteTable, ClonesComeFromAZoneOfFixedSize) {
    ASSERT_EQ(add("10.0.0.0", "198.18.0.2", "255.0.0.0", route_flag::cloning), 0);
    uint32_t no_room = route_stats.no_room.load();
    int clones = 0;
    rtentry* parent = nullptr;
    for (uint32_t i = 1; i <= route_zone_capacity + 10; ++i) {
        socket_address_ipv4 d = make_socket_address_ipv4(host_to_be32(0x0a000000u | i));
        rtentry* rt = route_lookup(as_socket_address(&d), 1, 0);
        ASSERT_NE(rt, nullptr);
        if (rt->flags & route_flag::was_cloned) ++clones;
        else parent = rt;
        route_release(rt);
    }
    EXPECT_EQ(clones, route_zone_capacity - 1);
    EXPECT_NE(parent, nullptr) << "lookups past the zone's end get the cloning route";
    EXPECT_EQ(route_records_in_use(), route_zone_capacity);
    EXPECT_EQ(route_count(AF_INET_STACK), route_zone_capacity);
    EXPECT_GE(route_stats.no_room.load() - no_room, 10u);
    EXPECT_EQ(add("198.18.0.9", "198.18.0.2", nullptr, route_flag::host), STACK_ENOBUFS);
    EXPECT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
}

// Routes a redirect made, and clones, are marked when nobody holds them
// and go an hour later; a lookup in between takes the mark away, and a
// route held through its hour stays until an hour after its release.
TEST_F(RouteTable, UnusedRedirectAndClonedRoutesExpireAfterAnHour) {
    uint32_t expired = route_stats.expired.load();
    ASSERT_EQ(add_default_route(), 0);
    ASSERT_EQ(redirect("203.0.113.5", "198.18.0.7", "198.18.0.1"), 0);
    ASSERT_EQ(add("10.0.0.0", "198.18.0.2", "255.0.0.0", route_flag::cloning), 0);
    route_release(lookup("10.1.2.3", 1));
    EXPECT_EQ(route_count(AF_INET_STACK), 4);

    rtentry* held = lookup("203.0.113.5");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->flags & (route_flag::dynamic | route_flag::gateway | route_flag::host | route_flag::expiry),
              route_flag::dynamic | route_flag::gateway | route_flag::host);
    advance_seconds(static_cast<int>(ipv4_route_expiry_seconds) + 1);
    EXPECT_EQ(route_count(AF_INET_STACK), 3) << "the unused clone went, the held route stayed";
    EXPECT_EQ(route_stats.expired.load() - expired, 1u);
    route_release(held);
    advance_seconds(static_cast<int>(ipv4_route_expiry_seconds) - 1);
    EXPECT_EQ(route_count(AF_INET_STACK), 3);
    advance_seconds(2);
    EXPECT_EQ(route_count(AF_INET_STACK), 2) << "an hour after its release";
    EXPECT_EQ(route_stats.expired.load() - expired, 2u);
    rtentry* parent = lookup("10.9.9.9");
    EXPECT_FALSE(parent->flags & route_flag::expiry) << "a cloning route does not expire";
    route_release(parent);
    EXPECT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
    EXPECT_EQ(remove_default_route(), 0);
}

// The check before output: a gateway route leads to the route of its
// gateway; a loop, a missing gateway route and reject routes are refused;
// a route that went is looked up again.
TEST_F(RouteTable, OutputCheckFollowsGatewayRoutesAndRefusesWhatCannotCarry) {
    ASSERT_EQ(route_for_interface_address(ours(), RTM_ADD_STACK, 0), 0);
    rtentry* network = lookup("198.18.0.7");
    ASSERT_NE(network, nullptr);
    ASSERT_EQ(add("10.0.0.0", "198.18.0.7", "255.0.0.0", route_flag::gateway), 0);
    socket_address_ipv4 far = sin("10.1.2.3");
    rtentry* via = lookup("10.1.2.3");
    ASSERT_NE(via, nullptr);
    EXPECT_EQ(via->address, ours());

    rtentry* checked = via;
    rtentry* original = via;
    ASSERT_EQ(route_check(&checked, &original, as_socket_address(&far)), 0);
    EXPECT_EQ(checked, network) << "the gateway's route";
    EXPECT_EQ(original, via);
    EXPECT_EQ(via->gateway_route, network);
    route_release(checked);

    // Reject routes: down for the route itself, unreachable through a
    // gateway; an expiry that has passed lets packets through again.
    network->flags.fetch_or(route_flag::reject);
    checked = original = network;
    socket_address_ipv4 near = sin("198.18.0.7");
    EXPECT_EQ(route_check(&checked, &original, as_socket_address(&near)), STACK_EHOSTDOWN);
    checked = original = via;
    EXPECT_EQ(route_check(&checked, &original, as_socket_address(&far)), STACK_EHOSTUNREACH);
    network->metrics.expire = stack_calendar_seconds() + 10;
    EXPECT_EQ(route_check(&checked, &original, as_socket_address(&far)), STACK_EHOSTUNREACH);
    network->metrics.expire = stack_calendar_seconds() - 1;
    ASSERT_EQ(route_check(&checked, &original, as_socket_address(&far)), 0);
    route_release(checked);
    network->flags.fetch_and(~route_flag::reject);
    network->metrics.expire = 0;

    // A gateway under its own route leads back to it.
    ASSERT_EQ(add("172.16.0.0", "172.16.0.1", "255.240.0.0", route_flag::gateway, nullptr, ours()), 0);
    rtentry* loop = lookup("172.16.5.5");
    checked = original = loop;
    socket_address_ipv4 looped = sin("172.16.5.5");
    EXPECT_EQ(route_check(&checked, &original, as_socket_address(&looped)), STACK_ENETUNREACH);
    route_release(loop);
    EXPECT_EQ(remove("172.16.0.0", "255.240.0.0"), 0);

    // The gateway's route went: none is found again.
    route_release(network);
    ASSERT_EQ(route_for_interface_address(ours(), RTM_DELETE_STACK, 0), 0);
    checked = original = via;
    EXPECT_EQ(route_check(&checked, &original, as_socket_address(&far)), STACK_EHOSTUNREACH);
    EXPECT_EQ(via->gateway_route, nullptr);

    // The route itself went: the destination is looked up again.
    ASSERT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
    ASSERT_EQ(add("10.0.0.0", "198.18.0.2", "255.0.0.0", 0), 0);
    checked = original = via;
    ASSERT_EQ(route_check(&checked, &original, as_socket_address(&far)), 0);
    EXPECT_NE(original, via);
    EXPECT_EQ(checked, original);
    EXPECT_TRUE(checked->flags & route_flag::up);
    route_release(checked);
    route_release(via);
    EXPECT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
}

// One redirect after the other, each against the table the ones before
// left: only the current first hop may move a destination (a destination
// without a route has none), only to a neighbour, never to ourselves, and
// never off a route to an interface.
TEST_F(RouteTable, RedirectsMoveOnlyWhatTheirSenderRoutes) {
    ASSERT_EQ(route_for_interface_address(ours(), RTM_ADD_STACK, 0), 0);
    ASSERT_EQ(add("10.0.0.0", "198.18.0.7", "255.0.0.0", route_flag::gateway), 0);
    struct {
        const char* destination;
        const char* gateway;
        const char* source;
        int result;
        const char* then_via;  // the gateway of the destination's route afterwards (null: none)
        bool default_route;    // the default route through 198.18.0.1 is there from this row on
    } table[] = {
        {"203.0.113.5", "198.18.0.7", "198.19.0.1", STACK_EINVAL, nullptr, false},  // no route: no first hop
        {"203.0.113.5", "198.18.0.7", "198.18.0.1", STACK_EINVAL, nullptr, false},
        {"203.0.113.5", "198.19.0.99", "198.18.0.1", STACK_ENETUNREACH, "198.18.0.1", true},  // not a neighbour
        {"203.0.113.5", "198.18.0.2", "198.18.0.1", STACK_EHOSTUNREACH, "198.18.0.1", true},  // ourselves
        {"203.0.113.5", "198.18.0.7", "198.19.0.1", STACK_EINVAL, "198.18.0.1", true},        // not its first hop
        {"203.0.113.5", "198.18.0.7", "198.18.0.1", 0, "198.18.0.7", true},             // the default's first hop: made
        {"203.0.113.5", "198.18.0.8", "198.18.0.1", STACK_EINVAL, "198.18.0.7", true},  // its first hop no more
        {"203.0.113.5", "198.18.0.8", "198.18.0.7", 0, "198.18.0.8", true},             // its first hop: moved
        {"198.18.0.50", "198.18.0.8", "198.18.0.2", STACK_EHOSTUNREACH, "198.18.0.2", true},  // an interface's
        {"10.1.2.3", "198.18.0.8", "198.18.0.7", 0, "198.18.0.8", true},  // a network route: a host route beside
    };
    bool defaulted = false;
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.destination) + " via " + row.gateway + " from " + row.source);
        if (row.default_route && !defaulted) {
            ASSERT_EQ(add_default_route(), 0);
            defaulted = true;
        }
        uint32_t bad = route_stats.bad_redirects.load();
        EXPECT_EQ(redirect(row.destination, row.gateway, row.source), row.result);
        EXPECT_EQ(route_stats.bad_redirects.load() - bad, row.result ? 1u : 0u);
        rtentry* rt = lookup(row.destination);
        if (!row.then_via) {
            EXPECT_EQ(rt, nullptr);
            continue;
        }
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(gateway_of(rt), addr(row.then_via));
        route_release(rt);
    }
    rtentry* moved = lookup("203.0.113.5");
    EXPECT_TRUE(moved->flags & route_flag::modified);
    route_release(moved);
    rtentry* network = lookup("10.9.9.9");
    EXPECT_EQ(gateway_of(network), addr("198.18.0.7")) << "the network route stays as it was";
    route_release(network);
    EXPECT_EQ(remove("203.0.113.5", nullptr, route_flag::host), 0);
    EXPECT_EQ(remove("10.1.2.3", nullptr, route_flag::host), 0);
    EXPECT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
    EXPECT_EQ(remove_default_route(), 0);
    ASSERT_EQ(route_for_interface_address(ours(), RTM_DELETE_STACK, 0), 0);
}

// An ICMP redirect from the session reaches the table: from the first hop
// to a neighbour it makes a host route; to a gateway on no network of
// ours, or from anyone else, it is counted and ignored.
TEST_F(RouteTable, IcmpRedirectsReachTheTable) {
    ASSERT_EQ(add_default_route(), 0);
    auto redirect_packet = [](const char* gateway, const char* quoted_destination, const char* sender = "198.18.0.1") {
        std::vector<uint8_t> quoted = ip_packet(addr("198.18.0.2"), addr(quoted_destination), 17,
                                                std::vector<uint8_t>(8, 0));
        std::vector<uint8_t> icmp = {5, 1, 0, 0};
        uint32_t g = addr(gateway);
        icmp.insert(icmp.end(), reinterpret_cast<uint8_t*>(&g), reinterpret_cast<uint8_t*>(&g) + 4);
        icmp.insert(icmp.end(), quoted.begin(), quoted.end());
        uint16_t sum = static_cast<uint16_t>(
            ~checksum_fold16(internet_checksum_buffer(icmp.data(), static_cast<int>(icmp.size()))));
        std::memcpy(icmp.data() + 2, &sum, 2);
        return ip_packet(addr(sender), addr("198.18.0.2"), 1, icmp);
    };
    auto feed = [](const std::vector<uint8_t>& p) {
        ipv4_input(mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, tun0));
    };
    uint32_t ignored = icmpstat.redirects_ignored.load();
    feed(redirect_packet("198.19.0.99", "203.0.113.77"));
    feed(redirect_packet("198.18.0.9", "203.0.113.77", "198.19.0.1"));
    EXPECT_EQ(icmpstat.redirects_ignored.load() - ignored, 2u);
    EXPECT_EQ(route_count(AF_INET_STACK), 1);
    feed(redirect_packet("198.18.0.9", "203.0.113.77"));
    rtentry* rt = lookup("203.0.113.77");
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(gateway_of(rt), addr("198.18.0.9"));
    EXPECT_EQ(rt->flags & (route_flag::dynamic | route_flag::host | route_flag::gateway),
              route_flag::dynamic | route_flag::host | route_flag::gateway);
    route_release(rt);
    EXPECT_TRUE(fake_client()->take().empty()) << "a redirect is never answered";
    EXPECT_EQ(remove("203.0.113.77", nullptr, route_flag::host), 0);
    EXPECT_EQ(remove_default_route(), 0);
}

// However many redirects the first hop sends (or a forger in its name),
// the host routes they make leave the zone room for the neighbours ARP
// clones: a cloning route still clones afterwards.
TEST_F(RouteTable, RedirectsLeaveRoomForNeighbours) {
    ASSERT_EQ(add_default_route(), 0);
    ASSERT_EQ(add("198.18.0.0", "198.18.0.2", "255.255.255.0", route_flag::cloning), 0);
    const uint32_t no_room = route_stats.no_room.load();
    auto destination = [](int i) { return make_socket_address_ipv4(host_to_be32(0x0a000000u | i)); };
    auto gateway = sin("198.18.0.9"), first_hop = sin("198.18.0.1");
    int made = 0;
    for (int i = 1; i <= route_zone_capacity; ++i) {
        socket_address_ipv4 d = destination(i);
        if (route_redirect(as_socket_address(&d), as_socket_address(&gateway), nullptr,
                           route_flag::gateway | route_flag::host, as_socket_address(&first_hop)) == 0)
            ++made;
    }
    EXPECT_EQ(made, route_zone_capacity - route_neighbour_reserve - 2);
    EXPECT_EQ(route_stats.no_room.load() - no_room, static_cast<uint32_t>(route_zone_capacity - made));
    for (int n = 1; n < 255; ++n) {
        rtentry* neighbour = lookup(("198.18.0." + std::to_string(n)).c_str(), 1);
        ASSERT_NE(neighbour, nullptr);
        EXPECT_TRUE(neighbour->flags & route_flag::was_cloned) << n;
        route_release(neighbour);
    }
    EXPECT_EQ(remove("198.18.0.0", "255.255.255.0"), 0);
    for (int i = 1; i <= made; ++i) {
        socket_address_ipv4 d = destination(i);
        ASSERT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&d), nullptr, nullptr, route_flag::host, nullptr),
                  0);
    }
    EXPECT_EQ(remove_default_route(), 0);
}

// A node of the tree that cannot be made, wherever on the way down: the
// add gives 55 and leaves no node of it behind, and the same add works
// once memory is there again.
TEST_F(RouteTable, AddWhoseTreeNodeCannotBeMadeGives55AndLeavesNothing) {
    const size_t blocks = tracked_block_count();
    for (int skip : {0, 5, 23}) {
        SCOPED_TRACE(skip);
        radix_fail_node_allocations_for_tests(1, skip);
        EXPECT_EQ(add("10.20.30.0", "198.18.0.2", "255.255.255.0", 0), STACK_ENOBUFS);
        radix_fail_node_allocations_for_tests(0);
        EXPECT_EQ(tracked_block_count(), blocks) << "nodes left in the tree";
        EXPECT_EQ(lookup("10.20.30.4"), nullptr);
    }
    ASSERT_EQ(add("10.20.30.0", "198.18.0.2", "255.255.255.0", 0), 0);
    EXPECT_EQ(add("10.20.30.0", "198.18.0.2", "255.255.255.0", 0), STACK_EEXIST);
    EXPECT_EQ(remove("10.20.30.0", "255.255.255.0"), 0);
    EXPECT_EQ(tracked_block_count(), blocks);
}

// Clones take their parent's clone mask as netmask; a more specific
// cloning route added above takes over the clones it now covers, and a
// cloning route's new gateway takes its clones away.
TEST_F(RouteTable, CloneMasksAndTheChangeWalker) {
    ASSERT_EQ(add("10.0.0.0", "198.18.0.2", "255.0.0.0", route_flag::cloning), 0);
    route_release(lookup("10.1.1.5", 1));
    route_release(lookup("10.2.0.1", 1));
    EXPECT_EQ(route_count(AF_INET_STACK), 3);

    rtentry* narrower = nullptr;
    ASSERT_EQ(add("10.1.0.0", "198.18.0.2", "255.255.0.0", route_flag::cloning, &narrower), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 3) << "the clone under 10.1/16 went, the other stayed";
    rtentry* clone = lookup("10.1.1.5", 1);
    EXPECT_EQ(clone->parent, narrower);
    route_release(clone);
    socket_address_ipv4 gateway = sin("198.18.0.9");
    ASSERT_EQ(route_set_gateway(narrower, as_socket_address(&gateway)), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 3) << "the clone that took the old gateway went";
    route_release(narrower);

    ASSERT_EQ(add("10.3.0.0", "198.18.0.2", "255.255.0.0", route_flag::cloning, nullptr, nullptr,
                  "255.255.255.240"),
              0);
    rtentry* block = lookup("10.3.2.9", 1);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->flags & route_flag::was_cloned);
    EXPECT_FALSE(block->flags & route_flag::host);
    rtentry* same = lookup("10.3.2.1", 1);
    EXPECT_EQ(same, block) << "one clone for the /28";
    rtentry* other = lookup("10.3.2.17", 1);
    EXPECT_NE(other, block);
    route_release(other);
    route_release(same);
    route_release(block);
    // The mask a route keeps is a prefix: one with gaps is refused.
    EXPECT_EQ(add("10.4.0.0", "198.18.0.2", "255.0.255.0", 0), STACK_EINVAL);

    EXPECT_EQ(remove("10.3.0.0", "255.255.0.0"), 0);
    EXPECT_EQ(remove("10.1.0.0", "255.255.0.0"), 0);
    EXPECT_EQ(remove("10.0.0.0", "255.0.0.0"), 0);
}

// The route of an interface address: its network through it; a delete
// for another address finds it not theirs. A route made on the interface's
// link-level address moves to the IPv4 address its destination falls under.
TEST_F(RouteTable, RoutesOfInterfaceAddresses) {
    ASSERT_EQ(route_for_interface_address(ours(), RTM_ADD_STACK, 0), 0);
    EXPECT_EQ(route_for_interface_address(ours(), RTM_ADD_STACK, 0), STACK_EEXIST);
    rtentry* rt = lookup("198.18.0.77");
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->address, ours());
    EXPECT_EQ(gateway_of(rt), addr("198.18.0.2"));
    EXPECT_EQ(rt->flags & route_flag::gateway, 0u);
    route_release(rt);

    ipv4_alias_request alias{};
    std::memcpy(alias.name, "tun0", 5);
    alias.address = sin("198.18.0.77");
    alias.mask = sin("255.255.255.0");
    ASSERT_EQ(ipv4_control(SIOCAIFADDR_STACK, &alias, tun0), 0);
    interface_address* second = &ipv4_address_lookup(addr("198.18.0.77"))->ia;
    EXPECT_EQ(route_for_interface_address(second, RTM_DELETE_STACK, 0), STACK_ESRCH);
    ASSERT_EQ(ipv4_control(SIOCDIFADDR_STACK, &alias, tun0), 0);
    EXPECT_EQ(route_for_interface_address(ours(), RTM_DELETE_STACK, 0), 0);

    interface_address* link = interface_link_address(tun0);
    ASSERT_NE(link, nullptr);
    rtentry* made = nullptr;
    ASSERT_EQ(add("198.18.0.0", "198.18.0.2", "255.255.255.0", 0, &made, link), 0);
    EXPECT_EQ(made->address, ours()) << "moved off the link-level address";
    EXPECT_EQ(link->reference_count.load(), 1);
    route_release(made);
    EXPECT_EQ(remove("198.18.0.0", "255.255.255.0"), 0);
}

}  // namespace
