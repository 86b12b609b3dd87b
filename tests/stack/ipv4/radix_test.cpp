// The routing tree against brute-force longest-prefix matching over random
// prefixes, with deletes; and the table's add/delete/release and cloning
// rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/route/radix.h"
#include "lib/stack/route/route.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace Kstn::System::Net;

struct Prefix {
    uint32_t network;  // host order, masked
    int bits;
    socket_address_ipv4 key;
    socket_address_ipv4 mask;
    radix_node node;
};

// A zero-length prefix is special-cased because shifting a 32-bit value by 32 is undefined; for
// example, 24 bits gives 0xffffffff << 8 = 0xffffff00.
uint32_t mask_of(int bits) { return bits == 0 ? 0 : 0xffffffffu << (32 - bits); }

const socket_address* sa(const socket_address_ipv4& a) { return reinterpret_cast<const socket_address*>(&a); }

TEST(RadixTest, MatchesBruteForceLongestPrefix) {
    static radix_head* head = nullptr;  // lives as long as the program, like the stack's heads
    ASSERT_EQ(radix_head_init(&head, 32, 16), 1);
    std::mt19937 random(12345);  // reproducible test data, not a secret
    static std::vector<std::unique_ptr<Prefix>> live;  // the tree keeps pointing at them
    // Holds each (network, bits) pair currently in the tree, so the test knows ahead of time
    // whether the next add must be refused as a duplicate.
    std::set<std::pair<uint32_t, int>> present;
    // Scans every live prefix and keeps the matching one with the most bits. Duplicates are never
    // kept, so at most one prefix exists per length and the winner is unique. For example, an
    // address under both a /0 and a /8 gets the /8.
    auto brute = [&](uint32_t address) -> Prefix* {
        Prefix* best = nullptr;
        for (auto& p : live)
            if ((address & mask_of(p->bits)) == p->network && (!best || p->bits > best->bits)) best = p.get();
        return best;
    };
    // Each round adds a prefix (draws 0–5, or whenever nothing is live), deletes one (draws 6–7),
    // or probes 20 addresses (draws 8–9).
    for (int round = 0; round < 3000; ++round) {
        int action = static_cast<int>(random() % 10);
        if (action < 6 || live.empty()) {
            auto p = std::make_unique<Prefix>();
            p->bits = static_cast<int>(random() % 33);
            // Cluster the prefixes so that they nest.
            uint32_t base = (random() % 4) << 28 | (random() & 0x00ffffffu);
            p->network = base & mask_of(p->bits);
            p->key = make_socket_address_ipv4(host_to_be32(p->network));
            p->mask = make_socket_address_ipv4(host_to_be32(mask_of(p->bits)));
            p->mask.length = 8;
            radix_node* added = radix_add_route(sa(p->key), p->bits == 32 ? nullptr : sa(p->mask), head, &p->node);
            bool duplicate = present.count({p->network, p->bits}) > 0;
            EXPECT_EQ(added == nullptr, duplicate);
            // A refused Prefix is freed when `p` leaves scope, since the tree did not take its
            // node.
            if (added) {
                present.insert({p->network, p->bits});
                live.push_back(std::move(p));
            }
        } else if (action < 8) {
            size_t i = random() % live.size();
            Prefix* p = live[i].get();
            // The delete uses the same key and mask form as the add, and it must hand back this
            // prefix's own node. The record is dropped from `live` only after the tree has let go
            // of it.
            radix_node* removed = radix_delete(sa(p->key), p->bits == 32 ? nullptr : sa(p->mask), head);
            EXPECT_EQ(removed, &p->node);
            present.erase({p->network, p->bits});
            live.erase(live.begin() + static_cast<long>(i));
        } else {
            for (int k = 0; k < 20; ++k) {
                // Probes can set bits 24–27, which no stored network has, so some lookups must
                // fall back to short prefixes or find nothing.
                uint32_t address = (random() % 4) << 28 | (random() & 0x0fffffffu);
                socket_address_ipv4 key = make_socket_address_ipv4(host_to_be32(address));
                radix_node* got = radix_match(sa(key), head);
                Prefix* want = brute(address);
                // The tree's answer must be exactly the node the brute-force scan picks, or null
                // when no prefix matches; the failing address is printed in hex.
                ASSERT_EQ(got, want ? &want->node : nullptr) << std::hex << address;
            }
        }
    }
    int leaves = 0;
    // The callback counts each visited node through the void pointer and returns 0. The total must
    // equal the live count, so deleted prefixes leave no leaf behind.
    radix_walk(head, [](radix_node*, void* n) { ++*static_cast<int*>(n); return 0; }, &leaves);
    EXPECT_EQ(leaves, static_cast<int>(live.size()));
}

TEST(RadixTest, RefinesIsStrict) {
    socket_address_ipv4 m24 = make_socket_address_ipv4(host_to_be32(0xffffff00u));
    socket_address_ipv4 m16 = make_socket_address_ipv4(host_to_be32(0xffff0000u));
    // A /24 refines a /16 but not the reverse, and a mask does not refine itself.
    EXPECT_TRUE(radix_refines(sa(m24), sa(m16)));
    EXPECT_FALSE(radix_refines(sa(m16), sa(m24)));
    EXPECT_FALSE(radix_refines(sa(m24), sa(m24)));
}

TEST(RadixTest, KeysUnderALeafAndMasksWithGaps) {
    static radix_head* head = nullptr;
    ASSERT_EQ(radix_head_init(&head, 32, 16), 1);
    // These are static because the tree keeps pointing at the key, mask and node after the test
    // returns.
    static socket_address_ipv4 key = make_socket_address_ipv4(host_to_be32(0x0a010000u));
    static socket_address_ipv4 mask = make_socket_address_ipv4(host_to_be32(0xffff0000u));
    static radix_node node;
    ASSERT_NE(radix_add_route(sa(key), sa(mask), head, &node), nullptr);
    socket_address_ipv4 inside = make_socket_address_ipv4(host_to_be32(0x0a01fe09u));
    socket_address_ipv4 outside = make_socket_address_ipv4(host_to_be32(0x0a02fe09u));
    EXPECT_TRUE(radix_satisfies_leaf(sa(inside), &node, head));
    EXPECT_FALSE(radix_satisfies_leaf(sa(outside), &node, head));
    // 0xff00ff00 has zero bits between ones, so it is not a prefix, while the /16 mask is.
    socket_address_ipv4 gaps = make_socket_address_ipv4(host_to_be32(0xff00ff00u));
    EXPECT_TRUE(radix_mask_is_prefix(sa(mask), 4));
    EXPECT_FALSE(radix_mask_is_prefix(sa(gaps), 4));
}

TEST(RouteTest, TableRules) {
    ipv4test::stack_up();
    socket_address_ipv4 net = make_socket_address_ipv4(ipv4test::addr("198.18.0.0"));
    socket_address_ipv4 mask = make_socket_address_ipv4(host_to_be32(0xffffff00u));
    socket_address_ipv4 gw = make_socket_address_ipv4(ipv4test::addr("198.18.0.2"));
    socket_address_ipv4 v6key{};
    v6key.length = 16;
    v6key.family = 23;
    EXPECT_EQ(route_lookup(reinterpret_cast<socket_address*>(&v6key), 0, 0), nullptr);
    uint32_t unreachable = route_stats.unreachable.load();
    socket_address_ipv4 dst = make_socket_address_ipv4(ipv4test::addr("198.18.0.9"));
    EXPECT_EQ(route_lookup(as_socket_address(&dst), 0, 0), nullptr);
    EXPECT_EQ(route_stats.unreachable.load() - unreachable, 1u);

    ASSERT_EQ(route_request(RTM_ADD_STACK, as_socket_address(&net), as_socket_address(&gw), as_socket_address(&mask),
                            0, nullptr), 0);
    // Adding the identical network, mask and gateway a second time gives STACK_EEXIST rather than
    // a second entry.
    EXPECT_EQ(route_request(RTM_ADD_STACK, as_socket_address(&net), as_socket_address(&gw), as_socket_address(&mask),
                            0, nullptr), STACK_EEXIST);
    // This reference is taken before the delete. The entry stays readable through it, and it is
    // gone from lookups once released.
    rtentry* held = route_lookup(as_socket_address(&dst), 0, 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&net), nullptr, as_socket_address(&mask), 0, nullptr),
              0);
    // Still usable by its holder until released.
    EXPECT_EQ(held->interface, tun0);
    route_release(held);
    EXPECT_EQ(route_lookup(as_socket_address(&dst), 0, 0), nullptr);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
}

// A cloning route (no route hook here: PPP mode) clones a host route for a
// destination when the lookup asks for it, and takes its clones along when
// it is deleted, also one that is still held.
TEST(RouteTest, CloningRouteClonesOnReportAndTakesItsClonesAlong) {
    ipv4test::stack_up();
    socket_address_ipv4 net = make_socket_address_ipv4(ipv4test::addr("198.18.0.0"));
    socket_address_ipv4 mask = make_socket_address_ipv4(ipv4test::addr("255.255.255.0"));
    socket_address_ipv4 gw = make_socket_address_ipv4(ipv4test::addr("198.18.0.2"));
    socket_address_ipv4 a = make_socket_address_ipv4(ipv4test::addr("198.18.0.9"), 0x1234);
    socket_address_ipv4 b = make_socket_address_ipv4(ipv4test::addr("198.18.0.10"));
    rtentry* parent = nullptr;
    // The out-parameter gives the test a reference to the cloning route, which it gives back at
    // the end.
    ASSERT_EQ(route_request(RTM_ADD_STACK, as_socket_address(&net), as_socket_address(&gw), as_socket_address(&mask),
                            route_flag::cloning, &parent),
              0);
    EXPECT_EQ(route_count(AF_INET_STACK), 1);

    rtentry* plain = route_lookup(as_socket_address(&a), 0, 0);
    EXPECT_EQ(plain, parent) << "without report, no clone";
    route_release(plain);
    // Passing the cloning flag among the flags to ignore suppresses cloning even though a report
    // is asked for.
    rtentry* ignored = route_lookup(as_socket_address(&a), 1, route_flag::cloning);
    EXPECT_EQ(ignored, parent) << "cloning among the ignored flags";
    route_release(ignored);

    // With a report and nothing ignored, the lookup makes a host route. It is flagged cloned and
    // up, not cloning, and copies the parent's MTU and interface address.
    rtentry* clone = route_lookup(as_socket_address(&a), 1, 0);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, parent);
    EXPECT_EQ(clone->parent, parent);
    EXPECT_EQ(clone->flags & (route_flag::host | route_flag::was_cloned | route_flag::cloning | route_flag::up),
              route_flag::host | route_flag::was_cloned | route_flag::up);
    EXPECT_EQ(clone->metrics.mtu, parent->metrics.mtu);
    EXPECT_EQ(clone->address, parent->address);
    EXPECT_EQ(route_count(AF_INET_STACK), 2);
    // The clone matches its host from now on, whatever the port.
    a.port = 0x4321;
    rtentry* again = route_lookup(as_socket_address(&a), 1, 0);
    EXPECT_EQ(again, clone);
    route_release(again);
    // A second destination gets its own clone, bringing the count to three routes.
    rtentry* other = route_lookup(as_socket_address(&b), 1, 0);
    ASSERT_NE(other, nullptr);
    route_release(other);
    EXPECT_EQ(route_count(AF_INET_STACK), 3);

    // Adding the same host route replaces a clone in its way.
    EXPECT_EQ(route_request(RTM_ADD_STACK, as_socket_address(&b), as_socket_address(&gw), nullptr, route_flag::host,
                            nullptr),
              0);
    EXPECT_EQ(route_count(AF_INET_STACK), 3);
    EXPECT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&b), nullptr, nullptr, route_flag::host, nullptr), 0);

    // Deleting the cloning route removes a's clone too, even while it is held; the held clone is
    // left without the up flag.
    EXPECT_EQ(route_request(RTM_DELETE_STACK, as_socket_address(&net), nullptr, as_socket_address(&mask), 0, nullptr),
              0);
    EXPECT_EQ(route_count(AF_INET_STACK), 0) << "the clones went with their cloning route";
    EXPECT_FALSE(clone->flags & route_flag::up);
    route_release(clone);  // the held clone is freed now
    route_release(parent);
    // With no route left for a, a resolve request fails with STACK_EINVAL.
    EXPECT_EQ(route_request(RTM_RESOLVE_STACK, as_socket_address(&a), nullptr, nullptr, 0, nullptr), STACK_EINVAL);
}

}  // namespace
