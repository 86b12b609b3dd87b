// End to end through the kernel: the stand-in's far end is a TUN device in
// a network namespace (the kernel on 198.19.0.1), the SDK connects the
// tunnel in this process, and the kernel's ping reaches the node's
// address through the stand-in, the session and the library's stack.
// After the stand-in drops the session the handler runs, the state
// drops, and a new Connect works. Needs root.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/test_netns.h"
#include "lib/sdk/quexway_sdk.h"
#include "sdk_fixture.h"
#include "tools/standin/tun_far_end.h"

using namespace qxsdktest;

namespace {

const char* kDevice = "qxsdktun0";

// The kernel's side of the tunnel, with ping towards the node.
class Namespace : public qxtest::TunNamespace {
 public:
  Namespace() : TunNamespace("qxsdk", kDevice) {}
  qxtest::CommandResult ping(int count) {
    return inside({"ping", "-n", "-W", "2", "-i", "0.2", "-c", std::to_string(count), "198.18.0.2"}, 30s);
  }
};

struct Lost {
  std::atomic<int> calls{0};
  std::atomic<int> stateInside{-1};
  static int Handler(void* context) {
    auto* self = static_cast<Lost*>(context);
    self->stateInside = QuexwayCreator::CreateSingletonSdk()->GetState();
    self->calls.fetch_add(1);
    return 0;
  }
};

}  // namespace

TEST(SdkTun, KernelPingsTheNodeAcrossSessions) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ping") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ping and ip";
  Namespace ns;
  ASSERT_TRUE(ns.ok());
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig();
  config.faults.disconnectAfterMs = 6000;  // the stand-in drops each session
  qxstandin::TunFarEndOptions tun{kDevice, ns.name()};
  auto standIn = std::make_unique<qxstandin::StandIn>(
      config, [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  std::string error;
  ASSERT_TRUE(standIn->start(error)) << error;

  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  ASSERT_EQ(sdk->Initialise(QX_MODE_PPP), 1);
  configureSdk(*sdk, *standIn);
  Lost lost;
  for (int session = 0; session < 2; ++session) {
    ASSERT_EQ(sdk->Connect(), 1) << sdk->GetLastError();
    sdk->SetDisconnectHandler(&Lost::Handler, &lost);
    auto r = ns.ping(5);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
    // The stand-in ends the session: handler while still connected, then
    // the state drops and no socket is left.
    for (int i = 0; i < 100 && sdk->GetState() != QX_STATE_INITIALISED; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sdk->GetState(), QX_STATE_INITIALISED);
    EXPECT_EQ(lost.calls.load(), session + 1);
    EXPECT_EQ(lost.stateInside.load(), QX_STATE_CONNECTED);
    EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 0u);
    auto dead = ns.ping(1);
    EXPECT_NE(dead.exitCode, 0) << dead.output;
  }
  sdk->SetDisconnectHandler(nullptr, nullptr);
  sdk->Disconnect();
}
