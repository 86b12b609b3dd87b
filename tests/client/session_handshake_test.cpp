// Whole handshakes against the in-process stand-in: each command chain
// byte for byte, the results left in the client, and frames both ways.
#include <gtest/gtest.h>

#include "lib/client/exceptions.h"
#include "session_standin.h"

using namespace qxsession;
using qxstandin::Mode;

namespace {

struct ChainCase {
  const char* name;
  Mode mode;
  std::optional<int> bannerVersion;
  bool brokerTls;
  bool sessionTls;
  uint32_t expectedVersion;
  std::vector<std::string> commands;  // as the stand-in recorded them
};

std::vector<std::string> Commands(const qxstandin::Transcript& t) { return t.texts(Kind::Command); }

}  // namespace

// Every chain in both reply forms (the value on the status line, or on lines
// of its own ended by "."), each reply in one write and split in two inside
// a line; the result is the same.
TEST(SessionHandshake, ChainsByteExact) {
  const std::string pass = "PASS <digest redacted> <5e0c3a91d27f4b68a0c1e9d3f7264b15>";
  const ChainCase cases[] = {
      {"ppp-v2-tls", Mode::Ppp, 2, true, true, 2,
       {"UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/2", "USER alice", pass, "SESSION <digest redacted>",
        "ROUTE", "IPADDR", "DNSADDR", "LINK"}},
      {"ppp-v2-plain", Mode::Ppp, 2, false, false, 2,
       {"UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/2", "USER alice", pass, "SESSION <digest redacted>",
        "ROUTE", "IPADDR", "DNSADDR", "LINK"}},
      {"ppp-v1-tls", Mode::Ppp, 1, true, true, 1,
       {"UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/1", "USER alice", pass, "ROUTE", "IPADDR", "DNSADDR",
        "LINK"}},
      {"ppp-v0-plain", Mode::Ppp, std::nullopt, false, false, 0,
       {"UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/0", "USER alice", pass, "SESSION <digest redacted>",
        "ROUTE", "IPADDR", "DNSADDR", "LINK"}},
      {"hub-tls", Mode::Hub, 2, true, true, 1,
       {"UA QuexwayStackClient", "QuexwayStackClient", "USER alice", pass, "HWADDR", "IPADDR", "ROUTE", "LINK"}},
  };
  // One-line replies end after the quiet period: a short one. (Splits inside
  // a line never depend on it.)
  Kstn::QX::Timings timings;
  timings.replyQuiet = 100ms;
  Kstn::QX::ScopedTimings quiet(timings);
  struct Form {
    const char* name;
    bool multiLine;
    size_t splitAt;  // every reply but the banner; 9 is inside a line in both forms
  } forms[] = {{"one-line", false, 0}, {"one-line split", false, 9}, {"multi-line", true, 0},
               {"multi-line split", true, 9}, {"multi-line split 3", true, 3}};
  for (const Form& form : forms) {
    for (const ChainCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      qxstandin::Config config = baseConfig(c.mode);
      config.bannerVersion = c.bannerVersion;
      config.faults.brokerPorts = c.sessionTls ? "tls" : "plain";
      config.faults.multiLineReplies = form.multiLine;
      for (size_t i = 1; i < qxstandin::kStepCount; ++i) {
        config.faults.steps[i].splitAt = form.splitAt;
        config.faults.steps[i].splitPauseMs = 20;
      }
      auto standIn = startStandIn(config);
      ASSERT_TRUE(standIn);
      FrameRecorder recorder;
      auto client = makeClient(c.mode, *standIn, c.brokerTls, c.sessionTls, &recorder);
      const Caught error = connectError(*client);
      ASSERT_EQ(error.type, "none") << error.message << " " << error.code;
      EXPECT_EQ(client->GetState(), 5u);
      EXPECT_EQ(client->GetProtocolVersion(), c.expectedVersion);
      EXPECT_EQ(client->GetTunnelAddress(), "198.18.0.2");
      EXPECT_EQ(client->GetPrefixLength(), 24u);
      EXPECT_EQ(client->GetAddressFamily(), 2u);
      EXPECT_EQ(client->GetRoutes(), std::vector<std::string>{"0.0.0.0/0"});
      if (c.mode == Mode::Ppp) {
        EXPECT_EQ(client->GetDnsServers(), std::vector<std::string>{"198.18.0.1"});
      } else {
        EXPECT_EQ(client->GetHwAddrText(), "02:00:5e:00:00:02");
        EXPECT_EQ(client->GetMacAddress()[2], 0x5e);
      }

      auto t = standIn->waitForSession(0, 5s);
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->waitFor(Kind::Event, "established", 2s)) << t->dump();
      EXPECT_EQ(Commands(*t), c.commands) << t->dump();

      // Frames both ways through the echo far end.
      ASSERT_TRUE(sendFrame(*client, "hello"));
      ASSERT_TRUE(sendFrame(*client, std::string(4095, 'x')));
      ASSERT_TRUE(recorder.waitCount(2, 5s)) << t->dump();
      EXPECT_EQ(recorder.payloads()[0], "hello");
      EXPECT_EQ(recorder.payloads()[1].size(), 4095u);
      const std::string ver = c.mode == Mode::Ppp ? " ver=" + std::to_string(c.expectedVersion) : "";
      EXPECT_TRUE(t->contains(Kind::FrameIn, "type=data len=5" + ver)) << t->dump();
      EXPECT_TRUE(t->contains(Kind::FrameIn, "type=data len=4095" + ver)) << t->dump();

      client->disconnect();
      EXPECT_TRUE(t->waitFor(Kind::Event, "client disconnect", 2s)) << t->dump();
      EXPECT_EQ(client->GetState(), 0u);
      EXPECT_EQ(recorder.endings(), 1);
      EXPECT_EQ(client->FreeFrames(), CQXClient::kFrameCount);
      EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
    }
  }
}

TEST(SessionHandshake, PortsInTurnAndTheLastGoodPortFirst) {
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "dead,tls";
  // Replies that end with their "." line: no quiet period in the timing.
  config.faults.multiLineReplies = true;
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  const qxstandin::Ports ports = standIn->ports();
  auto client = makeClient(Mode::Ppp, *standIn, false, true, nullptr);
  // brokerOnly: the lookup alone, no session opened.
  ASSERT_EQ(connectError(*client, true).type, "none");
  EXPECT_EQ(client->GetServerAddress(), "127.0.0.1");
  EXPECT_EQ(client->GetServerPorts(),
            (std::vector<uint16_t>{static_cast<uint16_t>(ports.dead), static_cast<uint16_t>(ports.sessionTls)}));
  EXPECT_EQ(client->IsSessionStarted(), 0u);
  EXPECT_EQ(standIn->sessions().size(), 0u);

  // A refused port is passed over; the working one is remembered and tried
  // first next time.
  const Caught first = connectError(*client);
  EXPECT_EQ(first.type, "none") << first.message;
  EXPECT_EQ(client->GetLastGoodPort(), ports.sessionTls);
  client->disconnect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(connectError(*client).type, "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(client->GetServerPorts().front(), ports.sessionTls);
  client->disconnect();
}
