// The service's main loop against the in-process node-service stand-in,
// with the fake network helper and, unless a case needs real time, the
// service clock on virtual time: the retry schedule, the latch, refused
// settings, address changes, stops, lost sessions, the missing address
// and the orderly stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/server/tunnel/tqx_listener.h"
#include "lib/sdk/include/QuexwayCreator.h"
#include "tests/service/service_fixture.h"
#include "tests/standin_support/standin_support.h"
#include "tools/standin/standin.h"

namespace servicetest {
namespace {

using qxstandin::Action;
using qxstandin::Kind;
using qxstandintest::sharedPki;

class ServiceLoop : public ::testing::Test {
 protected:
  void SetUp() override { Begin(qxstandintest::baseConfig()); }

  void Begin(const qxstandin::Config& config, bool virtualTime = true) {
    run.reset();
    standIn = qxstandintest::startStandIn(config);
    ASSERT_TRUE(standIn);
    run = std::make_unique<ServiceRun>(virtualTime);
    run->env.tunnel.caText = sharedPki().ca.cert;
  }

  std::string Broker() const { return standIn->brokerUri(false); }
  std::string PortBroker(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/broker"; }
  // Makes the service for alice with the password, starts it and runs it.
  CVanqMain& Launch(const std::string& broker, const std::string& password = "secret") {
    CVanqMain& service = run->Make(InputsFor(broker, "alice", password));
    service.Start();
    run->RunInBackground();
    return service;
  }
  bool WaitRunning(int times = 1) { return run->events.WaitFor("status 2", times); }

  std::unique_ptr<qxstandin::StandIn> standIn;
  std::unique_ptr<ServiceRun> run;  // goes before the stand-in
};

std::vector<int64_t> Repeat(std::vector<std::pair<int, int64_t>> runs) {
  std::vector<int64_t> out;
  for (auto [count, ms] : runs) out.insert(out.end(), count, ms);
  return out;
}

TEST_F(ServiceLoop, ConnectionErrorsFollowTheRetryScheduleThenLatch) {
  CVanqMain& service = Launch(PortBroker(standIn->ports().dead));
  ASSERT_TRUE(run->log.WaitFor("can not retry", 1, 120s));
  // Three polls of the latch after the schedule.
  ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("main").size() >= 54; }));

  const std::vector<int64_t> pauses = run->PauseLengths("main");
  const std::vector<int64_t> schedule(pauses.begin(), pauses.begin() + 51);
  EXPECT_EQ(schedule, Repeat({{21, 3000}, {10, 30000}, {20, 300000}}));
  for (size_t i = 51; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 3000) << "latch poll " << i;
  EXPECT_EQ(run->log.Count("retry after 3sec"), 21);
  EXPECT_EQ(run->log.Count("retry after 30sec"), 10);
  EXPECT_EQ(run->log.Count("retry after 300sec"), 20);
  EXPECT_EQ(run->log.Count("retry..."), 51);
  EXPECT_EQ(run->log.Count("ERROR: QX_ERROR_SESSION_ERROR(6)"), 52);
  EXPECT_TRUE(service.Latched());
  EXPECT_EQ(run->ui.Statuses().back(), 0);

  // Latched: more polls, no further attempt.
  ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("main").size() >= pauses.size() + 20; }));
  EXPECT_EQ(run->log.Count("ERROR:"), 52);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, AWrongPasswordLatchesAfterOneAttemptAndStartSaysSoOnce) {
  CVanqMain& service = Launch(Broker(), "wrong");
  ASSERT_TRUE(run->log.WaitFor("ERROR: アカウント、またはパスワードが違います(14)"));
  ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("main").size() >= 5; }));
  for (int64_t ms : run->PauseLengths("main")) EXPECT_EQ(ms, 3000);
  EXPECT_EQ(standIn->brokerExchanges().size(), 1u);
  EXPECT_EQ(run->ui.Statuses(), (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(service.Latched());

  service.Start();
  service.Start();
  EXPECT_EQ(run->log.Count("not retried"), 1);
  EXPECT_EQ(run->log.Count("ERROR:"), 1);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, ARefusedSettingLatchesWithoutConnecting) {
  struct Case {
    std::string account, password, text;
  };
  const std::vector<Case> cases = {
      {"alice", std::string(65, 'p'), "ERROR: QX_ERROR_INPUT_VALUE (tunnel password refused)(3)"},
      {"alice", "", "ERROR: QX_ERROR_INPUT_VALUE (tunnel password refused)(3)"},
      {std::string(257, 'a'), "secret", "ERROR: QX_ERROR_INPUT_VALUE (tunnel account refused)(3)"},
      {"ali\r\nce", "secret", "ERROR: QX_ERROR_INPUT_VALUE (tunnel account refused)(3)"},
  };
  // A session first, so that the SDK holds good values a refused one
  // must not fall back on.
  Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  ASSERT_EQ(run->Quit(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t exchanges = standIn->brokerExchanges().size();
    run = std::make_unique<ServiceRun>();
    run->env.tunnel.caText = sharedPki().ca.cert;
    CVanqMain& service = run->Make(InputsFor(Broker(), c.account, c.password));
    service.Start();
    run->RunInBackground();
    ASSERT_TRUE(run->log.WaitFor(c.text));
    ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("main").size() >= 3; }));
    EXPECT_TRUE(service.Latched());
    EXPECT_EQ(standIn->brokerExchanges().size(), exchanges);
    EXPECT_EQ(run->Quit(), 1);
  }
}

TEST_F(ServiceLoop, AnAddressChangeGivesOneDisconnectAndOneNewSession) {
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  EXPECT_EQ(service.LastLocalAddress(), "192.0.2.10");
  EXPECT_EQ(service.TunnelAddress(), "198.18.0.2");

  run->network.SetAddress("192.0.2.11");
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_EQ(service.LastLocalAddress(), "192.0.2.11");
  EXPECT_EQ(run->log.Count("disconnect:Local IP change 192.0.2.10 to 192.0.2.11"), 1);
  EXPECT_EQ(run->log.Count("Local IP change"), 1);
  EXPECT_EQ(run->events.Count("loss: this machine's address changed from 192.0.2.10 to 192.0.2.11"), 1);
  EXPECT_EQ(run->events.Count("loss: "), 1);
  EXPECT_EQ(standIn->sessions().size(), 2u);
  EXPECT_EQ(run->log.Count("ERROR:"), 0);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, AChangeSeenBeforeIsActedOnAgainOnceANewSessionIsUp) {
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  // The checker meets the change 10 -> 11 between sessions (after a stop),
  // and the address is back at 10 when the next session comes up.
  service.Stop();
  ASSERT_TRUE(run->log.WaitFor("server remove finish"));
  run->network.SetAddress("192.0.2.11");
  ASSERT_TRUE(run->log.WaitFor("Local IP change 192.0.2.10 to 192.0.2.11"));
  run->network.SetAddress("192.0.2.10");
  service.Start();
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_EQ(service.LastLocalAddress(), "192.0.2.10");

  // The same change again ends this session, and the next one has the new
  // address.
  const int disconnects = run->log.Count("disconnect:Local IP change 192.0.2.10 to 192.0.2.11");
  run->network.SetAddress("192.0.2.11");
  ASSERT_TRUE(run->log.WaitFor("disconnect:Local IP change 192.0.2.10 to 192.0.2.11", disconnects + 1));
  ASSERT_TRUE(WaitRunning(3));
  EXPECT_EQ(service.LastLocalAddress(), "192.0.2.11");
  EXPECT_EQ(standIn->sessions().size(), 3u);
  EXPECT_EQ(run->Quit(), 1);
}

// The address changes after Connect, before the session's tunnel listener
// exists: the checker sees the change then, with nothing to stop yet. The
// session must still end once it is up, so that the next one has the new
// address.
TEST_F(ServiceLoop, AnAddressChangeWhileTheSessionStartsEndsItOnceItIsUp) {
  Recorder& log = run->log;
  platform::netinfo::FakeNetworkHelper& network = run->network;
  auto held = std::make_shared<std::atomic<bool>>(false);
  run->env.tunnelSource = [&log, &network, held](Kstn::QX::Sdk::IQuexwaySdk& sdk, int timeoutMs) {
    if (!held->exchange(true)) {
      // The session is up, its listener not yet made.
      network.SetAddress("192.0.2.11");
      EXPECT_TRUE(log.WaitFor("Local IP change 192.0.2.10 to 192.0.2.11 : "));
    }
    return std::make_unique<dovemark::server::TQXSocketListener>(sdk, timeoutMs);
  };
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(run->log.WaitUntil([&] { return standIn->sessions().size() >= 2; }, 30s))
      << "the session kept the old address";
  ASSERT_TRUE(run->log.WaitUntil([&] { return service.TunnelListenerRunning() && run->ui.Statuses().back() == 2; }));
  EXPECT_EQ(service.LastLocalAddress(), "192.0.2.11");
  EXPECT_EQ(run->log.Count("disconnect:Local IP change 192.0.2.10 to 192.0.2.11"), 1);
  EXPECT_EQ(run->log.Count("Local IP change 192.0.2.10 to 192.0.2.11 : "), 1);
  EXPECT_EQ(standIn->sessions().size(), 2u);
  EXPECT_EQ(run->Quit(), 1);
}

// The address goes away while a session runs and the profile dials by
// itself: the checker dials, then ends the session; the main loop makes
// the next one on whatever link the dial brought.
TEST_F(ServiceLoop, TheIdleCheckerDialsThenEndsTheSession) {
  struct Case {
    const char* name;
    std::string addressAfterDial;
    std::vector<std::string> lines;  // the checker's, in this order
  };
  const std::vector<Case> cases = {
      {"the dial fails",
       "",
       {"detect disconnect.", "idle time checker - dialing...", "idle time checker - dial up failed.",
        "idle time checker - qx disconnect..."}},
      {"the dial brings a new address",
       "192.0.2.20",
       {"detect disconnect.", "idle time checker - dialing...", "idle time checker - qx disconnect..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = std::make_unique<ServiceRun>();
    run->env.tunnel.caText = sharedPki().ca.cert;
    ServiceInputs in = InputsFor(Broker(), "alice", "secret");
    in.adia = "Y";
    CVanqMain& service = run->Make(in);
    service.Start();
    run->RunInBackground();
    ASSERT_TRUE(WaitRunning());
    run->network.SetAddressAfterConnect(c.addressAfterDial);
    run->network.SetAddress("");
    ASSERT_TRUE(run->events.WaitFor("loss: this machine has no network address"));
    std::vector<std::string> seen;
    for (const std::string& line : run->log.Lines())
      if (line.rfind("idle time checker", 0) == 0 || line == "detect disconnect.")
        if (seen.size() < c.lines.size()) seen.push_back(line);
    EXPECT_EQ(seen, c.lines);
    EXPECT_GE(run->network.Connects(), 1);
    if (!c.addressAfterDial.empty()) {
      ASSERT_TRUE(WaitRunning(2));
      EXPECT_EQ(service.LastLocalAddress(), c.addressAfterDial);
      EXPECT_EQ(run->log.Count("idle time checker - dial up failed."), 0);
    } else {
      // The checker's pause after the failed dial.
      const std::vector<int64_t> idle = run->PauseLengths("idle");
      EXPECT_NE(std::find(idle.begin(), idle.end(), 3000), idle.end());
    }
    EXPECT_EQ(run->Quit(), 1);
  }
}

TEST_F(ServiceLoop, StopThenStartAtOnceKeepsTheNewSession) {
  // Real time: the old session's watcher would act 3.5 s after the stop.
  Begin(qxstandintest::baseConfig(), false);
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  service.Stop();
  service.Start();
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_FALSE(run->log.WaitFor("stopping server...", 1, 5s)) << "a watcher acted on the new session";
  EXPECT_TRUE(service.TunnelListenerRunning());
  EXPECT_EQ(standIn->sessions().size(), 2u);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, StopWhileRunningEndsTheSessionAndIdles) {
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  service.Stop();
  ASSERT_TRUE(run->log.WaitFor("server remove finish"));
  ASSERT_TRUE(standIn->sessions()[0]->waitEnded(30s));
  EXPECT_TRUE(standIn->sessions()[0]->contains(Kind::Event, "client disconnect"));
  const size_t polls = run->PauseLengths("main").size();
  ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("main").size() >= polls + 5; }));
  EXPECT_EQ(run->PauseLengths("main").back(), 1000);
  EXPECT_EQ(standIn->sessions().size(), 1u);
  EXPECT_FALSE(service.Enabled());
  EXPECT_EQ(run->events.Count("loss: none"), 1) << "a stop is no loss";
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, AnAddressThatGoesAwayEndsTheSessionAndSaysWhy) {
  Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  run->network.SetAddress("");
  ASSERT_TRUE(run->events.WaitFor("loss: this machine has no network address"));
  // The checker disconnects again at each pass while the session is still
  // going: the session ends once, with the first reason.
  EXPECT_GE(run->log.Count("idle time checker - qx disconnect..."), 1);
  EXPECT_EQ(run->events.Count("loss: "), 1);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, StopWhileConnectingLeavesTheServiceStopped) {
  qxstandin::Config config = qxstandintest::baseConfig();
  config.faults.brokerTrickleBytes = 16;
  config.faults.brokerTrickleMs = 100;
  Begin(config);
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(standIn->waitForBroker(0, 30s));
  service.Stop();
  // Connect completes; the session does not stay up.
  ASSERT_TRUE(run->events.WaitFor("status 0", 2));
  ASSERT_TRUE(standIn->waitForSession(0, 30s));
  ASSERT_TRUE(standIn->sessions()[0]->waitEnded(30s));
  EXPECT_EQ(run->log.Count("service started."), 0);
  EXPECT_EQ(run->events.Count("status 2"), 0);
  EXPECT_FALSE(service.Enabled());
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, AKilledSessionIsReplacedAtTheFirstAttempt) {
  Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  const size_t mainPauses = run->PauseLengths("main").size();
  ASSERT_EQ(standIn->dropSessions(), 1);
  ASSERT_TRUE(WaitRunning(2));
  // The watcher's pause, then at once a new session: no retry wait.
  EXPECT_EQ(run->PauseLengths("watcher"), std::vector<int64_t>{3500});
  EXPECT_EQ(run->PauseLengths("main").size(), mainPauses);
  EXPECT_EQ(run->log.Count("QXWatcher disconnect"), 1);
  EXPECT_EQ(run->events.Count("loss: the session with the node service ended"), 1);
  EXPECT_EQ(run->log.Count("ERROR:"), 0);
  EXPECT_EQ(standIn->sessions().size(), 2u);
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, ASessionClosedRightAfterLinkIsFollowedByANewOne) {
  qxstandin::Config config = qxstandintest::baseConfig();
  config.account("alice").sessionFaults[1].afterLink = Action::Close;
  Begin(config);
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(run->log.WaitUntil([&] { return standIn->sessions().size() >= 2; }));
  ASSERT_TRUE(run->log.WaitUntil([&] { return service.TunnelListenerRunning() && run->ui.Statuses().back() == 2; }));
  EXPECT_EQ(standIn->sessions().size(), 2u);
  EXPECT_TRUE(standIn->sessions()[0]->contains(Kind::Event, "closing after LINK"));
  EXPECT_EQ(run->Quit(), 1);
}

// A tunnel listener whose first start fails.
class FailingOnce : public dovemark::server::ConnectionSource {
 public:
  FailingOnce(std::unique_ptr<ConnectionSource> real, bool fail) : real_(std::move(real)), fail_(fail) {}
  bool Listen(int port, int port2) override { return !fail_ && real_->Listen(port, port2); }
  int Accept(std::unique_ptr<dovemark::server::TAsyncSocket>& out, int& localPort, int waitMs) override {
    return real_->Accept(out, localPort, waitMs);
  }
  void CloseListeners() override { real_->CloseListeners(); }

 private:
  std::unique_ptr<ConnectionSource> real_;
  bool fail_;
};

TEST_F(ServiceLoop, ATunnelListenerThatFailsToStartIsRetried) {
  auto made = std::make_shared<std::atomic<int>>(0);
  run->env.tunnelSource = [made](Kstn::QX::Sdk::IQuexwaySdk& sdk, int timeoutMs) {
    auto real = std::make_unique<dovemark::server::TQXSocketListener>(sdk, timeoutMs);
    return std::make_unique<FailingOnce>(std::move(real), made->fetch_add(1) == 0);
  };
  Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  EXPECT_EQ(run->log.Count("service start failed."), 1);
  EXPECT_EQ(run->log.Count("retry after 3sec"), 1);
  EXPECT_EQ(run->PauseLengths("main"), std::vector<int64_t>{3000});
  EXPECT_EQ(standIn->sessions().size(), 2u);
  ASSERT_TRUE(standIn->sessions()[0]->waitEnded(30s));
  EXPECT_EQ(run->Quit(), 1);
}

// The real tunnel listener failing to start, each way it can: the port
// is held inside the tunnel (8080, or 80 in public mode), the session is
// gone before the listener is made, or the stack has no descriptor left
// for its selector. The failure is logged with what failed, the session
// ends, and the next one listens.
TEST_F(ServiceLoop, ARealTunnelListenerThatCannotStartIsRetriedWithItsReason) {
  using Kstn::QX::Sdk::IQuexwaySdk;
  using Kstn::QX::Sdk::IQuexwaySelector;
  using Kstn::QX::Sdk::IQuexwaySocket;
  // What the first session's hook holds until the second session's.
  struct Held {
    std::vector<IQuexwaySocket*> sockets;
    std::vector<IQuexwaySelector*> selectors;
    void Release() {
      for (IQuexwaySocket* s : sockets) {
        s->Close();
        delete s;
      }
      for (IQuexwaySelector* s : selectors) delete s;
      sockets.clear();
      selectors.clear();
    }
  };
  struct Case {
    const char* name;
    bool privateMode;
    std::function<void(IQuexwaySdk&, Held&)> before;  // in the first session, before the listener
    std::string failure;                              // after "service start failed. "
  };
  const std::vector<Case> cases = {
      {"port 8080 is held", true,
       [](IQuexwaySdk& sdk, Held& held) {
         held.sockets.push_back(sdk.CreateSocket(Kstn::QX::Sdk::QX_SOCKET_STREAM, 8080));
         EXPECT_NE(held.sockets.back(), nullptr);
       },
       "QuexwaySdk::CreateSocket() returned NULL. code=23, QX_ERROR_DUP_PORT (port 8080)"},
      {"port 80 is held in public mode", false,
       [](IQuexwaySdk& sdk, Held& held) {
         held.sockets.push_back(sdk.CreateSocket(Kstn::QX::Sdk::QX_SOCKET_STREAM, 80));
         EXPECT_NE(held.sockets.back(), nullptr);
       },
       "QuexwaySdk::CreateSocket() returned NULL. code=23, QX_ERROR_DUP_PORT (port 80)"},
      {"the session is gone", true, [](IQuexwaySdk& sdk, Held&) { sdk.Disconnect(); },
       "QuexwaySdk::CreateSocket() returned NULL. code=21, QX_ERROR_DISCONN (port 8080)"},
      {"no descriptor for the selector", true,
       [](IQuexwaySdk&, Held& held) {
         for (IQuexwaySelector* s; (s = Kstn::QX::Sdk::QuexwayCreator::CreateSelector()) != nullptr;)
           held.selectors.push_back(s);
         ASSERT_FALSE(held.selectors.empty());
         // Room for the listening socket, none for its selector.
         delete held.selectors.back();
         held.selectors.pop_back();
       },
       "no selector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = std::make_unique<ServiceRun>();
    run->env.tunnel.caText = sharedPki().ca.cert;
    auto held = std::make_shared<Held>();
    auto made = std::make_shared<std::atomic<int>>(0);
    const auto before = c.before;
    run->env.tunnelSource = [held, made, before](IQuexwaySdk& sdk, int timeoutMs) {
      if (made->fetch_add(1) == 0)
        before(sdk, *held);
      else
        held->Release();
      return std::make_unique<dovemark::server::TQXSocketListener>(sdk, timeoutMs);
    };
    const size_t sessions = standIn->sessions().size();
    ServiceInputs in = InputsFor(Broker(), "alice", "secret");
    in.privateMode = c.privateMode;
    CVanqMain& service = run->Make(in);
    service.Start();
    run->RunInBackground();
    ASSERT_TRUE(run->log.WaitFor("service start failed."));
    ASSERT_TRUE(run->log.WaitUntil([&] { return service.TunnelListenerRunning() && run->ui.Statuses().back() == 2; }));
    EXPECT_EQ(run->log.Count("service start failed. " + c.failure), 1);
    EXPECT_EQ(run->log.Count("service start failed."), 1);
    EXPECT_EQ(run->log.Count("retry after 3sec"), 1);
    EXPECT_EQ(standIn->sessions().size(), sessions + 2);
    EXPECT_TRUE(standIn->sessions()[sessions]->waitEnded(30s));
    EXPECT_EQ(made->load(), 2);
    EXPECT_EQ(run->Quit(), 1);
    held->Release();
  }
}

TEST_F(ServiceLoop, WithoutAnAddressTheServiceDialsOrEnds) {
  struct Case {
    const char* name;
    std::string adia;
    std::string addressAfterDial;
    std::vector<std::string> expected;  // log lines, in this order
    int dials;
  };
  const std::vector<Case> cases = {
      {"no automatic dial-up: the notice, then the end", "N", "", {"main - dialing..."}, 0},
      {"dial-up that never brings an address", "Y", "", {"main - dial up failed.", "main - can not reconnect."}, 51},
      {"dial-up that brings an address", "Y", "192.0.2.20", {"service started."}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = std::make_unique<ServiceRun>();
    run->env.tunnel.caText = sharedPki().ca.cert;
    run->network.SetAddress("");
    run->network.SetAddressAfterConnect(c.addressAfterDial);
    ServiceInputs in = InputsFor(Broker(), "alice", "secret");
    in.adia = c.adia;
    CVanqMain& service = run->Make(in);
    service.Start();
    run->RunInBackground();
    for (const std::string& line : c.expected) ASSERT_TRUE(run->log.WaitFor(line)) << line;
    if (c.addressAfterDial.empty()) {
      EXPECT_EQ(run->WaitRunEnded(), 1);
      EXPECT_FALSE(service.Enabled());
    } else {
      EXPECT_EQ(service.LastLocalAddress(), c.addressAfterDial);
      EXPECT_EQ(run->Quit(), 1);
    }
    EXPECT_EQ(run->network.Connects(), c.dials);
    EXPECT_EQ(run->ui.Boxes(), c.adia == "N" ? 1 : 0);
    EXPECT_EQ(run->events.Count("box 113 110"), c.adia == "N" ? 1 : 0);
  }
}

TEST_F(ServiceLoop, QuitEndsTheWaitForTheNotice) {
  run->network.SetAddress("");
  run->ui.HoldBoxes(true);
  Launch(Broker());
  ASSERT_TRUE(run->events.WaitFor("box 113 110"));
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, QuitEndsAConnectInProgress) {
  // The mute listener accepts and never answers: Connect would wait out
  // the broker's 30 s.
  Launch(PortBroker(standIn->ports().mute));
  ASSERT_TRUE(run->log.WaitUntil([&] { return standIn->events().contains(Kind::Event, "mute listener: connection from"); }));
  EXPECT_EQ(run->Quit(20s), 1);
}

TEST_F(ServiceLoop, TheOrderlyStopShutsDownConnectionsLeftAfterTheDrain) {
  run->env.drainLimit = 300ms;
  CVanqMain& service = Launch(PortBroker(standIn->ports().dead));
  ASSERT_TRUE(run->log.WaitFor("local web server listening on"));
  const int port = service.LocalPort();
  ASSERT_GT(port, 0);
  // A client that connects and says nothing holds its connection until
  // the read time-out (5 s here, 30 s normally).
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(run->log.WaitUntil([&] { return service.Context().liveConnections.load() == 1; }));

  EXPECT_EQ(run->Quit(), 1);
  EXPECT_EQ(service.Context().liveConnections.load(), 0);
  EXPECT_EQ(run->log.Count("1 connection(s) still open after 300 ms; shut down."), 1);
  char byte;
  EXPECT_LE(recv(client, &byte, 1, 0), 0);
  close(client);
}

// Stands in for a connection stuck where no socket shutdown reaches it (a
// read of a file on a hung device): its reads wait for the test alone.
class StuckSocket : public dovemark::server::TAsyncSocket {
 public:
  explicit StuckSocket(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  int Send(const char*, int length) override { return length; }
  int Recv(char*, int) override {
    gate_.wait();
    return 0;
  }
  void Close() override {}

 private:
  std::shared_future<void> gate_;
};

// A tunnel listener whose first accept is a stuck connection.
class OneStuckConnection : public dovemark::server::ConnectionSource {
 public:
  explicit OneStuckConnection(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  bool Listen(int, int) override { return true; }
  int Accept(std::unique_ptr<dovemark::server::TAsyncSocket>& out, int& localPort, int waitMs) override {
    if (!given_) {
      given_ = true;
      out = std::make_unique<StuckSocket>(gate_);
      localPort = 8080;
      return 0;
    }
    std::unique_lock<std::mutex> g(lock_);
    woken_.wait_for(g, std::chrono::milliseconds(waitMs), [this] { return interrupted_; });
    interrupted_ = false;
    return 1;
  }
  void CloseListeners() override {}
  void Interrupt() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      interrupted_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::shared_future<void> gate_;
  bool given_ = false;  // accept thread only
  std::mutex lock_;
  std::condition_variable woken_;
  bool interrupted_ = false;  // guarded by lock_
};

TEST_F(ServiceLoop, AConnectionStuckPastTheDrainDoesNotHoldTheStop) {
  run->env.drainLimit = 300ms;
  std::promise<void> gate;
  run->env.tunnelSource = [opened = gate.get_future().share()](Kstn::QX::Sdk::IQuexwaySdk&, int) {
    return std::make_unique<OneStuckConnection>(opened);
  };
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  ASSERT_TRUE(run->log.WaitUntil([&] { return service.Context().liveConnections.load() == 1; }));
  dovemark::server::ServerContext* context = &service.Context();

  const int quit = run->Quit();
  if (quit != 1) {
    gate.set_value();  // lets the test end
    run->WaitRunEnded();
  }
  ASSERT_EQ(quit, 1) << "the stop waited for the stuck connection";
  EXPECT_EQ(run->log.Count("1 connection(s) still open after 300 ms; shut down."), 1);
  EXPECT_EQ(run->log.Count("1 connection(s) did not end; left to the program's end."), 1);
  // The owner deletes the service while the connection is still stuck; the
  // connection ends later on what the service left it.
  run->service.reset();
  gate.set_value();
  EXPECT_TRUE(context->WaitNoConnections(60000));
}

// A local port that another program holds when the service starts is
// tried again on its own, also while the tunnel stays up (the session
// makes no further attempt that would try it): every 3 s for a minute,
// then every 30 s. The failure is said once; once the port is free the
// listener listens, says so and tells the user interface, within the same
// session.
TEST_F(ServiceLoop, ALocalListenerWhosePortIsHeldListensOnceThePortIsFree) {
  // Another program holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  run->env.server.port = ntohs(address.sin_port);
  const std::string port = std::to_string(run->env.server.port);

  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  ASSERT_TRUE(run->log.WaitFor("local web server start failed: cannot listen on 127.0.0.1:" + port +
                               " (bind: Address already in use); tried again every 3 s (every 30 s after a minute) "
                               "until it listens"));
  EXPECT_EQ(service.LocalPort(), -1);
  // Past the first minute of tries (the pauses pass at once on virtual time).
  ASSERT_TRUE(run->log.WaitUntil([&] { return run->PauseLengths("local").size() >= 23; }));
  close(holder);
  ASSERT_TRUE(run->log.WaitFor("local web server listening on 127.0.0.1:" + port + "."));
  ASSERT_TRUE(run->events.WaitFor("local listening " + port));
  EXPECT_EQ(service.LocalPort(), run->env.server.port);
  EXPECT_EQ(run->log.Count("local web server start failed"), 1);
  EXPECT_EQ(run->events.Count("status 2"), 1) << "the port waited for another session";
  EXPECT_TRUE(service.TunnelListenerRunning());
  const std::vector<int64_t> pauses = run->PauseLengths("local");
  ASSERT_GE(pauses.size(), 23u);
  EXPECT_EQ(std::vector<int64_t>(pauses.begin(), pauses.begin() + 23), Repeat({{20, 3000}, {3, 30000}}));
  EXPECT_EQ(run->Quit(), 1);
}

TEST_F(ServiceLoop, NoDisconnectHandlerOutlivesTheService) {
  // A session, then only failed attempts: the service ends without an SDK
  // object of its own.
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  service.SetBrokerUrl(PortBroker(standIn->ports().dead));
  ASSERT_EQ(standIn->dropSessions(), 1);
  ASSERT_TRUE(run->log.WaitFor("ERROR: QX_ERROR_SESSION_ERROR(6)"));
  EXPECT_EQ(run->Quit(), 1);
  run.reset();
  // A session of someone else's ends: no handler of the deleted service
  // may run (AddressSanitizer would see it).
  dovemark::server::TunnelSessionOptions options;
  options.caText = sharedPki().ca.cert;
  int code = 0;
  auto* sdk = dovemark::server::startTunnelSession("alice", "secret", Broker(), options, code);
  ASSERT_NE(sdk, nullptr) << dovemark::server::tunnelErrorText();
  sdk->Disconnect();
}

TEST_F(ServiceLoop, ASecondRunWhileOneRunsReturnsZero) {
  CVanqMain& service = Launch(Broker());
  ASSERT_TRUE(WaitRunning());
  EXPECT_EQ(service.Run(), 0);
  EXPECT_TRUE(service.TunnelListenerRunning());
  EXPECT_EQ(run->Quit(), 1);
}

}  // namespace
}  // namespace servicetest
