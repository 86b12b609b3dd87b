// Initialise when the stack cannot start a protocol: IPv6's input queue,
// whose thread does not start. The start fails with the error instead of
// leaving a stack that drops every IPv6 packet; what it began is stopped
// again, and a later start gives the same error. Its own program: the SDK
// and the stack start once per process.
#include <gtest/gtest.h>

#include "lib/sdk/include/Quexway.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_queue.h"

namespace net = Kstn::System::Net;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

TEST(StartFault, AnIpv6QueueThatCannotStartFailsInitialise) {
  // IPv4's queue is registered first, then IPv6's.
  net::protocol_queue_fail_registrations_for_tests(1, 1);
  IQuexwaySdk& sdk = *QuexwayCreator::CreateSingletonSdk();
  EXPECT_EQ(sdk.Initialise(QX_MODE_PPP), 0);
  EXPECT_EQ(sdk.GetLastError(), QX_ERROR_NOTENOUGH_MEMORY);
  EXPECT_EQ(sdk.GetState(), QX_STATE_INITIALISING);
  EXPECT_FALSE(net::stack_running());
  EXPECT_EQ(net::protocol_queues[net::PROTOCOL_QUEUE_IPV6].queue.load(), nullptr);
  EXPECT_EQ(net::protocol_queues[net::PROTOCOL_QUEUE_IPV4].queue.load(), nullptr) << "IPv4's thread runs on";
  EXPECT_EQ(net::stack_init(0), STACK_ENOMEM);
  EXPECT_EQ(sdk.Initialise(QX_MODE_PPP), 0);
  EXPECT_EQ(sdk.GetLastError(), QX_ERROR_SYSTEM);
}
