// A stream connect that nothing answers, in a process of its own: the
// stack's clock is switched to the virtual one, which cannot be undone.
// The echo far end reflects the SYNs to the node, which drops them; once
// the virtual clock passes the connection-establishment limit (75 s) the
// connect ends with 60, which the selector carries to the socket as
// QX_ERROR_TIMEOUT.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/tcp/tcp_tunables.h"
#include "sdk_fixture.h"

using namespace qxsdktest;
namespace net = Kstn::System::Net;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

TEST(SdkSelector, ConnectNobodyAnswersTimesOut) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  ASSERT_TRUE(connectSdk(sdk(), *standIn));

  // From here the stack's time moves only when the test moves it.
  net::stack_clock_use_virtual();
  IQuexwaySocket* s = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
  ASSERT_NE(s, nullptr) << sdk().GetLastError();
  s->SetNonBlocking(true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = inet_addr("198.19.0.1");
  EXPECT_EQ(s->Connect(reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_WOULDBLOCK);
  IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
  ASSERT_NE(selector, nullptr);
  ASSERT_EQ(selector->AddSocket(s, QX_EVENT_WRITE), 1) << selector->GetLastError();
  int events = 0;
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_TIMEOUT);

  net::timer_service_advance(net::tcp_keepalive_init - 100);
  EXPECT_EQ(selector->Select(&events, 0), nullptr) << "gave up before the limit";
  net::timer_service_advance(200);
  EXPECT_EQ(selector->Select(&events, 0), s) << selector->GetLastError();
  EXPECT_EQ(events, QX_EVENT_WRITE);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_SUCCESS);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_TIMEOUT);

  delete selector;
  delete s;
  sdk().Disconnect();
}

}  // namespace
