// A stack of its own: IPv6 frames that arrive before tun0 has its IPv6
// data (before the first address) are counted and dropped; the first IPv6
// session address attaches tun0 and the same frames are answered then.
#include <gtest/gtest.h>

#include "stack/ipv6/ipv6_fixture.h"

namespace {

using namespace ipv6test;

TEST(EarlyInput, FramesBeforeTheFirstAddressAreCountedAndDropped) {
    stack_init(0);
    ipv4test::fake_client() = std::make_shared<ipv4test::FakeClient>(16);
    tunnel_publish_client(ipv4test::fake_client());
    ASSERT_EQ(ipv6_data_of(tun0), nullptr);
    std::vector<uint8_t> ping = echo_request(a6(peer_address), a6(stack_address), 32);
    uint64_t early = ip6stat.no_interface_data.load();
    receive(ping);  // straight into input, as the queue thread would
    tunnel_receive(ping.data(), static_cast<int>(ping.size()));
    for (int k = 0; k < 1000 && ip6stat.no_interface_data.load() < early + 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ip6stat.no_interface_data.load(), early + 2);
    EXPECT_TRUE(ipv4test::fake_client()->take().empty());
    // A session address without attaching first is refused; with it, tun0
    // gets its IPv6 data and the address.
    EXPECT_EQ(install6(stack_address, 0), -1);
    ASSERT_EQ(install6(stack_address, 1), 0);
    ASSERT_NE(ipv6_data_of(tun0), nullptr);
    receive(ping);
    EXPECT_EQ(ipv4test::fake_client()->take().size(), 1u);
    // Frames through the glue reach the IPv6 queue's thread.
    tunnel_receive(ping.data(), static_cast<int>(ping.size()));
    EXPECT_EQ(ipv4test::fake_client()->wait(1, std::chrono::seconds(10)).size(), 1u);
}

}  // namespace
