// Control blocks: bind and connect rules (reuse, wildcard conflicts,
// time-wait reuse, four-tuple conflicts, ephemeral port ranges), lookups
// and the stored IP options.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4_socket_options.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/inet/port_randomization.h"
#include "lib/stack/kern/stack_errno.h"
#include "stack/fake_socket_blocks.h"
#include "stack/ipv4/stack_fixture.h"

namespace {

using namespace ipv4test;

using stacktest::FakeSocket;

// Converts a host-order port to network order, the order the blocks store in
// connection.local_port, so port(8000) compares directly with a bound block's field.
uint16_t port(int p) { return host_to_be16(static_cast<uint16_t>(p)); }

// A null address gives 0, the wildcard, so bind(b, nullptr, p) binds any local address on port p.
socket_address_ipv4 sin(const char* a, int p) { return make_socket_address_ipv4(a ? addr(a) : 0, port(p)); }

class InpcbTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        // A fatal failure here skips the test body; the fake blocks start after the stack fixture
        // is up and are given inpcb_free as their release routine.
        ASSERT_TRUE(blocks_.start("inpcb-test", 17000, inpcb_free));
    }
    void TearDown() override {
        // Tear-down runs in the reverse order of SetUp: the fake blocks finish before the stack
        // fixture goes down.
        blocks_.finish();
        StackTest::TearDown();
    }
    // Makes a block through a fake socket with the given socket options, type and family (default
    // type 1, family 2); a family-23 block also gets INP_IPV4 so IPv4 lookups can match it. The
    // fake socket stays owned by sockets_, so the returned pointer lives until finish().
    inpcb* block(int options = 0, int type = 1, int family = 2) {
        int error = 0;
        FakeSocket* s = blocks_.make(options, type, family, &error);
        EXPECT_EQ(error, 0);
        if (family == 23) s->block->version_flags |= INP_IPV4;  // a dual-stack socket
        return s->block;
    }
    // The address is built in a local and passed by pointer; the port is in host order and
    // converted by sin().
    int bind(inpcb* b, const char* a, int p) {
        socket_address_ipv4 s = sin(a, p);
        return inpcb_bind(b, &s);
    }
    int connect(inpcb* b, const char* a, int p) {
        socket_address_ipv4 s = sin(a, p);
        return inpcb_connect(b, &s);
    }
    stacktest::FakeBlocks blocks_;
    // These references bind to members of blocks_, which must stay declared above them so it is
    // constructed first.
    inpcb_list& list_ = blocks_.list;
    std::vector<std::unique_ptr<FakeSocket>>& sockets_ = blocks_.sockets;
};

TEST_F(InpcbTest, BindConflictTable) {
    struct Case {
        const char* name;
        int first_options;
        const char* first_address;
        int second_options;
        const char* second_address;
        int expected;
    } table[] = {
        {"wildcard twice, no reuse", 0, nullptr, 0, nullptr, STACK_EADDRINUSE},
        {"wildcard twice, both reuse-port", SO_REUSEPORT_STACK, nullptr, SO_REUSEPORT_STACK, nullptr, 0},
        {"wildcard twice, only the second reuse-port", 0, nullptr, SO_REUSEPORT_STACK, nullptr, STACK_EADDRINUSE},
        {"specific over wildcard holder", SO_REUSEPORT_STACK, nullptr, SO_REUSEPORT_STACK, "198.18.0.2",
         STACK_EADDRINUSE},
        {"specific over same specific holder", SO_REUSEADDR_STACK, "198.18.0.2", SO_REUSEADDR_STACK, "198.18.0.2",
         STACK_EADDRINUSE},
        {"wildcard over specific, no reuse", 0, "198.18.0.2", 0, nullptr, STACK_EADDRINUSE},
        {"wildcard over specific, reuse-address", 0, "198.18.0.2", SO_REUSEADDR_STACK, nullptr, STACK_EADDRINUSE},
        // A group address is nobody's interface address, and binds as given.
        {"group twice, no reuse", 0, "224.1.2.3", 0, "224.1.2.3", STACK_EADDRINUSE},
        {"group twice, reuse-address shares it", SO_REUSEADDR_STACK, "224.1.2.3", SO_REUSEADDR_STACK, "224.1.2.3", 0},
    };
    // Each case takes a fresh port, 5001 for the first through 5009 for the last, so no earlier
    // holder can collide with a later case.
    int p = 5000;
    for (const Case& c : table) {
        ++p;
        inpcb* a = block(c.first_options);
        inpcb* b = block(c.second_options);
        // The first bind must succeed for the second result to test a conflict at all.
        ASSERT_EQ(bind(a, c.first_address, p), 0) << c.name;
        EXPECT_EQ(bind(b, c.second_address, p), c.expected) << c.name;
    }
    inpcb* c = block();
    EXPECT_EQ(bind(c, "198.18.0.77", 6000), STACK_EADDRNOTAVAIL);  // not ours
    inpcb* d = block();
    ASSERT_EQ(bind(d, nullptr, 6001), 0);
    EXPECT_EQ(bind(d, nullptr, 6002), STACK_EINVAL);  // bound already
}

TEST_F(InpcbTest, TimeWaitHolderIsReusedOnlyWithAMatchingOption) {
    inpcb* tw = block();
    ASSERT_EQ(bind(tw, "198.18.0.2", 7000), 0);
    // The time-wait state is forced by hand; only the options stored in timewait_socket_options
    // decide whether a reuse-port newcomer may take the address and port.
    tw->version_flags |= INP_TIMEWAIT;
    tw->timewait_socket_options = 0;
    EXPECT_EQ(bind(block(SO_REUSEPORT_STACK), "198.18.0.2", 7000), STACK_EADDRINUSE);
    tw->timewait_socket_options = SO_REUSEPORT_STACK;
    EXPECT_EQ(bind(block(SO_REUSEPORT_STACK), "198.18.0.2", 7000), 0);
}

TEST_F(InpcbTest, FourTupleConflictAndConnectKeepsTheBoundPort) {
    inpcb* a = block(SO_REUSEPORT_STACK);
    inpcb* b = block(SO_REUSEPORT_STACK);
    ASSERT_EQ(bind(a, nullptr, 8000), 0);
    ASSERT_EQ(bind(b, nullptr, 8000), 0);
    ASSERT_EQ(connect(a, "198.19.0.1", 80), 0);
    EXPECT_EQ(a->connection.local_port, port(8000));  // the bound port stays
    EXPECT_EQ(a->local_ipv4(), addr("198.18.0.2"));
    uint32_t laddr = 0, faddr = 0;
    // lport is preset to the bound port 8000 and laddr to the wildcard, the inputs connect setup
    // starts from for b.
    uint16_t lport = port(8000), fport = 0;
    inpcb* conflicting = nullptr;
    socket_address_ipv4 to = sin("198.19.0.1", 80);
    EXPECT_EQ(inpcb_connect_setup(b, &to, &laddr, &lport, &faddr, &fport, &conflicting), STACK_EADDRINUSE);
    EXPECT_EQ(conflicting, a);
    EXPECT_EQ(connect(b, "198.19.0.1", 81), 0);
    EXPECT_EQ(inpcb_lookup_hash(&list_, addr("198.19.0.1"), port(80), addr("198.18.0.2"), port(8000), false, nullptr),
              a);
}

TEST_F(InpcbTest, ConnectChecksAndSpecialDestinations) {
    inpcb* a = block();
    socket_address_ipv4 bad = sin("198.19.0.1", 80);
    // A length of 8 is refused before the family is looked at; family 23 on this IPv4 block gives
    // EAFNOSUPPORT.
    bad.length = 8;
    EXPECT_EQ(inpcb_connect(a, &bad), STACK_EINVAL);
    bad = sin("198.19.0.1", 80);
    bad.family = 23;
    EXPECT_EQ(inpcb_connect(a, &bad), STACK_EAFNOSUPPORT);
    EXPECT_EQ(connect(a, "198.19.0.1", 0), STACK_EADDRNOTAVAIL);
    ASSERT_EQ(connect(a, "0.0.0.0", 9), 0);  // the stack's own first address
    EXPECT_EQ(a->foreign_ipv4(), addr("198.18.0.2"));
    EXPECT_NE(a->connection.local_port, 0);
    EXPECT_TRUE(a->flags & INP_ANONPORT);
}

TEST_F(InpcbTest, NoIpv4AddressGives49) {
    ipv4_alias_request r{};
    r.address = make_socket_address_ipv4(addr("198.18.0.2"));
    // With the session address deleted the stack has no IPv4 address, so neither connect nor a
    // wildcard bind can choose a local address.
    ASSERT_EQ(ipv4_control(SIOCDIFADDR_STACK, &r, tun0), 0);
    EXPECT_EQ(connect(block(), "198.19.0.1", 80), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(bind(block(), nullptr, 0), STACK_EADDRNOTAVAIL);
    // The session address is reinstalled so teardown and later tests find it again.
    ASSERT_EQ(install("198.18.0.2", 0), 0);
}

TEST_F(InpcbTest, EphemeralRanges) {
    inpcb* d = block();
    ASSERT_EQ(bind(d, nullptr, 0), 0);
    // The default and high ranges both start at 49152 here; INP_LOWPORT instead draws from 600 to
    // 1023.
    int p = be16_to_host(d->connection.local_port);
    EXPECT_GE(p, 49152);
    EXPECT_LE(p, 65535);
    inpcb* h = block();
    h->flags |= INP_HIGHPORT;
    ASSERT_EQ(bind(h, nullptr, 0), 0);
    EXPECT_GE(be16_to_host(h->connection.local_port), 49152);
    inpcb* l = block();
    l->flags |= INP_LOWPORT;
    ASSERT_EQ(bind(l, nullptr, 0), 0);
    EXPECT_GE(be16_to_host(l->connection.local_port), 600);
    EXPECT_LE(be16_to_host(l->connection.local_port), 1023);

    // More than 10 automatic ports in a tick: sequential for a while.
    port_randomization.stop_counter.store(0);
    port_randomization_tick(nullptr);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(bind(block(), nullptr, 0), 0);
    port_randomization_tick(nullptr);
    EXPECT_EQ(port_randomization.stop_counter.load(), 45);
    inpcb* s1 = block();
    inpcb* s2 = block();
    ASSERT_EQ(bind(s1, nullptr, 0), 0);
    ASSERT_EQ(bind(s2, nullptr, 0), 0);
    EXPECT_EQ(be16_to_host(s2->connection.local_port), be16_to_host(s1->connection.local_port) + 1);
    // Cleared again so later tests get randomized ports.
    port_randomization.stop_counter.store(0);
}

TEST_F(InpcbTest, ExhaustedDefaultRange) {
    int bound = 0;
    // 65535 - 49152 + 1 = 16384 ports in the default range, so every one binds once and the next
    // wildcard bind finds none.
    for (int i = 0; i < 16384; ++i) bound += bind(block(), nullptr, 0) == 0;
    EXPECT_EQ(bound, 16384);
    EXPECT_EQ(bind(block(), nullptr, 0), STACK_EADDRNOTAVAIL);
}

TEST_F(InpcbTest, LookupPrefersExactThenIpv4Wildcard) {
    inpcb* v6 = block(SO_REUSEPORT_STACK, 1, 23);
    inpcb* v4 = block(SO_REUSEPORT_STACK);
    inpcb* exact = block(SO_REUSEADDR_STACK);
    ASSERT_EQ(bind(v6, nullptr, 80), 0);
    ASSERT_EQ(bind(v4, nullptr, 80), 0);
    // With wildcard lookup allowed, the IPv4 block wins over the dual-stack one holding the same
    // wildcard port.
    EXPECT_EQ(inpcb_lookup_hash(&list_, addr("198.19.0.1"), port(1234), addr("198.18.0.2"), port(80), true, nullptr),
              v4);
    // A reuse-address block cannot take a specific address under wildcard holders that both use
    // reuse-port.
    ASSERT_EQ(bind(exact, "198.18.0.2", 80), STACK_EADDRINUSE);  // the wildcard holders
    exact->flags = 0;
    // The comma expression takes the block's lock before inpcb_free receives it, the same order as
    // the two separate calls below; flags are cleared first.
    inpcb_free((stack_lock(&exact->lock), exact));
    stack_lock(&v4->lock);
    inpcb_free(v4);
    EXPECT_EQ(inpcb_lookup_hash(&list_, addr("198.19.0.1"), port(1234), addr("198.18.0.2"), port(80), true, nullptr),
              v6);
}

TEST_F(InpcbTest, AddressQueriesAndFree) {
    inpcb* a = block();
    ASSERT_EQ(connect(a, "198.19.0.1", 443), 0);
    // The list lock is dropped for the address queries and taken again before freeing.
    stack_unlock(&list_.lock);
    socket_address_ipv4* local = nullptr;
    socket_address_ipv4* peer = nullptr;
    ASSERT_EQ(inpcb_local_address(a, &local), 0);
    ASSERT_EQ(inpcb_peer_address(a, &peer), 0);
    EXPECT_EQ(local->address, addr("198.18.0.2"));
    EXPECT_EQ(peer->port, port(443));
    // The queries allocate the returned addresses; the caller deletes them.
    delete local;
    delete peer;
    // A null block gives ECONNRESET.
    EXPECT_EQ(inpcb_local_address(nullptr, &local), STACK_ECONNRESET);
    stack_lock(&list_.lock);
    FakeSocket* s = sockets_.back().get();
    stack_lock(&a->lock);
    inpcb_free(a);
    // Freeing the block released its fake socket once and cleared the socket's block pointer.
    EXPECT_EQ(s->released, 1);
    EXPECT_EQ(s->block, nullptr);
}

TEST_F(InpcbTest, StoredIpOptions) {
    inpcb* a = block();
    // A length of 6 and a negative length are both refused, and nothing is stored.
    for (int length : {6, -4}) {
        mbuf* m = mbuf_get(MT_DATA, 0);
        m->length = length;
        EXPECT_EQ(ipv4_set_options(a, 1, m), STACK_EINVAL) << length;
        EXPECT_EQ(a->ipv4_options, nullptr);
    }
    mbuf* m = mbuf_get(MT_DATA, 0);
    const uint8_t ssrr[8] = {ipv4_option::strict_source_route, 7, 4, 198, 19, 0, 1, ipv4_option::end};
    std::memcpy(m->data, ssrr, 8);
    m->length = 8;
    ASSERT_EQ(ipv4_set_options(a, 1, m), 0);
    ASSERT_NE(a->ipv4_options, nullptr);
    // The stored options start with the first hop moved out of the option, and the option that
    // follows shrinks from 7 to 3 bytes.
    EXPECT_EQ(load<uint32_t>(a->ipv4_options->data), addr("198.19.0.1"));
    EXPECT_EQ(a->ipv4_options->data[4], ipv4_option::strict_source_route);
    EXPECT_EQ(a->ipv4_options->data[5], 3);
    // Null options clear what was stored.
    EXPECT_EQ(ipv4_set_options(a, 1, nullptr), 0);
    EXPECT_EQ(a->ipv4_options, nullptr);
}

TEST_F(InpcbTest, IpLevelSocketOptions) {
    inpcb* a = block();
    auto so = std::make_unique<socket>();
    so->pcb.store(a);
    auto set = [&](int name, int value) {
        // The first field selects set (1) or get (0), the second the level (0 here); the value is
        // read or written through the int pointer.
        socket_option_request r{1, 0, name, &value, sizeof value, nullptr};
        return ipv4_socket_options(so.get(), &r, &list_);
    };
    auto get = [&](int name) {
        int value = -1;
        socket_option_request r{0, 0, name, &value, sizeof value, nullptr};
        EXPECT_EQ(ipv4_socket_options(so.get(), &r, &list_), 0);
        return value;
    };
    stack_unlock(&list_.lock);
    // The all-ones broadcast request and the high port range are apart.
    ASSERT_EQ(set(IP_ONESBCAST_STACK, 1), 0);
    EXPECT_EQ(get(IP_PORTRANGE_STACK), 0);
    EXPECT_TRUE(a->flags & INP_ONESBCAST);
    EXPECT_FALSE(a->flags & INP_HIGHPORT);
    ASSERT_EQ(set(IP_PORTRANGE_STACK, 1), 0);
    EXPECT_EQ(get(IP_PORTRANGE_STACK), 1);
    EXPECT_EQ(get(IP_ONESBCAST_STACK), 1);
    ASSERT_EQ(set(IP_ONESBCAST_STACK, 0), 0);
    EXPECT_EQ(get(IP_PORTRANGE_STACK), 1);
    EXPECT_EQ(set(IP_PORTRANGE_STACK, 3), STACK_EINVAL);
    // A minimum TTL must lie between 1 and 255; 0 and 256 are refused.
    EXPECT_EQ(set(IP_MINTTL_STACK, 0), STACK_EINVAL);
    EXPECT_EQ(set(IP_MINTTL_STACK, 256), STACK_EINVAL);
    ASSERT_EQ(set(IP_TTL_STACK, 9), 0);
    EXPECT_EQ(get(IP_TTL_STACK), 9);
    EXPECT_EQ(set(99, 1), STACK_ENOPROTOOPT);
    uint8_t odd[6] = {1, 1, 1, 1, 1, 1};
    socket_option_request r{1, 0, IP_OPTIONS_STACK, odd, sizeof odd, nullptr};
    EXPECT_EQ(ipv4_socket_options(so.get(), &r, &list_), STACK_EINVAL);
    // A negative size is refused before a buffer is filled or moved.
    for (int size : {-1, -4, -2147483647 - 1}) {
        socket_option_request negative{1, 0, IP_OPTIONS_STACK, odd, size, nullptr};
        EXPECT_EQ(ipv4_socket_options(so.get(), &negative, &list_), STACK_EINVAL) << size;
        EXPECT_EQ(a->ipv4_options, nullptr);
    }
    // Level 6 instead of 0 is refused with EINVAL even for a known option.
    socket_option_request wrong_level{0, 6, IP_TTL_STACK, odd, 4, nullptr};
    EXPECT_EQ(ipv4_socket_options(so.get(), &wrong_level, &list_), STACK_EINVAL);
    stack_lock(&list_.lock);
    // The block is detached from the socket before the socket object is destroyed at the end of
    // the test.
    so->pcb.store(nullptr);
}

}  // namespace
