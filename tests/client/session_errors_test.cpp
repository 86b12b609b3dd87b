// What the server or broker answers at each step -> the exception, its
// message and code; replies split at every point; the IPv6 IPADDR forms;
// out-of-range ports.
#include <gtest/gtest.h>

#include <functional>

#include "lib/client/exceptions.h"
#include "session_standin.h"

using namespace qxsession;
using qxstandin::Action;
using qxstandin::Mode;
using qxstandin::Step;

namespace {

struct ErrorCase {
  const char* name;
  Mode mode;
  std::function<void(qxstandin::Config&)> change;
  std::string type;
  std::string message;
  int code;
};

void SetStatus(qxstandin::Config& c, Step step, int status) { c.faults.at(step).status = status; }

}  // namespace

TEST(SessionErrors, ReplyOrBrokerStatusToException) {
  // The message most reply-status rows share; the banner rows have their own.
  const std::string bad = "QX Server Response Error";
  const std::string msg = "CQXServerMessageProtocolException";
  // Every row starts from baseConfig for its mode and changes one thing.
  const ErrorCase cases[] = {
      {"banner 500", Mode::Ppp, [](auto& c) { SetStatus(c, Step::Banner, 500); }, msg,
       "QX Server Banner Response Error", 500},
      {"hub banner 503", Mode::Hub, [](auto& c) { SetStatus(c, Step::Banner, 503); }, msg,
       "QX Server Banner Response Error", 503},
      {"UA 400", Mode::Ppp, [](auto& c) { SetStatus(c, Step::UA, 400); }, msg, bad, 400},
      {"USER 401", Mode::Ppp, [](auto& c) { SetStatus(c, Step::User, 401); }, msg, bad, 401},
      {"PASS 402", Mode::Ppp, [](auto& c) { SetStatus(c, Step::Pass, 402); }, msg, bad, 402},
      {"hub PASS 402", Mode::Hub, [](auto& c) { SetStatus(c, Step::Pass, 402); }, msg, bad, 402},
      {"SESSION 403", Mode::Ppp, [](auto& c) { SetStatus(c, Step::Session, 403); }, msg, bad, 403},
      {"ROUTE 404", Mode::Ppp, [](auto& c) { SetStatus(c, Step::Route, 404); }, msg, bad, 404},
      {"IPADDR 405", Mode::Ppp, [](auto& c) { SetStatus(c, Step::IpAddr, 405); }, msg, bad, 405},
      {"HWADDR 408", Mode::Hub, [](auto& c) { SetStatus(c, Step::HwAddr, 408); }, msg, bad, 408},
      {"DNSADDR 406", Mode::Ppp, [](auto& c) { SetStatus(c, Step::DnsAddr, 406); }, msg, bad, 406},
      {"LINK 407", Mode::Ppp, [](auto& c) { SetStatus(c, Step::Link, 407); }, msg, bad, 407},
      {"PASS no address", Mode::Ppp, [](auto& c) { c.faults.passMalformed = "no-address"; }, msg,
       "analysis password response ipaddr string error", -1},
      {"PASS no ports", Mode::Ppp, [](auto& c) { c.faults.passMalformed = "no-ports"; }, msg,
       "analysis password response port no string error", -1},
      {"PASS no challenge", Mode::Ppp, [](auto& c) { c.faults.passMalformed = "no-challenge"; }, msg,
       "analysis password response challenge string error", -1},
      {"PASS port 70000", Mode::Ppp, [](auto& c) { c.faults.passPorts = "70000"; }, msg,
       "analysis password response port no string error", -1},
      {"PASS port 0", Mode::Ppp, [](auto& c) { c.faults.passPorts = "second,0"; }, msg,
       "analysis password response port no string error", -1},
      {"PASS ports refuse", Mode::Ppp, [](auto& c) { c.faults.passPorts = "dead,dead"; }, "CNonSSLSocketException",
       "tcp session error occerred(retry out)", -1},
      {"IPADDR foo", Mode::Ppp, [](auto& c) { c.account("alice").ipAddr = "foo"; }, msg, "QX IP address is unspec",
       -1},
      {"server closes at UA", Mode::Ppp, [](auto& c) { c.faults.at(Step::UA).action = Action::Close; },
       "CNonSSLSocketException", "tcp session error occerred(retry out)", -1},
      {"broker 404", Mode::Ppp, [](auto& c) { c.faults.brokerHttpStatus = 404; }, "CBrokerHTTPResponseErrorException",
       "HTTP Response Status Code Error occurred", 404},
      {"broker error=409", Mode::Ppp, [](auto& c) { c.faults.brokerError = 409; }, "CBrokerResponseErrorException",
       "CPppBrokerClient Response Error occurred", 409},
      {"hub broker error=409", Mode::Hub, [](auto& c) { c.faults.brokerError = 409; },
       "CBrokerResponseErrorException", "CHubBrokerClient Response Error occurred", 409},
      {"broker unknown account", Mode::Ppp, [](auto& c) { c.accounts.clear(); }, "CBrokerResponseErrorException",
       "CPppBrokerClient Response Error occurred", 404},
      {"broker port 70000", Mode::Ppp, [](auto& c) { c.faults.brokerPorts = "tls,70000"; },
       "CBrokerResponseErrorException", "CPppBrokerClient Response Analysis Error occurred (no value)", -1},
      {"broker ports refuse", Mode::Ppp, [](auto& c) { c.faults.brokerPorts = "dead,dead"; },
       "CNonSSLSocketException", "tcp session error occerred(retry out)", -1},
      {"broker reply over 64 KB", Mode::Ppp, [](auto& c) { c.faults.brokerPadBytes = 70000; },
       "CBrokerHTTPResponseErrorException", "CBrokerClient Response Analysis Error occurred (reply too long)", -1},
  };
  // One quick set of timings covers every row.
  Kstn::QX::ScopedTimings quick(quickTimings());
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    qxstandin::Config config = baseConfig(c.mode);
    c.change(config);
    auto standIn = startStandIn(config);
    ASSERT_TRUE(standIn);
    auto client = makeClient(c.mode, *standIn, true, true, nullptr);
    const Caught error = connectError(*client);
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code);
    // The caller's clean-up leaves a client ready for the next connect.
    client->disconnect();
    EXPECT_EQ(client->GetState(), 0u);
  }
}

TEST(SessionErrors, SilentServerTimesOut) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  for (Step step : {Step::Banner, Step::Route, Step::Link}) {
    qxstandin::Config config = baseConfig();
    config.faults.at(step).action = Action::Silence;
    auto standIn = startStandIn(config);
    ASSERT_TRUE(standIn);
    auto client = makeClient(Mode::Ppp, *standIn, false, false, nullptr);
    config.faults.brokerPorts = "plain";
    standIn->update([](auto& c) { c.faults.brokerPorts = "plain"; });
    const auto start = std::chrono::steady_clock::now();
    const Caught error = connectError(*client);
    EXPECT_EQ(error.type, "CQXServerTimeoutException");
    EXPECT_EQ(error.message, "CQXClient::connect: Recv Timeout");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    client->disconnect();
  }
  // A broker that takes the request and never answers: the broker's own
  // time-out (2 s here), counted from the last byte received.
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  auto client = makeClient(Mode::Ppp, *standIn, false, false, nullptr);
  client->SetBrokerURI("http://127.0.0.1:" + std::to_string(standIn->ports().mute) + "/broker");
  const auto start = std::chrono::steady_clock::now();
  const Caught error = connectError(*client, true);
  EXPECT_EQ(error.type, "CBrokerTimeoutException");
  EXPECT_EQ(error.message, "CBrokerClient Recv Timeout");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  // Confirms the mute listener did receive the connection, so the timeout came from a broker that
  // went quiet, not one that could not be reached.
  EXPECT_TRUE(standIn->events().waitFor(Kind::Event, "mute listener: connection from", 5s)) << standIn->events().dump();
}

// Each reply split in two at every point, with a short pause between the
// writes. A split right after a complete line leaves the client waiting for
// the quiet period, which tells a one-line reply from the start of a longer
// one; those runs use a quiet period far beyond the pause. Replies that are
// one line in the one-line form are split only inside that line, where no
// quiet period matters, so that run can use a short one.
TEST(SessionErrors, RepliesSplitAtEveryPoint) {
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "plain";
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  struct Run {
    const char* name;
    Mode mode;
    std::vector<Step> steps;
    bool multiLine;
    bool unterminated;
    std::chrono::milliseconds quiet;
    int pauseMs;    // between the two writes
    size_t stride;  // every n-th split point
  };
  const std::vector<Step> pppAll = {Step::Banner, Step::UA,     Step::User,    Step::Pass, Step::Session,
                                    Step::Route,  Step::IpAddr, Step::DnsAddr, Step::Link};
  const Run runs[] = {
      {"multi-line", Mode::Ppp, pppAll, true, false, 10s, 20, 1},
      {"hub multi-line", Mode::Hub, {Step::Banner, Step::HwAddr}, true, false, 10s, 20, 1},
      {"one-line", Mode::Ppp, {Step::UA, Step::User, Step::Session, Step::IpAddr, Step::Link}, false, false, 20ms,
       20, 2},
      {"hub one-line", Mode::Hub, {Step::HwAddr}, false, false, 20ms, 20, 2},
      // Lists without their "." line end only with the quiet period, and so
      // does every reply here: a short pause, every fourth point.
      {"unterminated", Mode::Ppp, {Step::Route, Step::DnsAddr, Step::Pass}, false, true, 100ms, 5, 4},
  };
  for (const Run& run : runs) {
    standIn->update([&](auto& c) { c.mode = run.mode; });
    Kstn::QX::Timings timings;
    // The quiet period is set per run, as the test's heading explains.
    timings.replyQuiet = run.quiet;
    Kstn::QX::ScopedTimings quiet(timings);
    for (Step step : run.steps) {
      // Split points from 1 to 44. Stride 2 tries 22 of them (1, 3, …, 43); stride 4 tries 11 (1,
      // 5, …, 41).
      for (size_t at = 1; at <= 44; at += run.stride) {
        SCOPED_TRACE(std::string(run.name) + " " + qxstandin::stepName(step) + " split at " + std::to_string(at));
        standIn->update([&](auto& c) {
          // Faults are reset on every pass, so only this step's reply is split.
          c.faults = qxstandin::Faults{};
          c.faults.brokerPorts = "plain";
          c.faults.multiLineReplies = run.multiLine;
          c.faults.unterminated = run.unterminated;
          c.faults.at(step).splitAt = at;
          c.faults.at(step).splitPauseMs = run.pauseMs;
        });
        auto client = makeClient(run.mode, *standIn, false, false, nullptr);
        // Every split must still give a full session with the same results, so no split point
        // changes what the client reads.
        const Caught error = connectError(*client);
        ASSERT_EQ(error.type, "none") << error.message;
        EXPECT_EQ(client->GetTunnelAddress(), "198.18.0.2");
        EXPECT_EQ(client->GetRoutes(), std::vector<std::string>{"0.0.0.0/0"});
        if (run.mode == Mode::Ppp) EXPECT_EQ(client->GetDnsServers(), std::vector<std::string>{"198.18.0.1"});
        else EXPECT_EQ(client->GetHwAddrText(), "02:00:5e:00:00:02");
        client->disconnect();
      }
    }
  }
}

TEST(SessionErrors, IPv6AddressForms) {
  struct Case {
    std::string line;
    std::string address;
    uint32_t prefix;
  } cases[] = {
      {"2001:db8::", "2001:db8::1", 64},
      {"2001:db8::/48", "2001:db8::1", 48},
      {"2001:db8::5", "2001:db8::5", 64},
      {"2001:0DB8:0000:0:0:0:0:7/64", "2001:db8::7", 64},
      {"10.1.2.3", "10.1.2.3", 32},
  };
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "plain";
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    standIn->update([&](auto& cfg) { cfg.account("alice").ipAddr = c.line; });
    auto client = makeClient(Mode::Ppp, *standIn, false, false, nullptr);
    const Caught error = connectError(*client);
    ASSERT_EQ(error.type, "none") << error.message;
    EXPECT_EQ(client->GetTunnelAddress(), c.address);
    EXPECT_EQ(client->GetPrefixLength(), c.prefix);
    // The expected family value is 23 when the address contains a colon and 2 otherwise.
    EXPECT_EQ(client->GetAddressFamily(), c.address.find(':') != std::string::npos ? 23u : 2u);
    client->disconnect();
  }
}
