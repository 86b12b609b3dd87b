// IPv6-level socket options on real IPv6 TCP sockets of the in-process
// stack (get and set through the protocol's control output, as the socket
// layer calls it), and the checksum-offset option of raw IPv6 sockets.
#include <gtest/gtest.h>

#include <vector>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/tcp/tcp_protocol.h"
#include "stack/ipv6/ipv6_fixture.h"

namespace {

using namespace ipv6test;

class OptionsTest : public Ipv6Test {
protected:
    void SetUp() override {
        Ipv6Test::SetUp();
        // Opens the IPv6 TCP socket that every case works on; the fixture's pool baseline is taken
        // before it, so TearDown must close it before the base TearDown compares the pools.
        ASSERT_EQ(socket_create(23, &so_, SOCKET_STREAM, 6), 0);
    }
    void TearDown() override {
        socket_close(so_);
        Ipv6Test::TearDown();
    }
    // Builds a set request (direction 1) and hands it straight to the protocol's control output,
    // as the socket layer would; level 0 instead of the IPv6 level lets a case try the IP level.
    int set(int name, const void* value, int size, int level = IPPROTO_IPV6_LEVEL) {
        call_context c = process_context();
        socket_option_request r{1, level, name, const_cast<void*>(value), size, &c};
        return so_->protocol->control_output(so_, &r);
    }
    int set_int(int name, int value) { return set(name, &value, 4); }
    // The value read back (its length in *size when asked).
    int get(int name, void* value, int* size) {
        // Each call takes a fresh process context, so the request carries the caller's privileges
        // as seen from process context.
        call_context c = process_context();
        socket_option_request r{0, IPPROTO_IPV6_LEVEL, name, value, *size, &c};
        int e = so_->protocol->control_output(so_, &r);
        *size = r.size;
        return e;
    }
    int get_int(int name, int* error = nullptr) {
        // -12345 is a sentinel: if control output writes nothing, the sentinel comes back, so a
        // missed read shows up as a wrong value.
        int value = -12345, size = 4;
        int e = get(name, &value, &size);
        if (error) *error = e;
        return value;
    }
    // The control block is shared with RawChecksumOffset, which points its own socket record at
    // it.
    inpcb* block() { return static_cast<inpcb*>(so_->pcb.load()); }
    Kstn::System::Net::socket* so_ = nullptr;
};

TEST_F(OptionsTest, SetAndGetTable) {
    struct {
        const char* what;
        int name;
        int value;
        int set_result;
        int read_back;  // -12345: not read
    } table[] = {
        {"IPv6-only off", IPV6_V6ONLY_OPT, 0, 0, 0},
        {"IPv6-only on", IPV6_V6ONLY_OPT, 1, 0, 1},
        {"unicast hops", IPV6_UNICAST_HOPS_OPT, 33, 0, 33},
        {"unicast hops beyond 255", IPV6_UNICAST_HOPS_OPT, 256, STACK_EINVAL, 33},
        {"unicast hops below -1", IPV6_UNICAST_HOPS_OPT, -2, STACK_EINVAL, 33},
        {"low port range", IPV6_PORTRANGE_OPT, 2, 0, 2},
        {"no such port range", IPV6_PORTRANGE_OPT, 3, STACK_EINVAL, 2},
        {"receive hop-by-hop needs a privilege", IPV6_RECVHOPOPTS_OPT, 1, STACK_EPERM, 0},
        {"receive destination options too", IPV6_RECVDSTOPTS_OPT, 1, STACK_EPERM, 0},
        {"and before a routing header", IPV6_RECVRTHDRDSTOPTS_OPT, 1, STACK_EPERM, 0},
        {"RFC 2292 hop-by-hop", IPV6_2292HOPOPTS_OPT, 1, STACK_EPERM, 0},
        {"receive packet info", IPV6_RECVPKTINFO_OPT, 1, 0, 1},
        {"receive traffic class", IPV6_RECVTCLASS_OPT, 1, 0, 1},
        {"path-MTU reports mean nothing to TCP", IPV6_RECVPATHMTU_OPT, 1, 0, 0},
        {"automatic flow labels off", IPV6_AUTOFLOWLABEL_OPT, 0, 0, 0},
        {"hop limit is per send", IPV6_HOPLIMIT_OPT, 7, STACK_ENOPROTOOPT, -12345},
        {"minimum MTU always", IPV6_USE_MIN_MTU_OPT, 1, 0, 1},
        {"minimum MTU 2", IPV6_USE_MIN_MTU_OPT, 2, STACK_EINVAL, 1},
        {"traffic class", IPV6_TCLASS_OPT, 0x2e, 0, 0x2e},
        {"traffic class beyond 255", IPV6_TCLASS_OPT, 256, STACK_EINVAL, 0x2e},
        {"do not fragment is cleared on TCP", IPV6_DONTFRAG_OPT, 1, 0, 0},
        {"prefer temporary addresses", IPV6_PREFER_TEMPADDR_OPT, 1, 0, 1},
        {"below the option numbers", 3, 1, STACK_ENOPROTOOPT, -12345},
        {"above them", 64, 1, STACK_ENOPROTOOPT, -12345},
        {"unknown", 30, 1, STACK_ENOPROTOOPT, -12345},
    };
    // Rows run in order and build on each other: a refused set must leave the previous value, so
    // "unicast hops beyond 255" reads back the 33 from the row before. Privileged rows read back 0
    // because nothing was stored.
    for (const auto& c : table) {
        EXPECT_EQ(set_int(c.name, c.value), c.set_result) << c.what;
        if (c.read_back != -12345) {
            EXPECT_EQ(get_int(c.name), c.read_back) << c.what;
        }
    }
    // The "low port range" row (value 2) marks the control block, and the refused value 3 after it
    // did not clear the mark.
    EXPECT_TRUE(block()->flags & INP_LOWPORT);
    int one = 1;
    EXPECT_EQ(set(IPV6_V6ONLY_OPT, &one, 2), STACK_EINVAL);        // a 4-byte integer
    EXPECT_EQ(set(IPV6_V6ONLY_OPT, &one, 4, 0), STACK_EINVAL);     // IP level on an IPv6 socket
    int e = 0;
    // Path MTU is read-only and needs a connection; on this unconnected socket only the error is
    // checked.
    get_int(IPV6_PATHMTU_OPT, &e);
    EXPECT_EQ(e, STACK_ENOTCONN);
}

TEST_F(OptionsTest, Ipv6OnlyCannotChangeOnceBound) {
    ASSERT_EQ(set_int(IPV6_V6ONLY_OPT, 0), 0);
    // Turning IPv6-only off lets the control block also carry IPv4-mapped traffic.
    EXPECT_TRUE(block()->version_flags & INP_IPV4);
    socket_address_ipv6 any = sin6("::", 0);
    call_context c = process_context();
    // After the bind, IPv6-only is frozen: both the same and the other value are refused.
    ASSERT_EQ(so_->protocol->requests->bind(so_, as_socket_address(&any), &c), 0);
    EXPECT_EQ(set_int(IPV6_V6ONLY_OPT, 1), STACK_EINVAL);
    EXPECT_EQ(set_int(IPV6_V6ONLY_OPT, 0), STACK_EINVAL);
    // Unicast hops -1 serves the IPv4-mapped side too: its TTL is 64.
    ASSERT_EQ(set_int(IPV6_UNICAST_HOPS_OPT, 200), 0);
    EXPECT_EQ(block()->ttl, 200);
    ASSERT_EQ(set_int(IPV6_UNICAST_HOPS_OPT, -1), 0);
    EXPECT_EQ(block()->ttl, 64);
}

TEST_F(OptionsTest, StickyPacketInfoAndHeaders) {
    ipv6_packet_info info{};
    // Packet info must be exactly the 20-byte record; 19 bytes fails on size before the interface
    // index is looked at.
    EXPECT_EQ(set(IPV6_PKTINFO_OPT, &info, 19), STACK_EINVAL);
    info.interface_index = 99;
    // Index 99 names no interface; the test's tunnel index is accepted.
    EXPECT_EQ(set(IPV6_PKTINFO_OPT, &info, 20), STACK_ENXIO);
    info.interface_index = tun0->index;
    EXPECT_EQ(set(IPV6_PKTINFO_OPT, &info, 20), 0);
    ipv6_packet_info back{};
    int size = sizeof back;
    ASSERT_EQ(get(IPV6_PKTINFO_OPT, &back, &size), 0);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(back.interface_index, tun0->index);
    info.address = a6(stack_address);  // a TCP socket names no source this way
    EXPECT_EQ(set(IPV6_PKTINFO_OPT, &info, 20), STACK_EINVAL);
    // Headers: hop-by-hop and destination options need a privilege; the
    // only routing header there was, type 0, is refused (RFC 5095).
    std::vector<uint8_t> options = {59, 0, 1, 4, 0, 0, 0, 0};
    EXPECT_EQ(set(IPV6_HOPOPTS_OPT, options.data(), 8), STACK_EPERM);
    EXPECT_EQ(set(IPV6_DSTOPTS_OPT, options.data(), 8), STACK_EPERM);
    EXPECT_EQ(set(IPV6_RTHDRDSTOPTS_OPT, options.data(), 8), STACK_EPERM);
    std::vector<uint8_t> type0(40, 0);
    type0[1] = 4;  // two addresses
    type0[3] = 2;  // segments left
    // Length byte 4 means 4 × 8 + 8 = 40 bytes: an 8-byte start plus two 16-byte addresses,
    // matching the buffer size.
    EXPECT_EQ(set(IPV6_RTHDR_OPT, type0.data(), 40), STACK_EINVAL);
    // A null value with size 0 clears the sticky routing header, so the read back reports length
    // 0.
    EXPECT_EQ(set(IPV6_RTHDR_OPT, nullptr, 0), 0);
    size = 64;
    uint8_t header[64];
    ASSERT_EQ(get(IPV6_RTHDR_OPT, header, &size), 0);
    EXPECT_EQ(size, 0);
    // RFC 2292 packet options: control records replace the sticky record.
    uint32_t record[4] = {16, IPPROTO_IPV6_LEVEL, IPV6_TCLASS_OPT, 0x48};
    ASSERT_EQ(set(IPV6_2292PKTOPTIONS_OPT, record, sizeof record), 0);
    EXPECT_EQ(get_int(IPV6_TCLASS_OPT), 0x48);
    uint32_t bad[3] = {40, IPPROTO_IPV6_LEVEL, IPV6_TCLASS_OPT};  // longer than the buffer
    EXPECT_EQ(set(IPV6_2292PKTOPTIONS_OPT, bad, sizeof bad), STACK_EINVAL);
    EXPECT_EQ(get_int(IPV6_TCLASS_OPT), 0);  // gone with the failed replace
    // RFC 2292 mode turns the RFC 3542 numbers off.
    ASSERT_EQ(set_int(IPV6_2292PKTINFO_OPT, 1), 0);
    EXPECT_EQ(set_int(IPV6_RECVPKTINFO_OPT, 1), STACK_EINVAL);
    EXPECT_EQ(set(IPV6_PKTINFO_OPT, &info, 20), STACK_EINVAL);
}

TEST_F(OptionsTest, RawChecksumOffset) {
    // Raw IPv6 sockets cannot be opened here; the option is checked on a
    // socket record of each raw entry over this test's control block.
    for (protocol_switch* entry : {protocol_find(23, 255, SOCKET_RAW), protocol_find(23, 58, SOCKET_RAW)}) {
        ASSERT_NE(entry, nullptr);
        bool icmp = entry->protocol == 58;
        // A zeroed record on the stack that borrows this test's control block; it is never closed,
        // so the block stays owned by so_.
        Kstn::System::Net::socket raw{};
        raw.protocol = entry;
        raw.pcb.store(block());
        call_context c = process_context();
        auto set_offset = [&](int value) {
            socket_option_request r{1, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM_OPT, &value, 4, &c};
            return ipv6_raw_checksum_option(&raw, &r);
        };
        auto get_offset = [&] {
            int value = 0;
            socket_option_request r{0, IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM_OPT, &value, 4, &c};
            EXPECT_EQ(ipv6_raw_checksum_option(&raw, &r), 0);
            return value;
        };
        // -1 is refused on both entries, and odd offsets such as 1 are refused too.
        EXPECT_EQ(set_offset(-1), STACK_EINVAL);
        EXPECT_EQ(set_offset(1), STACK_EINVAL);
        // ICMPv6 accepts only its fixed checksum offset 2, so 4 is refused there; the other entry
        // accepts any even offset, and the last one set is what a get returns.
        EXPECT_EQ(set_offset(4), icmp ? STACK_EINVAL : 0);
        EXPECT_EQ(set_offset(2), 0);
        EXPECT_EQ(get_offset(), 2);
        if (!icmp) {
            ASSERT_EQ(set_offset(4), 0);
            EXPECT_EQ(get_offset(), 4);
        }
        int value = 4;
        socket_option_request other{1, IPPROTO_IPV6_LEVEL, 25, &value, 4, &c};
        // Option 25 is not handled by this routine, which gives ENOPROTOOPT for it.
        EXPECT_EQ(ipv6_raw_checksum_option(&raw, &other), STACK_ENOPROTOOPT);
        socket_option_request level{1, 0, IPV6_CHECKSUM_OPT, &value, 4, &c};
        // A wrong level gives EINVAL instead, so the level is checked apart from the option
        // number.
        EXPECT_EQ(ipv6_raw_checksum_option(&raw, &level), STACK_EINVAL);
    }
}

}  // namespace
