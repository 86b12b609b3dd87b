// Disconnect racing connect and the worker threads (run under
// ThreadSanitizer too): each blocking phase ends within about a second,
// concurrent disconnects run one at a time, and a lost session is ended
// before the next connect.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/client/exceptions.h"
#include "session_standin.h"

using namespace qxsession;
using qxstandin::Action;
using qxstandin::Mode;
using qxstandin::Step;

namespace {

using Clock = std::chrono::steady_clock;

// Starts connect on another thread, waits `after`, disconnects, and checks
// that connect failed with CQXConnectingDisconnect and that both ended
// within about a second of the disconnect.
void ExpectDisconnectEndsConnect(CQXClient& client, std::chrono::milliseconds after) {
  auto connecting = std::async(std::launch::async, [&] { return connectError(client); });
  std::this_thread::sleep_for(after);
  ASSERT_EQ(connecting.wait_for(0ms), std::future_status::timeout) << "connect ended before the disconnect";
  const auto start = Clock::now();
  client.disconnect();
  const auto disconnected = Clock::now() - start;
  ASSERT_EQ(connecting.wait_for(2s), std::future_status::ready);
  const Caught error = connecting.get();
  EXPECT_EQ(error.type, "CQXConnectingDisconnect");
  EXPECT_EQ(error.message, "CQXClient::connect own disconnect");
  EXPECT_LT(disconnected, 1500ms);
  EXPECT_EQ(client.GetState(), 0u);
  // The SDK's clean-up disconnect after it does not wait.
  const auto again = Clock::now();
  client.disconnect();
  EXPECT_LT(Clock::now() - again, 200ms);
}

}  // namespace

TEST(SessionRace, DisconnectDuringTheBrokerRequest) {
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https broker stalls in the handshake" : "http broker never answers");
    auto client = makeClient(Mode::Ppp, *standIn, https, true, nullptr);
    client->SetBrokerURI(std::string(https ? "https" : "http") + "://127.0.0.1:" +
                         std::to_string(standIn->ports().mute) + "/broker");
    ExpectDisconnectEndsConnect(*client, 400ms);
  }
}

TEST(SessionRace, DisconnectDuringAStalledTlsHandshake) {
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "mute";
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  auto client = makeClient(Mode::Ppp, *standIn, false, true, nullptr);
  ExpectDisconnectEndsConnect(*client, 400ms);
}

TEST(SessionRace, DisconnectDuringEachHandshakeStep) {
  for (Mode mode : {Mode::Ppp, Mode::Hub}) {
    const std::vector<Step> steps =
        mode == Mode::Ppp ? std::vector<Step>{Step::Banner, Step::UA, Step::User, Step::Pass, Step::Session,
                                              Step::Route, Step::IpAddr, Step::DnsAddr, Step::Link}
                          : std::vector<Step>{Step::Banner, Step::Pass, Step::HwAddr, Step::Link};
    for (Step step : steps) {
      SCOPED_TRACE(qxstandin::stepName(step));
      qxstandin::Config config = baseConfig(mode);
      config.faults.at(step).action = Action::Silence;
      auto standIn = startStandIn(config);
      ASSERT_TRUE(standIn);
      auto client = makeClient(mode, *standIn, false, true, nullptr);
      ExpectDisconnectEndsConnect(*client, 300ms);
      // The client is ready for the next session.
      standIn->update([](auto& c) { c.faults = qxstandin::Faults{}; });
      const Caught next = connectError(*client);
      EXPECT_EQ(next.type, "none") << next.message;
      client->disconnect();
    }
  }
}

TEST(SessionRace, DisconnectRacingAFailingConnectAndItsCleanUp) {
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "plain";
  config.faults.at(Step::Route).status = 500;
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  for (int i = 0; i < 20; ++i) {
    auto client = makeClient(Mode::Ppp, *standIn, false, false, nullptr);
    auto failing = std::async(std::launch::async, [&] {
      const Caught e = connectError(*client);
      client->disconnect();  // the caller's clean-up
      return e;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    const auto start = Clock::now();
    client->disconnect();
    EXPECT_LT(Clock::now() - start, 1500ms);
    ASSERT_EQ(failing.wait_for(3s), std::future_status::ready);
    const Caught e = failing.get();
    EXPECT_TRUE(e.type == "CQXServerMessageProtocolException" || e.type == "CQXConnectingDisconnect") << e.type;
    EXPECT_EQ(client->GetState(), 0u);
  }
}

TEST(SessionRace, TwoDisconnectsAtOnceAndOneFromTheSink) {
  qxstandin::Config config = baseConfig();
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);

  // Two application threads.
  {
    FrameRecorder recorder;
    auto client = makeClient(Mode::Ppp, *standIn, false, true, &recorder);
    ASSERT_EQ(connectError(*client).type, "none");
    std::thread a([&] { client->disconnect(); });
    std::thread b([&] { client->disconnect(); });
    a.join();
    b.join();
    EXPECT_EQ(client->GetState(), 0u);
    EXPECT_EQ(recorder.endings(), 1);
    EXPECT_EQ(client->FreeFrames(), CQXClient::kFrameCount);
  }

  // A disconnect handler on the receiver thread, racing the application's
  // own disconnect, and with the server ending the session.
  struct Handler {
    CQXClient* client = nullptr;
    std::atomic<int> calls{0};
    static void Sink(TunnelFrame* frame, void* context) {
      auto* self = static_cast<Handler*>(context);
      if (frame == nullptr) {
        ++self->calls;
        self->client->disconnect();
      }
    }
  };
  for (int i = 0; i < 6; ++i) {
    const bool serverEnds = i % 2 == 1;
    standIn->update([&](auto& c) { c.faults.disconnectAfterMs = serverEnds ? 50 : 0; });
    Handler handler;
    auto client = makeClient(Mode::Ppp, *standIn, false, true, nullptr);
    handler.client = client.get();
    client->SetFrameSink(&Handler::Sink, &handler);
    ASSERT_EQ(connectError(*client).type, "none");
    std::this_thread::sleep_for(std::chrono::milliseconds(serverEnds ? 100 : i * 10));
    client->disconnect();
    EXPECT_EQ(client->GetState(), 0u);
    EXPECT_EQ(handler.calls.load(), 1);
    client.reset();  // joins a receiver left by the handler's disconnect
  }
}

TEST(SessionRace, ConnectAfterALostLinkEndsTheOldSessionFirst) {
  qxstandin::Config config = baseConfig();
  config.sessionFaults[1].afterLink = Action::Close;
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  FrameRecorder recorder;
  auto client = makeClient(Mode::Ppp, *standIn, false, true, &recorder);
  ASSERT_EQ(connectError(*client).type, "none");
  ASSERT_TRUE(recorder.waitEnded(5s));
  // The workers are gone: frames are refused at once, and the link is
  // still held until the next connect.
  EXPECT_EQ(client->AllocFrame(), nullptr);
  ASSERT_EQ(connectError(*client).type, "none");
  auto second = standIn->waitForSession(1, 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->waitFor(Kind::Event, "established", 3s)) << second->dump();
  EXPECT_EQ(client->GetState(), 5u);
  ASSERT_TRUE(sendFrame(*client, "on the new session"));
  ASSERT_TRUE(recorder.waitCount(1, 3s));
  client->disconnect();
  EXPECT_EQ(recorder.endings(), 2);
  EXPECT_EQ(client->FreeFrames(), CQXClient::kFrameCount);
}
