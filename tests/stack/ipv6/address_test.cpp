// IPv6 interface addresses and the small address utilities: masks and
// prefixes, text form, common prefixes, the address requests of the glue
// and of sockets, replacing the session address, the policy table and
// source selection among several addresses.
#include <gtest/gtest.h>

#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet6/ipv6_address.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_scope.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/stack_errno.h"
#include "stack/ipv6/ipv6_fixture.h"

namespace {

using namespace ipv6test;

class AddressTest : public Ipv6Test {
protected:
    // Adds an address beside the session address (the glue would replace).
    int add(const char* text, int prefix, uint32_t flags = 0) {
        ipv6_alias_request r{};
        std::memcpy(r.name, "tun0", 5);
        r.address = sin6(text);
        r.mask.length = 28;
        r.mask.family = 23;
        ipv6_prefix_to_mask(&r.mask.address, prefix);
        r.flags = flags;
        return ipv6_control(SIOCAIFADDR_IN6, &r, tun0);
    }
    void TearDown() override {
        ipv6_retire_other_addresses(tun0, a6(stack_address));
        Ipv6Test::TearDown();
    }
};

TEST(Ipv6Utilities, MaskAndPrefix) {
    struct {
        const char* mask;
        int prefix;
    } table[] = {
        {"ffff:ffff:ffff:ffff::", 64}, {"ffff:0:ffff::", -1}, {"::", 0},      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"fe00::", 7},                 {"ff00:ff00::", -1},   {"8000::", 1},  {"ffff:ffff:ffff:ffff:8000::", 65},
    };
    for (const auto& c : table) {
        EXPECT_EQ(ipv6_mask_to_prefix(a6(c.mask)), c.prefix) << c.mask;
        if (c.prefix >= 0) {
            ipv6_address m{};
            ipv6_prefix_to_mask(&m, c.prefix);
            EXPECT_EQ(m, a6(c.mask)) << c.prefix;
        }
    }
    ipv6_address unchanged = a6("1::");
    ipv6_prefix_to_mask(&unchanged, 129);
    EXPECT_EQ(unchanged, a6("1::"));
    EXPECT_EQ(ipv6_mask_to_prefix(a6("ffff:ffff::ff"), 4), 32);  // read up to the given end
}

TEST(Ipv6Utilities, TextFormAndCommonPrefix) {
    struct {
        const char* address;
        const char* text;
    } table[] = {
        {"2001:db8::1", "2001:0db8::0001"},        {"::1", "::0001"},
        {"2001:0:1::2", "2001:0:0001::0002"},      {"::", "::"},
        {"2001:db8::", "2001:0db8::"},             {"fe80::1:0:0:2", "fe80::0001:0:0:0002"},
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
    };
    for (const auto& c : table) EXPECT_EQ(ipv6_address_to_text(a6(c.address)), c.text) << c.address;
    EXPECT_EQ(ipv6_common_prefix_length(a6("fe80::1"), a6("fe80::2")), 126);
    EXPECT_EQ(ipv6_common_prefix_length(a6("::1"), a6("::1")), 128);
    EXPECT_EQ(ipv6_common_prefix_length(a6("8000::"), a6("::")), 0);
}

TEST(Ipv6Utilities, Scopes) {
    struct {
        const char* address;
        int scope;
    } table[] = {{"fe80::1", 2}, {"fec0::1", 5}, {"ff01::1", 1}, {"ff02::1", 2}, {"ff05::1", 5},
                 {"ff0e::1", 14}, {"::1", 2},    {"::", 14},     {"2001:db8::1", 14}};
    for (const auto& c : table) EXPECT_EQ(ipv6_address_scope(a6(c.address)), c.scope) << c.address;
}

TEST_F(AddressTest, GlueInstallsTheSessionAddressWithItsPrefix) {
    ipv6_interface_address* r = ipv6_first_address(tun0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address.address, a6(stack_address));
    EXPECT_EQ(r->mask.address, a6("ffff:ffff:ffff:ffff::"));
    EXPECT_EQ(r->address_flags, 0u);
    EXPECT_EQ(r->ia.destination, nullptr);  // tun0 is no point-to-point link
    int made = ipv6_address_record_count();
    ASSERT_EQ(install6(stack_address, 0), 0);  // the same address again: the one record
    EXPECT_EQ(ipv6_first_address(tun0), r);
    EXPECT_EQ(ipv6_address_record_count(), made);
    // A query without prefix form returns the first address and its prefix.
    interface_address_request q{};
    std::memcpy(q.name, "tun0", 5);
    ASSERT_EQ(ipv6_address_request(SIOCGIFADDR_IN6_REQUEST, &q, tun0), 0);
    socket_address_ipv6 got;
    std::memcpy(&got, q.address, sizeof got);
    EXPECT_EQ(got.address, a6(stack_address));
    EXPECT_EQ(q.prefix_length, 64);
}

TEST_F(AddressTest, NewSessionAddressReplacesTheOldAndKeepsItsRecord) {
    ipv6_interface_address* old = ipv6_first_address(tun0);
    ASSERT_EQ(install6("2001:db8:1::99", 0), 0);
    ipv6_interface_address* now = ipv6_first_address(tun0);
    ASSERT_NE(now, old);
    EXPECT_EQ(now->address.address, a6("2001:db8:1::99"));
    EXPECT_EQ(ipv6_address_lookup(a6(stack_address)), nullptr);
    EXPECT_FALSE(old->ia.linked);
    EXPECT_EQ(old->address.address, a6(stack_address));  // kept, readable
    ASSERT_EQ(install6(stack_address, 0), 0);
    EXPECT_EQ(ipv6_first_address(tun0)->address.address, a6(stack_address));
    int count = 0;
    ipv6_for_each_address([&](ipv6_interface_address*) { return ++count, true; });
    EXPECT_EQ(count, 1);
}

TEST_F(AddressTest, AddressRequestTable) {
    auto request = [](unsigned long code, const char* address, int prefix, uint32_t flags = 0,
                      const char* destination = nullptr) {
        interface_address_request r{};
        std::memcpy(r.name, "tun0", 5);
        socket_address_ipv6 a = sin6(address);
        std::memcpy(r.address, &a, sizeof a);
        if (destination) {
            socket_address_ipv6 d = sin6(destination);
            std::memcpy(r.destination, &d, sizeof d);
        }
        r.prefix_length = prefix;
        r.flags = flags;
        return ipv6_address_request(code, &r, tun0);
    };
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::5", 64), 0);
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::5", 64), 0);   // update, same prefix
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::5", 48), STACK_EINVAL);
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::6", 129), STACK_EINVAL);
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::6", 0), STACK_EINVAL);  // a new address needs a mask
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:2::7", 64, 0, "2001:db8::1"), STACK_EINVAL);  // no peer on tun0
    EXPECT_EQ(request(SIOCAIFADDR_IN6_REQUEST, "2001:db8:1:3::", 64, IN6_REQUEST_PREFIX_FORM),
              STACK_EADDRNOTAVAIL);  // no link-local address to take the interface id from
    EXPECT_EQ(request(0x1234, "2001:db8:1:2::5", 64), STACK_EOPNOTSUPP);
    EXPECT_EQ(request(SIOCDIFADDR_IN6_REQUEST, "2001:db8:1:2::77", 0), STACK_EADDRNOTAVAIL);
    // A found address is for the interface to delete, and tun0 has no
    // ioctl routine.
    EXPECT_EQ(request(SIOCDIFADDR_IN6_REQUEST, "2001:db8:1:2::5", 0), STACK_EOPNOTSUPP);
    EXPECT_EQ(request(SIOCGIFADDR_IN6_REQUEST, "2001:db8:1:2::", 64, IN6_REQUEST_PREFIX_FORM), 0);
    EXPECT_EQ(request(SIOCGIFADDR_IN6_REQUEST, "2001:db8:1:2::1", 64, IN6_REQUEST_PREFIX_FORM), STACK_EINVAL);
    int records = 0;
    ipv6_for_each_address([&](ipv6_interface_address*) { return ++records, true; });
    EXPECT_EQ(records, 2);
}

TEST_F(AddressTest, ControlRequestsOfSockets) {
    ipv6_interface_request r{};
    std::memcpy(r.name, "tun0", 5);
    r.u.address = sin6(stack_address);
    ASSERT_EQ(ipv6_control(SIOCGIFNETMASK_IN6, &r, tun0), 0);
    EXPECT_EQ(r.u.address.address, a6("ffff:ffff:ffff:ffff::"));
    r.u.address = sin6(stack_address);
    ASSERT_EQ(ipv6_control(SIOCGIFAFLAG_IN6, &r, tun0), 0);
    EXPECT_EQ(r.u.flags, 0u);
    r.u.address = sin6(stack_address);
    EXPECT_EQ(ipv6_control(SIOCGIFDSTADDR_IN6, &r, tun0), STACK_EINVAL);  // not point-to-point
    r.u.address = sin6("2001:db8:9::9");
    EXPECT_EQ(ipv6_control(SIOCGIFADDR_IN6, &r, tun0), STACK_EADDRNOTAVAIL);
    r.u.address = sin6(stack_address);
    EXPECT_EQ(ipv6_control(0x8120690c, &r, tun0), STACK_EINVAL);  // the address alone
    EXPECT_EQ(ipv6_control(0x80406964, &r, tun0), STACK_EOPNOTSUPP);  // prefix requests
    EXPECT_EQ(ipv6_control(SIOCGIFADDR_IN6, &r, nullptr), STACK_EOPNOTSUPP);
    r.u.address = sin6(stack_address);
    ASSERT_EQ(ipv6_control(SIOCGIFSTAT_IN6, &r, tun0), 0);
    uint64_t received;
    std::memcpy(&received, r.u.statistics, 8);
    EXPECT_EQ(received, ipv6_data_of(tun0)->statistics.received.load());
    // Zones: tun0's interface- and link-local zones are its index.
    ASSERT_EQ(ipv6_control(SIOCGSCOPE6, &r, tun0), 0);
    EXPECT_EQ(r.u.zones[1], tun0->index);
    EXPECT_EQ(r.u.zones[2], tun0->index);
    EXPECT_EQ(r.u.zones[14], 0u);
    r.u.zones[1] = tun0->index + 1;
    EXPECT_EQ(ipv6_control(SIOCSSCOPE6, &r, tun0), STACK_EINVAL);
}

TEST_F(AddressTest, ScopeEmbeddingRoundTrip) {
    socket_address_ipv6 s = sin6("fe80::1");
    s.scope_id = tun0->index;
    ASSERT_EQ(ipv6_embed_scope(&s, false), 0);
    EXPECT_EQ(s.scope_id, 0u);
    EXPECT_EQ(ipv6_embedded_zone(s.address), tun0->index);
    ASSERT_EQ(ipv6_recover_scope(&s), 0);
    EXPECT_EQ(s.address, a6("fe80::1"));
    EXPECT_EQ(s.scope_id, tun0->index);
    socket_address_ipv6 bad = sin6("fe80::1");
    bad.scope_id = 77;
    EXPECT_EQ(ipv6_embed_scope(&bad, false), STACK_ENXIO);
    socket_address_ipv6 global = sin6("2001:db8::1");
    global.scope_id = 77;
    EXPECT_EQ(ipv6_embed_scope(&global, false), 0);  // not scoped: left as it is
    ipv6_address loopback = a6("::1");
    EXPECT_EQ(ipv6_set_address_scope(&loopback, tun0, nullptr), STACK_EINVAL);
}

TEST_F(AddressTest, PolicyTable) {
    auto policy = [](const char* prefix, const char* mask, int label) {
        address_selection_policy p{};
        p.prefix = sin6(prefix);
        p.mask = sin6(mask);
        p.label = label;
        return p;
    };
    EXPECT_EQ(address_selection_policy_lookup(a6("2001:db8::1")).label, -1);  // empty: not applicable
    address_selection_policy p = policy("2001:db8::", "ffff:ffff::", 7);
    ASSERT_EQ(ipv6_control(SIOCAADDRCTL_POLICY, &p, nullptr), 0);
    EXPECT_EQ(ipv6_control(SIOCAADDRCTL_POLICY, &p, nullptr), STACK_EEXIST);
    address_selection_policy longer = policy("2001:db8:1::ff", "ffff:ffff:ffff::", 9);  // prefix masked on add
    ASSERT_EQ(ipv6_control(SIOCAADDRCTL_POLICY, &longer, nullptr), 0);
    address_selection_policy gaps = policy("2001::", "ff00:ff00::", 3);
    EXPECT_EQ(ipv6_control(SIOCAADDRCTL_POLICY, &gaps, nullptr), STACK_EINVAL);
    address_selection_policy no_label = policy("2001::", "ffff::", -1);
    EXPECT_EQ(ipv6_control(SIOCAADDRCTL_POLICY, &no_label, nullptr), STACK_EINVAL);
    EXPECT_EQ(address_selection_policy_lookup(a6("2001:db8:1::5")).label, 9);  // longest match
    EXPECT_EQ(address_selection_policy_lookup(a6("2001:db8:2::5")).label, 7);
    EXPECT_EQ(address_selection_policy_lookup(a6("2002::5")).label, -1);
    EXPECT_EQ(ipv6_control(SIOCDADDRCTL_POLICY, &longer, nullptr), 0);
    EXPECT_EQ(ipv6_control(SIOCDADDRCTL_POLICY, &longer, nullptr), STACK_ESRCH);
    EXPECT_EQ(ipv6_control(SIOCDADDRCTL_POLICY, &p, nullptr), 0);
    EXPECT_EQ(address_selection_policy_ioctl(0x1, &p), STACK_EOPNOTSUPP);
}

TEST_F(AddressTest, SourceSelectionAmongSeveralAddresses) {
    ASSERT_EQ(add("2001:db8:2::2", 64), 0);
    ASSERT_EQ(add("2001:db8:2::3", 64, IN6_IFF_TENTATIVE), 0);
    ASSERT_EQ(add("fec0::2", 64), 0);
    ASSERT_EQ(add("2001:db8:3::3", 64, IN6_IFF_TEMPORARY), 0);
    struct {
        const char* destination;
        const char* source;
        int prefer_temporary;
    } table[] = {
        {"2001:db8:2::3", "2001:db8:2::2", -1},      // the tentative one is passed over
        {"2001:db8:2::2", "2001:db8:2::2", -1},      // the destination itself
        {"2001:db8:2:9::1", "2001:db8:2::2", -1},    // longest common prefix
        {"2001:db8:1::77", stack_address, -1},
        {"fec0::9", "fec0::2", -1},                  // a site-local peer gets the site-local address
        {"2001:db8:3::9", "2001:db8:3::3", 1},       // temporary preferred when asked
        {"2001:db8:3::9", "2001:db8:2::2", 0},       // a public one otherwise
        {"2001:db8:ffff::1", stack_address, -1},
    };
    for (const auto& c : table) {
        ipv6_packet_options options;
        options.prefer_temporary = c.prefer_temporary;
        ipv6_address source{};
        net_interface* ifp = nullptr;
        ASSERT_EQ(ipv6_select_source_address(sin6(c.destination), &options, nullptr, &ifp, &source), 0)
            << c.destination;
        EXPECT_EQ(source, a6(c.source)) << c.destination;
        EXPECT_EQ(ifp, tun0);
    }
    // Labels: a destination whose label only one candidate shares.
    address_selection_policy p{};
    p.prefix = sin6("2001:db8:2::");
    p.mask = sin6("ffff:ffff:ffff::");
    p.label = 5;
    ASSERT_EQ(address_selection_policy_add(p), 0);
    address_selection_policy q = p;
    q.prefix = sin6("2001:db8:4::");
    ASSERT_EQ(address_selection_policy_add(q), 0);
    ipv6_address source{};
    ASSERT_EQ(ipv6_select_source_address(sin6("2001:db8:4::1"), nullptr, nullptr, nullptr, &source), 0);
    EXPECT_EQ(source, a6("2001:db8:2::2"));
    address_selection_policy_delete(p);
    address_selection_policy_delete(q);
    // A bound address wins; packet info must name one of ours.
    ipv6_address bound = a6("2001:db8:2::2");
    ASSERT_EQ(ipv6_select_source_address(sin6("2001:db8:ffff::1"), nullptr, &bound, nullptr, &source), 0);
    EXPECT_EQ(source, bound);
    ipv6_packet_options info;
    info.has_packet_info = true;
    info.packet_info.address = a6("2001:db8:9::9");
    EXPECT_EQ(ipv6_select_source_address(sin6("2001:db8:ffff::1"), &info, nullptr, nullptr, &source),
              STACK_EADDRNOTAVAIL);
    info.packet_info.address = a6("2001:db8:2::3");  // tentative
    EXPECT_EQ(ipv6_select_source_address(sin6("2001:db8:ffff::1"), &info, nullptr, nullptr, &source),
              STACK_EADDRNOTAVAIL);
}

TEST_F(AddressTest, LocalNetworkAndLookups) {
    EXPECT_TRUE(ipv6_is_local_network(a6("2001:db8:1::77")));
    EXPECT_TRUE(ipv6_is_local_network(a6("fe80::9")));
    EXPECT_TRUE(ipv6_is_local_network(a6("::1")));
    EXPECT_FALSE(ipv6_is_local_network(a6("2001:db8:ffff::1")));
    EXPECT_EQ(ipv6_interface_address_by_scope(tun0, a6("2001:db8:ffff::1")), ipv6_first_address(tun0));
    ASSERT_EQ(add("2001:db8:5::5", 64, IN6_IFF_DEPRECATED), 0);
    EXPECT_EQ(ipv6_interface_address_by_scope(tun0, a6("2001:db8:5::1"))->address.address, a6(stack_address));
    EXPECT_EQ(ipv6_interface_address_by_scope(nullptr, a6("2001:db8:5::1")), nullptr);
}

}  // namespace
