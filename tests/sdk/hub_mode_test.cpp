// The SDK in hub mode against the stand-in's hub handshake chain (echo far
// end). The session comes up and its address is installed, but tun0 is
// never marked up: every packet the stack would send is refused with 50,
// which a stream Connect reports as the code of an unmapped stack error,
// and every received frame is dropped and counted. The hardware address
// stays readable while a Disconnect resets the client. Disconnect and a
// lost link work as in PPP mode, and the stack's pools end at their
// baseline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/kern/mbuf.h"
#include "sdk_fixture.h"
#include "session_getters.h"

using namespace qxsdktest;
namespace net = Kstn::System::Net;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

std::pair<uint32_t, uint32_t> buffers() {
  return {net::mbstat.mbufs_in_use.load(), net::mbstat.clusters_in_use.load()};
}

int lostCalls = 0;
int OnLost(void*) {
  ++lostCalls;
  return 0;
}

TEST(SdkHubMode, ConnectsButCarriesNoTraffic) {
  ASSERT_EQ(sdk().Initialise(QX_MODE_HUB), 1);
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig(qxstandin::Mode::Hub);
  config.faults.frameWithLink = true;  // one data frame right after LINK
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  const auto baseline = buffers();

  const uint32_t framesIn = net::etherstat.frames_in.load();
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  EXPECT_EQ(sdk().GetState(), QX_STATE_CONNECTED);
  EXPECT_STREQ(sdk().GetTunnelAddress(), "198.18.0.2");
  EXPECT_STREQ(sdk().GetHwAddrText(), "02:00:5e:00:00:02");
  // The stand-in's frame after LINK reaches Ethernet input, which drops it
  // (tun0 is not up).
  EXPECT_TRUE(qxtest::waitUntil([&] { return net::etherstat.frames_in.load() > framesIn; }, 10s));
  EXPECT_TRUE(qxtest::waitUntil([&] { return net::etherstat.interface_down.load() > 0; }, 10s));

  IQuexwaySocket* socket = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
  ASSERT_NE(socket, nullptr) << sdk().GetLastError();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = inet_addr("198.18.0.1");
  const uint32_t refused = net::etherstat.refused_down.load();
  EXPECT_EQ(socket->Connect(reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(socket->GetLastError(), QX_ERROR_UNKNOWN);
  EXPECT_GT(net::etherstat.refused_down.load(), refused);
  delete socket;

  auto transcript = standIn->waitForSession(0, 5s);
  ASSERT_TRUE(transcript);
  // The hardware address read while a Disconnect on another thread resets
  // the client: the session's, with no race.
  std::string hwAddr;
  whileDisconnecting(sdk(), [&] { hwAddr = sdk().GetHwAddrText(); });
  EXPECT_EQ(hwAddr, "02:00:5e:00:00:02");
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  EXPECT_TRUE(transcript->waitFor(qxstandin::Kind::Event, "client disconnect", 5s)) << transcript->dump();
  EXPECT_EQ(transcript->count(qxstandin::Kind::Violation), 0u) << transcript->dump();
  EXPECT_EQ(transcript->count(qxstandin::Kind::FrameIn, "type=data"), 0u) << "the stack sent nothing";

  // The server ends the next session: the handler runs, the state drops.
  standIn->update([](qxstandin::Config& c) { c.faults.disconnectAfterMs = 300; });
  sdk().SetDisconnectHandler(&OnLost, nullptr);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  EXPECT_TRUE(qxtest::waitUntil([] { return sdk().GetState() == QX_STATE_INITIALISED; }, 10s));
  EXPECT_EQ(lostCalls, 1);
  sdk().SetDisconnectHandler(nullptr, nullptr);

  EXPECT_TRUE(qxtest::waitUntil([&] { return buffers() == baseline; }, 10s)) << "mbufs/clusters not back at their baseline";
}

}  // namespace
