// IPv6 control blocks on a list of the test's own, over a socket record of
// the test's own: bind conflicts (reuse, dual stack against IPv4 holders),
// automatic port ranges, connecting (the unspecified destination, the
// four-tuple conflict, flow labels) and the address queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket_address.h"
#include "stack/fake_socket_blocks.h"
#include "stack/ipv6/ipv6_fixture.h"

namespace {

using namespace ipv6test;
using stacktest::FakeSocket;

class Inpcb6Test : public Ipv6Test {
protected:
    void SetUp() override {
        Ipv6Test::SetUp();
        ASSERT_TRUE(blocks_.start("inpcb6-test", 1200, inpcb6_free));
    }
    void TearDown() override {
        blocks_.finish();
        Ipv6Test::TearDown();
    }
    // A block of an IPv6 socket (IPv6-only unless dual) or of an IPv4 one.
    inpcb* block(int options = 0, int type = 1, bool dual = false, int family = 23) {
        int error = 0;
        FakeSocket* s = blocks_.make(options, type, family, &error);
        EXPECT_EQ(error, 0);
        if (family == 23) {
            s->block->version_flags |= INP_IPV6;
            if (dual) {
                s->block->flags &= ~uint32_t{INP_IPV6ONLY};
                s->block->version_flags |= INP_IPV4;
            }
        }
        return s->block;
    }
    int bind(inpcb* b, const char* address, int port) {
        socket_address_ipv6 a = sin6(address ? address : "::", port);
        return inpcb6_bind(b, &a);
    }
    int connect(inpcb* b, const char* address, int port) {
        socket_address_ipv6 a = sin6(address, port);
        return inpcb6_connect(b, &a);
    }
    stacktest::FakeBlocks blocks_;
    inpcb_list& list_ = blocks_.list;
};

TEST_F(Inpcb6Test, BindConflictTable) {
    struct Case {
        const char* name;
        int first_options;
        const char* first_address;
        int second_options;
        const char* second_address;
        int type;
        int expected;
    } table[] = {
        {"two datagram sockets on [::]", 0, nullptr, 0, nullptr, 2, STACK_EADDRINUSE},
        {"both with reuse-port", SO_REUSEPORT_STACK, nullptr, SO_REUSEPORT_STACK, nullptr, 2, 0},
        {"only the second with reuse-port", 0, nullptr, SO_REUSEPORT_STACK, nullptr, 2, STACK_EADDRINUSE},
        {"the address over [::]", SO_REUSEPORT_STACK, nullptr, SO_REUSEPORT_STACK, stack_address, 1,
         STACK_EADDRINUSE},
        {"the same address twice", SO_REUSEADDR_STACK, stack_address, SO_REUSEADDR_STACK, stack_address, 1,
         STACK_EADDRINUSE},
        {"[::] over the address", 0, stack_address, 0, nullptr, 1, STACK_EADDRINUSE},
    };
    int port = 5000;
    for (const Case& c : table) {
        ++port;
        inpcb* a = block(c.first_options, c.type);
        inpcb* b = block(c.second_options, c.type);
        ASSERT_EQ(bind(a, c.first_address, port), 0) << c.name;
        EXPECT_EQ(bind(b, c.second_address, port), c.expected) << c.name;
    }
    EXPECT_EQ(bind(block(), "2001:db8:1::77", 6000), STACK_EADDRNOTAVAIL);  // not ours
    socket_address_ipv6 wrong = sin6("::", 6001);
    wrong.length = 16;
    EXPECT_EQ(inpcb6_bind(block(), &wrong), STACK_EINVAL);
    wrong = sin6("::", 6001);
    wrong.family = 2;
    EXPECT_EQ(inpcb6_bind(block(), &wrong), STACK_EAFNOSUPPORT);
    inpcb* twice = block();
    ASSERT_EQ(bind(twice, nullptr, 6002), 0);
    EXPECT_EQ(bind(twice, nullptr, 6003), STACK_EINVAL);
}

TEST_F(Inpcb6Test, DualStackAgainstAnIpv4Holder) {
    inpcb* v4 = block(0, 1, false, 2);
    socket_address_ipv4 any4 = make_socket_address_ipv4(0, htons(80));
    ASSERT_EQ(inpcb_bind(v4, &any4), 0);
    EXPECT_EQ(bind(block(0, 1, true), nullptr, 80), STACK_EADDRINUSE);  // [::]:80 takes IPv4 too
    EXPECT_EQ(bind(block(0, 1, false), nullptr, 80), 0);                // IPv6-only does not
}

TEST_F(Inpcb6Test, AutomaticPortsLieInTheirRanges) {
    for (int k = 0; k < 200; ++k) {
        inpcb* d = block();
        ASSERT_EQ(inpcb6_bind(d, nullptr), 0);
        int p = ntohs(d->connection.local_port);
        EXPECT_GE(p, 49152);
        EXPECT_LE(p, 65535);
        EXPECT_TRUE(d->flags & INP_ANONPORT);
        inpcb* h = block();
        h->flags |= INP_HIGHPORT;
        ASSERT_EQ(inpcb6_bind(h, nullptr), 0);
        EXPECT_GE(ntohs(h->connection.local_port), 49152);
        inpcb* l = block();
        l->flags |= INP_LOWPORT;
        ASSERT_EQ(inpcb6_bind(l, nullptr), 0);
        EXPECT_GE(ntohs(l->connection.local_port), 600);
        EXPECT_LE(ntohs(l->connection.local_port), 1023);
    }
}

TEST_F(Inpcb6Test, Connecting) {
    inpcb* a = block();
    EXPECT_EQ(connect(a, peer_address, 0), STACK_EADDRNOTAVAIL);
    socket_address_ipv6 v4 = sin6(peer_address, 80);
    v4.family = 2;
    EXPECT_EQ(inpcb6_connect(a, &v4), STACK_EAFNOSUPPORT);
    // The unspecified destination means ::1, which no interface of this
    // stack reaches (tun0 is no loopback): no source for it.
    EXPECT_EQ(connect(a, "::", 7), STACK_EINVAL);
    ASSERT_EQ(connect(a, peer_address, 7), 0);
    EXPECT_EQ(inpcb6_foreign(a), a6(peer_address));
    EXPECT_EQ(inpcb6_local(a), a6(stack_address));  // chosen by source selection
    EXPECT_NE(a->connection.local_port, 0);
    EXPECT_TRUE(a->flags & INP_ANONPORT);

    // Two blocks on one local port towards one peer: the second is refused.
    inpcb* b = block(SO_REUSEPORT_STACK);
    inpcb* c = block(SO_REUSEPORT_STACK);
    ASSERT_EQ(bind(b, nullptr, 8000), 0);
    ASSERT_EQ(bind(c, nullptr, 8000), 0);
    ASSERT_EQ(connect(b, peer_address, 443), 0);
    EXPECT_EQ(connect(c, peer_address, 443), STACK_EADDRINUSE);
    EXPECT_EQ(connect(c, peer_address, 444), 0);
    EXPECT_EQ(inpcb6_lookup_hash(&list_, a6(peer_address), htons(443), a6(stack_address), htons(8000), false), b);
    // Automatic flow labels: 20 random bits, the traffic class kept.
    EXPECT_NE(ntohl(b->flow_info) & IPV6_FLOW_LABEL_MASK, 0u);
    EXPECT_EQ(ntohl(b->flow_info) & ~IPV6_FLOW_LABEL_MASK, 0u);
    inpcb* quiet = block();
    quiet->flags &= ~uint32_t{INP_AUTOFLOWLABEL};
    ASSERT_EQ(connect(quiet, peer_address, 445), 0);
    EXPECT_EQ(quiet->flow_info, 0u);
}

TEST_F(Inpcb6Test, LookupsPreferTheExactBlock) {
    inpcb* listener = block(SO_REUSEPORT_STACK);
    inpcb* connected = block(SO_REUSEPORT_STACK);
    ASSERT_EQ(bind(listener, nullptr, 9000), 0);
    ASSERT_EQ(bind(connected, nullptr, 9000), 0);  // both unspecified, both reuse-port
    ASSERT_EQ(connect(connected, peer_address, 1), 0);
    inpcb* exact = block();
    ASSERT_EQ(bind(exact, stack_address, 9001), 0);
    auto lookup = [&](int foreign_port, int local_port, bool wildcard) {
        return inpcb6_lookup_hash(&list_, a6(peer_address), htons(static_cast<uint16_t>(foreign_port)),
                                  a6(stack_address), htons(static_cast<uint16_t>(local_port)), wildcard);
    };
    EXPECT_EQ(lookup(1, 9000, true), connected);
    EXPECT_EQ(lookup(2, 9000, true), listener);
    EXPECT_EQ(lookup(2, 9000, false), nullptr);
    EXPECT_EQ(lookup(2, 9001, true), exact);
    EXPECT_EQ(lookup(2, 9002, true), nullptr);
    EXPECT_EQ(inpcb6_lookup_local(&list_, a6(stack_address), htons(9001), false), exact);
    EXPECT_EQ(inpcb6_lookup_local(&list_, a6("::"), htons(9000), true), listener);
}

TEST_F(Inpcb6Test, AddressQueriesMapIpv4Blocks) {
    inpcb* b = block(0, 1, true);
    socket_address_ipv4 local = make_socket_address_ipv4(ipv4test::addr("198.18.0.2"), htons(4444));
    b->version_flags = static_cast<uint8_t>((b->version_flags & ~INP_IPV6) | INP_IPV4);  // an IPv4 connection
    ASSERT_EQ(inpcb_bind(b, &local), 0);
    socket_address* out = nullptr;
    ASSERT_EQ(inpcb6_mapped_local_address(b, &out), 0);
    const auto* a = as_ipv6(out);
    EXPECT_EQ(a->length, 28);
    EXPECT_EQ(a->family, 23);
    EXPECT_EQ(a->port, htons(4444));
    EXPECT_EQ(a->address, a6("::ffff:198.18.0.2"));
    socket_address_free(out);
    inpcb* v6 = block();
    ASSERT_EQ(bind(v6, stack_address, 4445), 0);
    ASSERT_EQ(inpcb6_mapped_local_address(v6, &out), 0);
    EXPECT_EQ(as_ipv6(out)->address, a6(stack_address));
    socket_address_free(out);
    EXPECT_EQ(inpcb6_local_address(nullptr, &out), STACK_EINVAL);
    // A link-local peer's zone, embedded while inside the stack, leaves in
    // the scope id.
    inpcb* link = block();
    inpcb6_set_foreign(link, a6("fe80:1::5"));
    link->connection.foreign_port = htons(99);
    ASSERT_EQ(inpcb6_peer_address(link, &out), 0);
    EXPECT_EQ(as_ipv6(out)->address, a6("fe80::5"));
    EXPECT_EQ(as_ipv6(out)->scope_id, 1u);
    socket_address_free(out);
}

// The blocks an error report reaches, and the error they are given.
std::vector<std::pair<inpcb*, int>> notified;
inpcb* record_notice(inpcb* b, int error) {
    notified.emplace_back(b, error);
    return b;
}

// Which blocks an error about a destination reaches: by the four-tuple
// the quoted packet names (as much of it as is given), by the flow label
// of its source when no ports are given, every block of the destination
// for a dead host; redirects and commands without an error reach nobody,
// nor do IPv4 and time-wait blocks or a report that names no destination.
TEST_F(Inpcb6Test, ErrorReportsReachTheBlocksOfTheDestination) {
    inpcb* a = block();
    inpcb* b = block();
    inpcb* other_peer = block();
    inpcb* by_flow = block();
    inpcb* ipv4 = block(0, 1, false, 2);
    inpcb* time_wait = block();
    ASSERT_EQ(bind(a, stack_address, 1111), 0);
    ASSERT_EQ(connect(a, peer_address, 80), 0);
    ASSERT_EQ(bind(b, stack_address, 1112), 0);
    ASSERT_EQ(connect(b, peer_address, 81), 0);
    ASSERT_EQ(connect(other_peer, "2001:db8:ffff::9", 80), 0);
    ASSERT_EQ(bind(by_flow, stack_address, 1113), 0);
    by_flow->flow_info = htonl(0x12345);
    ipv4->version_flags = INP_IPV4;
    inpcb6_set_foreign(ipv4, a6(peer_address));
    ASSERT_EQ(connect(time_wait, peer_address, 82), 0);
    time_wait->version_flags |= INP_TIMEWAIT;

    socket_address_ipv6 ours = sin6(stack_address);
    socket_address_ipv6 flowing = sin6(stack_address);
    flowing.flow_info = htonl(0x12345);
    socket_address_ipv6 elsewhere = sin6("2001:db8:1::99");
    socket_address_ipv6 ipv4_family = sin6(peer_address);
    ipv4_family.family = 2;
    using blocks = std::vector<inpcb*>;
    struct {
        const char* what;
        int command;
        const char* destination;  // null: the IPv4-family one
        int foreign_port, local_port;
        const socket_address_ipv6* source;
        blocks reached;
        int error;
    } cases[] = {
        {"port unreachable, four-tuple", 11, peer_address, 80, 1111, &ours, {a}, STACK_ECONNREFUSED},
        {"port unreachable, other ports", 11, peer_address, 80, 1112, &ours, {}, 0},
        {"no ports, no source", 11, peer_address, 0, 0, nullptr, {a, b}, STACK_ECONNREFUSED},
        {"another source", 11, peer_address, 0, 0, &elsewhere, {}, 0},
        {"host dead: ports and source dropped", 6, peer_address, 81, 9, &elsewhere, {a, b}, STACK_EHOSTDOWN},
        {"flow label of the source", 11, "2001:db8:ffff::5", 0, 0, &flowing, {by_flow}, STACK_ECONNREFUSED},
        {"flow label with ports", 11, "2001:db8:ffff::5", 80, 1113, &flowing, {}, 0},
        {"redirect", 14, peer_address, 0, 0, nullptr, {}, 0},
        {"no error for the command", 2, peer_address, 0, 0, nullptr, {}, 0},
        {"command 22", 22, peer_address, 0, 0, nullptr, {}, 0},
        {"negative command", -1, peer_address, 0, 0, nullptr, {}, 0},
        {"unspecified destination", 11, "::", 0, 0, nullptr, {}, 0},
        {"IPv4 family", 11, nullptr, 0, 0, nullptr, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notified.clear();
        socket_address_ipv6 destination = c.destination ? sin6(c.destination) : ipv4_family;
        inpcb6_notify_all(&list_, &destination, htons(static_cast<uint16_t>(c.foreign_port)), c.source,
                          htons(static_cast<uint16_t>(c.local_port)), c.command, nullptr, record_notice);
        blocks reached;
        for (const auto& [block, error] : notified) {
            reached.push_back(block);
            EXPECT_EQ(error, c.error);
        }
        std::sort(reached.begin(), reached.end());
        blocks expected = c.reached;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reached, expected);
    }
    time_wait->version_flags &= ~INP_TIMEWAIT;

    // A notice that frees its block (a dropped connection): the walk goes
    // on to the next block, and the freed one is gone from the list.
    socket_address_ipv6 peer = sin6(peer_address);
    notified.clear();
    inpcb6_notify_all(&list_, &peer, 0, nullptr, 0, 11, nullptr, [](inpcb* gone, int) -> inpcb* {
        notified.emplace_back(gone, 0);
        inpcb6_free(gone);
        return nullptr;
    });
    EXPECT_EQ(notified.size(), 3u);  // a, b and the one that was in time-wait
    int left = 0;
    for (inpcb* x = list_.all; x; x = x->list_next) ++left;
    EXPECT_EQ(left, 3);  // other_peer, by_flow and the IPv4 block
}

}  // namespace
