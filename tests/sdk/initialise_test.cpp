// Initialise failing part-way, in a process of its own: the SDK is one per
// process, and a failed Initialise is final. The client it made is freed;
// the stack, started by then, must never have been given it, so a packet
// sent afterwards finds no client rather than a freed one (the address
// sanitizer sees the difference).
#include <gtest/gtest.h>

#include <new>

#include "lib/sdk/include/Quexway.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/kern/mbuf.h"

namespace net = Kstn::System::Net;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

TEST(SdkInitialise, FailurePartWayLeavesNoClientWithTheStack) {
  QuexwaySdk& internal = ProcessSdk();
  // As an allocation failure would, once the client is named.
  internal.SetAfterClientNamedForTests([] { throw std::bad_alloc(); });
  EXPECT_EQ(sdk().Initialise(QX_MODE_PPP), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOTENOUGH_MEMORY);
  internal.SetAfterClientNamedForTests(nullptr);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISING);
  EXPECT_EQ(sdk().Initialise(QX_MODE_PPP), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SYSTEM);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);

  ASSERT_TRUE(net::stack_running());
  const uint8_t packet[20] = {0x45};
  net::mbuf* chain = net::mbuf_from_buffer(packet, sizeof packet, 0, net::tun0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(net::tunnel_output(chain), net::TUNNEL_NO_FRAME);
  net::mbuf_free_chain(chain);
}

}  // namespace
