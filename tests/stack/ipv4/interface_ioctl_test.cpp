// Interface requests from sockets, in the in-process stack with both
// session addresses (198.18.0.2/24 and 2001:db8:1::2/64): the address
// list, the interface's own commands (flags, metric, index, MTU, name and
// the driver's, which tun0 has none of), and the address requests of both
// families from TCP, UDP and raw sockets. Setting the up flag adds the
// routes of the IPv4 addresses; clearing it takes them away again.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/interface_ioctl.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/route/route.h"
#include "stack/ipv6/ipv6_fixture.h"
#include "tests/stack/udp/datagram_calls.h"

namespace {

using namespace ipv6test;
using dgram::stack_fd;
using ipv4test::addr;

// A request on the descriptor as an application makes it: 0 or the error.
int ioctl(int fd, unsigned long command, void* data) {
    int error = 0;
    stack_ioctl(fd, command, data, &error);
    return error;
}

interface_request named(const char* name = "tun0") {
    interface_request r{};
    std::strncpy(r.name, name, sizeof r.name);
    return r;
}

// An IPv4 request of the single-address commands.
interface_request with_ipv4(const char* address) {
    interface_request r = named();
    socket_address_ipv4 a = make_socket_address_ipv4(addr(address));
    std::memcpy(r.u.address, &a, sizeof r.u.address);
    return r;
}

socket_address_ipv4 ipv4_of(const interface_request& r) {
    socket_address_ipv4 a;
    std::memcpy(&a, r.u.address, sizeof a);
    return a;
}

struct listed {
    std::string name;
    std::vector<uint8_t> address;
};

// The entries of a list reply: a name, then a socket address of 16 bytes
// or, when longer, as long as it says.
std::vector<listed> parse_list(const std::vector<uint8_t>& bytes, int length) {
    std::vector<listed> out;
    int at = 0;
    while (at + 32 <= length) {
        listed e;
        e.name.assign(reinterpret_cast<const char*>(&bytes[static_cast<size_t>(at)]),
                      strnlen(reinterpret_cast<const char*>(&bytes[static_cast<size_t>(at)]), 16));
        int size = std::max(16, static_cast<int>(bytes[static_cast<size_t>(at + 16)]));
        e.address.assign(bytes.begin() + at + 16, bytes.begin() + at + 16 + size);
        out.push_back(e);
        at += 16 + size;
    }
    EXPECT_EQ(at, length) << "a list ends with a whole entry";
    return out;
}

class InterfaceIoctl : public Ipv6Test {
protected:
    void SetUp() override {
        Ipv6Test::SetUp();
        udp_.reset(dgram::open(2));
        udp6_.reset(dgram::open(23));
        ASSERT_GE(udp_.get(), 0);
        ASSERT_GE(udp6_.get(), 0);
    }
    void TearDown() override {
        udp_.reset();
        udp6_.reset();
        ipv6_retire_other_addresses(tun0, a6(stack_address));
        Ipv6Test::TearDown();
    }
    // tun0's flags, set through the socket request.
    int set_flags(uint32_t flags) {
        interface_request r = named();
        r.u.f.flags = static_cast<int16_t>(flags);
        r.u.f.flags_high = static_cast<int16_t>(flags >> 16);
        return ioctl(udp_.get(), interface_command::set_flags, &r);
    }
    // The address record the route to destination names (null: no route).
    static interface_address* route_address(const char* destination) {
        socket_address_ipv4 d = make_socket_address_ipv4(addr(destination));
        rtentry* rt = route_lookup(as_socket_address(&d), 0, 0);
        if (!rt) return nullptr;
        interface_address* ia = rt->address;
        route_release(rt);
        return ia;
    }
    stack_fd udp_, udp6_;
};

TEST_F(InterfaceIoctl, ListsEveryAddressAndOnlyWholeEntriesThatFit) {
    std::vector<uint8_t> buffer(4096, 0xaa);
    interface_list_request r{static_cast<int>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
    ASSERT_EQ(ioctl(udp_.get(), interface_command::list_addresses, &r), 0);
    std::vector<listed> entries = parse_list(buffer, r.length);
    ASSERT_EQ(entries.size(), 3u);
    for (const listed& e : entries) EXPECT_EQ(e.name, "tun0");
    EXPECT_EQ(entries[0].address[1], AF_LINK_STACK);
    EXPECT_EQ(entries[0].address.size(), 56u);
    socket_address_ipv4 v4;
    std::memcpy(&v4, entries[1].address.data(), sizeof v4);
    EXPECT_EQ(v4.family, AF_INET_STACK);
    EXPECT_EQ(v4.address, addr("198.18.0.2"));
    ASSERT_EQ(entries[2].address.size(), 28u);
    socket_address_ipv6 v6;
    std::memcpy(&v6, entries[2].address.data(), sizeof v6);
    EXPECT_EQ(v6.address, a6(stack_address));
    const int whole = r.length;
    EXPECT_EQ(whole, 72 + 32 + 44);

    // Shorter buffers get the whole entries that fit, and nothing is
    // written beyond the length given.
    struct {
        int given, written;
    } table[] = {{whole, whole}, {whole - 1, 72 + 32}, {100, 72}, {72, 72}, {71, 0}, {1, 0}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.given);
        std::fill(buffer.begin(), buffer.end(), 0xaa);
        interface_list_request shorter{row.given, reinterpret_cast<char*>(buffer.data())};
        ASSERT_EQ(ioctl(udp6_.get(), interface_command::list_addresses_alternate, &shorter), 0);
        EXPECT_EQ(shorter.length, row.written);
        for (size_t k = static_cast<size_t>(row.given); k < buffer.size(); ++k) ASSERT_EQ(buffer[k], 0xaa) << k;
    }
    interface_list_request empty{0, reinterpret_cast<char*>(buffer.data())};
    EXPECT_EQ(ioctl(udp_.get(), interface_command::list_addresses, &empty), STACK_EINVAL);
    interface_list_request nowhere{64, nullptr};
    EXPECT_EQ(ioctl(udp_.get(), interface_command::list_addresses, &nowhere), STACK_EFAULT);
}

TEST_F(InterfaceIoctl, InterfaceCommands) {
    interface_request r = named();
    ASSERT_EQ(ioctl(udp_.get(), interface_command::get_flags, &r), 0);
    EXPECT_EQ(static_cast<uint16_t>(r.u.f.flags), 0x802);
    EXPECT_EQ(r.u.f.flags_high, 0);
    r = named();
    ASSERT_EQ(ioctl(udp_.get(), interface_command::get_index, &r), 0);
    EXPECT_EQ(r.u.index, 1);
    r = named();
    ASSERT_EQ(ioctl(udp_.get(), interface_command::get_mtu, &r), 0);
    EXPECT_EQ(r.u.value, 1500);
    r = named();
    ASSERT_EQ(ioctl(udp_.get(), interface_command::get_capabilities, &r), 0);
    EXPECT_EQ(r.u.capabilities.requested, 0);
    EXPECT_EQ(r.u.capabilities.enabled, 0);
    r = named();
    r.u.value = 7;
    ASSERT_EQ(ioctl(udp_.get(), interface_command::set_metric, &r), 0);
    r = named();
    ASSERT_EQ(ioctl(udp_.get(), interface_command::get_metric, &r), 0);
    EXPECT_EQ(r.u.value, 7);
    r.u.value = 0;
    ASSERT_EQ(ioctl(udp_.get(), interface_command::set_metric, &r), 0);

    // Requests for the driver find none on tun0; bad MTUs are refused
    // before that; a request for a protocol goes to the socket's.
    struct {
        unsigned long command;
        int32_t value;
        int error;
    } table[] = {
        {interface_command::set_mtu, 71, STACK_EINVAL},      {interface_command::set_mtu, 65536, STACK_EINVAL},
        {interface_command::set_mtu, 72, STACK_EOPNOTSUPP},  {interface_command::set_capabilities, 0, STACK_EOPNOTSUPP},
        {0xC0206948, 0, STACK_EOPNOTSUPP},                   {0x80206936, 0, STACK_EOPNOTSUPP},
        {0xC0206999, 0, STACK_EOPNOTSUPP},
    };
    for (const auto& row : table) {
        r = named();
        r.u.value = row.value;
        EXPECT_EQ(ioctl(udp_.get(), row.command, &r), row.error) << std::hex << row.command << " " << row.value;
    }
    r = named("tun9");
    EXPECT_EQ(ioctl(udp_.get(), interface_command::get_flags, &r), STACK_ENXIO);
    EXPECT_EQ(ioctl(udp_.get(), interface_command::get_flags, nullptr), STACK_EFAULT);
    EXPECT_EQ(ioctl(udp_.get(), socket_ioctl::set_nonblocking, nullptr), STACK_EFAULT);
}

TEST_F(InterfaceIoctl, RenameMovesTheNameEverywhere) {
    char name[16] = "qx0";
    interface_request r = named();
    r.u.data = name;
    ASSERT_EQ(ioctl(udp_.get(), interface_command::set_name, &r), 0);
    EXPECT_EQ(interface_find_by_name("qx0"), tun0);
    EXPECT_EQ(interface_find_by_name("tun0"), nullptr);
    const auto* link = reinterpret_cast<const socket_address_link*>(interface_link_address(tun0)->address);
    const auto* mask = reinterpret_cast<const socket_address_link*>(interface_link_address(tun0)->netmask);
    EXPECT_EQ(link->name_length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(link->data), 3), "qx0");
    EXPECT_EQ(std::vector<uint8_t>(mask->data, mask->data + 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0}));
    r = named("qx0");
    r.u.data = name;
    EXPECT_EQ(ioctl(udp_.get(), interface_command::set_name, &r), STACK_EEXIST);
    char none[16] = "";
    r.u.data = none;
    EXPECT_EQ(ioctl(udp_.get(), interface_command::set_name, &r), STACK_EINVAL);
    char back[16] = "tun0";
    r.u.data = back;
    ASSERT_EQ(ioctl(udp_.get(), interface_command::set_name, &r), 0);
    EXPECT_EQ(interface_find_by_name("tun0"), tun0);
    EXPECT_EQ(link->name_length, 4);
    EXPECT_EQ(mask->data[3], 0xff);
}

// The IPv4 address requests reach the control entry from every kind of
// IPv4 socket; an added address stands beside the session address until
// it is deleted again.
TEST_F(InterfaceIoctl, Ipv4AddressRequestsFromSockets) {
    stack_fd tcp(dgram::open(2, 1, 6));
    stack_fd raw(dgram::open(2, 3, 255));
    for (int fd : {udp_.get(), tcp.get(), raw.get()}) {
        SCOPED_TRACE(fd);
        interface_request r = with_ipv4("198.18.0.2");
        ASSERT_EQ(ioctl(fd, 0xC0206921, &r), 0);  // get address
        EXPECT_EQ(ipv4_of(r).address, addr("198.18.0.2"));
        ASSERT_EQ(ioctl(fd, 0xC0206925, &r), 0);  // get netmask
        EXPECT_EQ(ipv4_of(r).address, addr("255.255.255.0"));
        ASSERT_EQ(ioctl(fd, 0xC0206923, &r), 0);  // get broadcast
        EXPECT_EQ(ipv4_of(r).address, addr("198.18.0.255"));
        EXPECT_EQ(ioctl(fd, 0xC0206922, &r), STACK_EINVAL);  // get destination: not point-to-point
    }

    ipv4_alias_request alias{};
    std::memcpy(alias.name, "tun0", 5);
    alias.address = make_socket_address_ipv4(addr("198.18.0.77"));
    alias.mask = make_socket_address_ipv4(addr("255.255.255.0"));
    ASSERT_EQ(ioctl(tcp.get(), SIOCAIFADDR_STACK, &alias), 0);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.77")), 1);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.2")), 1);
    // A socket binds to it, and its sends leave from it.
    stack_fd bound(dgram::open(2));
    ASSERT_EQ(dgram::bind(bound.get(), "198.18.0.77", 0), 0);
    ASSERT_EQ(dgram::send(bound.get(), "x", dgram::address("198.19.0.1", 9)), 1);
    auto frames = fake_client()->wait(1);
    ASSERT_EQ(frames.size(), 1u);
    uint32_t source;
    std::memcpy(&source, frames[0].data() + 12, 4);
    EXPECT_EQ(source, addr("198.18.0.77"));

    // The address-request form, with its checks.
    interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    socket_address_ipv4 a = make_socket_address_ipv4(addr("198.18.0.78"));
    std::memcpy(request.address, &a, sizeof a);
    request.prefix_length = 33;
    EXPECT_EQ(ioctl(udp_.get(), SIOCAIFADDR_REQUEST, &request), STACK_EINVAL);
    request.prefix_length = 24;
    request.flags = 0x8000;
    EXPECT_EQ(ioctl(udp_.get(), SIOCAIFADDR_REQUEST, &request), STACK_EINVAL);
    request.flags = 0;
    ASSERT_EQ(ioctl(udp_.get(), SIOCAIFADDR_REQUEST, &request), 0);
    EXPECT_EQ(ipv4_is_local_address(addr("198.18.0.78")), 1);

    for (const char* gone : {"198.18.0.77", "198.18.0.78"}) {
        interface_request r = with_ipv4(gone);
        ASSERT_EQ(ioctl(raw.get(), SIOCDIFADDR_STACK, &r), 0) << gone;
        EXPECT_EQ(ipv4_is_local_address(addr(gone)), 0);
        EXPECT_EQ(ioctl(raw.get(), SIOCDIFADDR_STACK, &r), STACK_EADDRNOTAVAIL);
    }
    EXPECT_EQ(ipv4_interface_first_address(tun0)->address.address, addr("198.18.0.2"));
}

// The single-address set commands from a socket: a netmask, then an
// address (taken out of the hash under its old value and in under the new,
// its network and broadcast derived under the netmask set), a broadcast
// address of its own, and a destination, which tun0 (not point-to-point)
// has none of. Back to the session address afterwards.
TEST_F(InterfaceIoctl, Ipv4SetCommandsFromASocket) {
    ipv4_interface_address* session = ipv4_interface_first_address(tun0);
    auto set = [this](unsigned long command, const char* address) {
        interface_request r = with_ipv4(address);
        return ioctl(udp_.get(), command, &r);
    };
    auto get = [this](unsigned long command) {
        interface_request r = with_ipv4("0.0.0.0");  // no such address: the interface's current one
        EXPECT_EQ(ioctl(udp_.get(), command, &r), 0);
        return ipv4_of(r).address;
    };
    ASSERT_EQ(set(0x80206916, "255.255.0.0"), 0);  // set netmask
    EXPECT_EQ(get(0xC0206925), addr("255.255.0.0"));
    ASSERT_EQ(set(0x8020690C, "198.18.5.9"), 0);  // set address
    EXPECT_EQ(ipv4_interface_first_address(tun0), session);
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.5.9")), session);
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.2")), nullptr);
    EXPECT_EQ(get(0xC0206921), addr("198.18.5.9"));
    EXPECT_EQ(get(0xC0206923), addr("198.18.255.255"));
    EXPECT_EQ(ipv4_is_broadcast(addr("198.18.255.255"), tun0), 1);
    EXPECT_EQ(ipv4_is_local_network(addr("198.18.77.1")), 1);
    ASSERT_EQ(set(0x80206913, "198.18.127.255"), 0);  // set broadcast
    EXPECT_EQ(get(0xC0206923), addr("198.18.127.255"));
    EXPECT_EQ(ipv4_broadcast_lookup(addr("198.18.127.255"), tun0), session);
    EXPECT_EQ(set(0x8020690E, "198.19.0.1"), STACK_EINVAL);  // set destination
    EXPECT_EQ(get(0xC0206923), addr("198.18.127.255")) << "the broadcast address stays";

    ASSERT_EQ(set(0x80206916, "255.255.255.0"), 0);
    ASSERT_EQ(set(0x8020690C, "198.18.0.2"), 0);
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.2")), session);
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.5.9")), nullptr);
    EXPECT_EQ(get(0xC0206923), addr("198.18.0.255"));
    EXPECT_EQ(ipv4_is_local_network(addr("198.18.77.1")), 0);
}

// The IPv6 address requests from every kind of IPv6 socket: queries, an
// address added in both request forms, the address-request query; a
// delete is the interface's, and tun0 has no routine for it.
TEST_F(InterfaceIoctl, Ipv6AddressRequestsFromSockets) {
    stack_fd tcp6(dgram::open(23, 1, 6));
    stack_fd icmp6(dgram::open(23, 3, 58));
    auto with_ipv6 = [](const char* text) {
        ipv6_interface_request r{};
        std::memcpy(r.name, "tun0", 5);
        r.u.address = sin6(text);
        return r;
    };
    for (int fd : {udp6_.get(), tcp6.get(), icmp6.get()}) {
        SCOPED_TRACE(fd);
        ipv6_interface_request r = with_ipv6(stack_address);
        ASSERT_EQ(ioctl(fd, SIOCGIFADDR_IN6, &r), 0);
        EXPECT_EQ(r.u.address.address, a6(stack_address));
        r = with_ipv6(stack_address);
        ASSERT_EQ(ioctl(fd, SIOCGIFNETMASK_IN6, &r), 0);
        EXPECT_EQ(r.u.address.address, a6("ffff:ffff:ffff:ffff::"));
        r = with_ipv6(stack_address);
        ASSERT_EQ(ioctl(fd, SIOCGIFAFLAG_IN6, &r), 0);
        EXPECT_EQ(r.u.flags, 0u);
        r = with_ipv6("2001:db8:1::99");
        EXPECT_EQ(ioctl(fd, SIOCGIFADDR_IN6, &r), STACK_EADDRNOTAVAIL);
    }

    interface_address_request request{};
    std::memcpy(request.name, "tun0", 5);
    socket_address_ipv6 a = sin6("2001:db8:1::77");
    std::memcpy(request.address, &a, sizeof a);
    request.prefix_length = 64;
    ASSERT_EQ(ioctl(udp6_.get(), SIOCAIFADDR_IN6_REQUEST, &request), 0);
    EXPECT_NE(ipv6_address_lookup(a6("2001:db8:1::77")), nullptr);
    EXPECT_NE(ipv6_address_lookup(a6(stack_address)), nullptr);

    ipv6_alias_request alias{};
    std::memcpy(alias.name, "tun0", 5);
    alias.address = sin6("2001:db8:2::5");
    alias.mask.length = 28;
    alias.mask.family = 23;
    ipv6_prefix_to_mask(&alias.mask.address, 64);
    ASSERT_EQ(ioctl(tcp6.get(), SIOCAIFADDR_IN6, &alias), 0);
    EXPECT_NE(ipv6_address_lookup(a6("2001:db8:2::5")), nullptr);

    interface_address_request query{};
    std::memcpy(query.name, "tun0", 5);
    ASSERT_EQ(ioctl(icmp6.get(), SIOCGIFADDR_IN6_REQUEST, &query), 0);
    socket_address_ipv6 first;
    std::memcpy(&first, query.address, sizeof first);
    EXPECT_EQ(first.address, a6(stack_address));
    EXPECT_EQ(query.prefix_length, 64);

    ipv6_interface_request gone = with_ipv6("2001:db8:2::5");
    EXPECT_EQ(ioctl(udp6_.get(), SIOCDIFADDR_IN6, &gone), STACK_EOPNOTSUPP);
}

// Up adds the route of each IPv4 address (one per network: a second
// address of the network finds it there); a deleted address hands its
// route to the other one; down takes the routes away, from every address.
TEST_F(InterfaceIoctl, UpAndDownMoveTheRoutesOfTheAddresses) {
    ipv4_alias_request alias{};
    std::memcpy(alias.name, "tun0", 5);
    alias.address = make_socket_address_ipv4(addr("198.18.0.77"));
    alias.mask = make_socket_address_ipv4(addr("255.255.255.0"));
    ASSERT_EQ(ioctl(udp_.get(), SIOCAIFADDR_STACK, &alias), 0);
    interface_address* session = &ipv4_address_lookup(addr("198.18.0.2"))->ia;
    interface_address* second = &ipv4_address_lookup(addr("198.18.0.77"))->ia;

    // Up; the bits a flags request cannot change (point-to-point,
    // promiscuous, broadcast) keep their values.
    ASSERT_EQ(set_flags(0x111), 0);
    EXPECT_EQ(tun0->flags, 0x803u);
    EXPECT_EQ(route_count(AF_INET_STACK), 1);
    EXPECT_EQ(route_address("198.18.0.9"), session);
    EXPECT_TRUE(session->flags & interface_address_routed);
    EXPECT_FALSE(second->flags & interface_address_routed);
    // Down with both: neither keeps the route (neither hands it to the
    // other on its way down); up gives it back.
    ASSERT_EQ(set_flags(0x802), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
    EXPECT_FALSE((session->flags | second->flags) & interface_address_routed);
    ASSERT_EQ(set_flags(0x803), 0);
    EXPECT_EQ(route_address("198.18.0.9"), session);

    interface_request r = with_ipv4("198.18.0.2");
    ASSERT_EQ(ioctl(udp_.get(), SIOCDIFADDR_STACK, &r), 0);
    EXPECT_EQ(route_address("198.18.0.9"), second) << "handed to the other address of the network";
    ASSERT_EQ(ipv4test::install("198.18.0.2", 0), 0);  // a new session address: the other one goes
    EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.77")), nullptr);
    interface_address* now = &ipv4_interface_first_address(tun0)->ia;
    EXPECT_EQ(route_address("198.18.0.9"), now) << "handed on to the new session address";
    EXPECT_EQ(route_count(AF_INET_STACK), 1);

    ASSERT_EQ(set_flags(0x802), 0);
    EXPECT_EQ(tun0->flags, 0x802u);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
    EXPECT_FALSE(now->flags & interface_address_routed);
    ASSERT_EQ(set_flags(0x803), 0);
    EXPECT_EQ(route_address("198.18.0.9"), now);
    ASSERT_EQ(set_flags(0x803), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 1) << "already up: nothing more";
    ASSERT_EQ(set_flags(0x802), 0);
    EXPECT_EQ(route_count(AF_INET_STACK), 0);
}

// A set-address request with an address of another family is refused
// before it touches the record: the record keeps its address and its
// place in the hash, where the other family's bytes would have put it.
TEST_F(InterfaceIoctl, Ipv4SetAddressWantsAnIpv4Address) {
    ipv4_interface_address* session = ipv4_interface_first_address(tun0);
    for (uint8_t family : {uint8_t{0}, uint8_t{AF_INET6_STACK}, uint8_t{AF_LINK_STACK}}) {
        SCOPED_TRACE(static_cast<int>(family));
        interface_request r = with_ipv4("198.18.5.9");
        r.u.address[1] = family;
        EXPECT_EQ(ioctl(udp_.get(), 0x8020690C, &r), STACK_EAFNOSUPPORT);
        EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.2")), session);
        EXPECT_EQ(ipv4_address_lookup(addr("198.18.5.9")), nullptr);
        interface_request got = with_ipv4("198.18.0.2");
        ASSERT_EQ(ioctl(udp_.get(), 0xC0206921, &got), 0);  // get address
        EXPECT_EQ(ipv4_of(got).family, AF_INET_STACK);
        EXPECT_EQ(ipv4_of(got).address, addr("198.18.0.2"));
    }
}

// A new session address retires the old ones. Two old addresses of one
// network do not hand its route to each other on their way out: the route
// goes to the new address when it is of that network, else away.
TEST_F(InterfaceIoctl, RetiredAddressesKeepNoRouteOfTheirNetwork) {
    struct {
        const char* new_address;
        bool keeps_the_route;  // the new address is of the old network
    } cases[] = {{"198.18.0.5", true}, {"198.18.1.5", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_address);
        ipv4_alias_request alias{};
        std::memcpy(alias.name, "tun0", 5);
        alias.address = make_socket_address_ipv4(addr("198.18.0.77"));
        alias.mask = make_socket_address_ipv4(addr("255.255.255.0"));
        ASSERT_EQ(ioctl(udp_.get(), SIOCAIFADDR_STACK, &alias), 0);
        ASSERT_EQ(set_flags(0x803), 0);
        ASSERT_EQ(route_count(AF_INET_STACK), 1);
        ASSERT_NE(route_address("198.18.0.9"), nullptr);

        ASSERT_EQ(ipv4test::install(c.new_address, 0), 0);
        EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.2")), nullptr);
        EXPECT_EQ(ipv4_address_lookup(addr("198.18.0.77")), nullptr);
        interface_address* now = &ipv4_interface_first_address(tun0)->ia;
        if (c.keeps_the_route) {
            EXPECT_EQ(route_address("198.18.0.9"), now) << "the new address of the network takes its route";
            EXPECT_EQ(route_count(AF_INET_STACK), 1);
        } else {
            EXPECT_EQ(route_address("198.18.0.9"), nullptr) << "a retired address kept the route";
            EXPECT_EQ(route_count(AF_INET_STACK), 0);
        }

        ASSERT_EQ(set_flags(0x802), 0);
        EXPECT_EQ(route_count(AF_INET_STACK), 0);
        ASSERT_EQ(ipv4test::install("198.18.0.2", 0), 0);
    }
}

// Link-level addresses: tun0 has none in PPP mode, so only an empty one
// is taken; a socket address longer than its union is refused.
TEST_F(InterfaceIoctl, LinkAddressOfTheRightLengthOnly) {
    interface_request r = named();
    r.u.address[0] = 6;
    EXPECT_EQ(ioctl(udp_.get(), interface_command::set_link_address, &r), STACK_EINVAL);
    r.u.address[0] = 15;
    EXPECT_EQ(ioctl(udp_.get(), interface_command::set_link_address, &r), STACK_EINVAL);
    r.u.address[0] = 0;
    EXPECT_EQ(ioctl(udp_.get(), interface_command::set_link_address, &r), 0);
}

}  // namespace
