// Attaching tun0 when memory runs out, and what sockets may do before the
// stack has an IPv4 address. The stack starts without any address; the
// first session brings an IPv6 one only. Its own program: the cases need a
// tun0 that no other case has attached yet, and run in order.
#include <gtest/gtest.h>

#include <memory>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/kern/stack_errno.h"
#include "stack/ipv4/stack_fixture.h"
#include "tests/stack/udp/datagram_calls.h"

namespace {

using namespace Kstn::System::Net;
using dgram::stack_fd;

int install6(const char* text) {
    socket_address_ipv6 a = make_socket_address_ipv6(ipv6_address{});
    ::inet_pton(AF_INET6, text, a.address.bytes);
    return stack_set_tunnel_address(&a, 28, 1);
}

int link_level_addresses() {
    int n = 0;
    for (interface_address* ia = tun0->addresses; ia; ia = ia->next)
        if (socket_address_family(ia->address) == AF_LINK_STACK) ++n;
    return n;
}

class AttachTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stack_init(0);
        client_ = std::make_shared<ipv4test::FakeClient>(16);
        tunnel_publish_client(client_);
    }
    static inline std::shared_ptr<ipv4test::FakeClient> client_;
};

TEST_F(AttachTest, RawSocketsWantAnInterfaceBeforeAnyAddress) {
    ASSERT_FALSE(interface_any_attached());
    stack_fd raw(dgram::open(2, 3, 255));
    ASSERT_GE(raw.get(), 0);
    EXPECT_EQ(dgram::bind(raw.get(), "0.0.0.0", 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::connect(raw.get(), "198.19.0.1", 0), STACK_EADDRNOTAVAIL);
    stack_fd raw6(dgram::open(23, 3, 58));
    ASSERT_GE(raw6.get(), 0);
    EXPECT_EQ(dgram::bind(raw6.get(), "::", 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::connect(raw6.get(), "2001:db8:ffff::1", 0), STACK_EADDRNOTAVAIL);
}

// Each allocation at attach fails once in turn: the link-level address
// (tun0 stays off the interface list), then IPv6's per-interface data
// (tun0 is on the list, the address is not installed). The session's
// next try installs it, with one link-level address on tun0.
TEST_F(AttachTest, FailedAllocationsLeaveNothingHalfDoneAndTheNextTryAttaches) {
    interface_fail_attach_allocations_for_tests(1);
    EXPECT_EQ(install6("2001:db8:1::2"), -1);
    EXPECT_FALSE(interface_any_attached());
    EXPECT_EQ(interface_find_by_name("tun0"), nullptr);
    EXPECT_FALSE(ipv6_any_address());

    interface_fail_attach_allocations_for_tests(1, 1);
    EXPECT_EQ(install6("2001:db8:1::2"), -1);
    EXPECT_EQ(interface_find_by_name("tun0"), tun0);
    EXPECT_EQ(ipv6_data_of(tun0), nullptr);
    EXPECT_FALSE(ipv6_any_address());

    ASSERT_EQ(install6("2001:db8:1::2"), 0);
    EXPECT_NE(ipv6_data_of(tun0), nullptr);
    EXPECT_TRUE(ipv6_any_address());
    EXPECT_EQ(link_level_addresses(), 1);
    EXPECT_EQ(tun0->addresses->reference_count.load(), 1);
}

// With tun0 attached but no IPv4 address yet, a raw IPv4 socket binds to
// the wildcard and connects; a specific address must still be ours, and
// UDP still wants an IPv4 address for any bind.
TEST_F(AttachTest, RawIpv4SocketBindsTheWildcardBeforeAnyIpv4Address) {
    ASSERT_TRUE(interface_any_attached());
    ASSERT_FALSE(ipv4_any_address());
    stack_fd raw(dgram::open(2, 3, 255));
    EXPECT_EQ(dgram::bind(raw.get(), "0.0.0.0", 0), 0);
    EXPECT_EQ(dgram::bind(raw.get(), "198.18.0.2", 0), STACK_EADDRNOTAVAIL);
    EXPECT_EQ(dgram::connect(raw.get(), "198.19.0.1", 0), 0);
    stack_fd udp(dgram::open(2));
    EXPECT_EQ(dgram::bind(udp.get(), "0.0.0.0", 4000), STACK_EADDRNOTAVAIL);
}

// An add request without an address finds no IPv4 address on tun0 to
// change: it is refused and makes no record, so that no peer becomes one
// of our network's (a record without an address has mask 0).
TEST_F(AttachTest, AnAddWithoutAnAddressMakesNoRecord) {
    ASSERT_TRUE(interface_any_attached());
    ASSERT_FALSE(ipv4_any_address());
    const int records = ipv4_address_record_count();
    struct {
        const char* name;
        const char* mask;  // null: none in the request
    } rows[] = {{"no mask", nullptr}, {"a /24", "255.255.255.0"}, {"the zero mask", "0.0.0.0"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ipv4_alias_request alias{};
        std::memcpy(alias.name, "tun0", 5);
        if (row.mask) alias.mask = make_socket_address_ipv4(ipv4test::addr(row.mask));
        EXPECT_EQ(ipv4_control(SIOCAIFADDR_STACK, &alias, tun0), STACK_EADDRNOTAVAIL);
        EXPECT_FALSE(ipv4_any_address());
        EXPECT_EQ(ipv4_interface_first_address(tun0), nullptr);
        EXPECT_EQ(ipv4_is_local_network(ipv4test::addr("203.0.113.9")), 0);
        EXPECT_EQ(ipv4_address_record_count(), records);
    }
}

}  // namespace
