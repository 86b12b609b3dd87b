// Each handshake chain, walked by a scripted client: hub, PPP version 1
// on one connection, PPP versions 0 and 2 with the second connection.
#include "standin/standin_fixture.h"
#include "tools/standin/control_wire.h"

namespace qxtest {
namespace {

using qxstandin::Mode;
using qxstandin::Step;

TEST(StandInHandshake, PppVersion2WithSecondConnectionOverTls) {
  auto s = startStandIn(baseConfig());
  Driver d(*s, true);
  ASSERT_TRUE(d.open());
  EXPECT_EQ(d.banner(), "QXStandin/1.0.0.0/PPP/2/200 OK\r\n");
  EXPECT_EQ(d.ua(), "200 OK\r\n");
  std::string u = d.user();
  EXPECT_EQ(u.size(), 5u + 32u + 3u) << u;  // "200 <" 32 hex ">\r\n"
  EXPECT_EQ(d.challenge.size(), 32u);
  std::string p = d.pass();
  // The version 2 PASS reply names the second connection's address and its ports, here only the
  // TLS second port.
  EXPECT_EQ(d.secondAddress, "127.0.0.1");
  EXPECT_EQ(d.secondPorts, std::to_string(s->ports().secondTls));
  EXPECT_EQ(d.challenge2.size(), 32u);
  EXPECT_TRUE(p.size() > 5 && p.substr(p.size() - 5) == "\r\n.\r\n") << p;
  EXPECT_EQ(d.session(), "200 OK\r\n");
  // From here replies come on connection 2.
  EXPECT_EQ(d.command("ROUTE\r\n"), "200 OK\r\n0.0.0.0/0\r\n.\r\n");
  EXPECT_EQ(d.command("IPADDR\r\n"), "200 198.18.0.2/24\r\n");
  EXPECT_EQ(d.command("DNSADDR\r\n"), "200 OK\r\n198.18.0.1\r\n.\r\n");
  EXPECT_EQ(d.command("LINK\r\n"), "200 OK\r\n");
  EXPECT_TRUE(d.c1.readSome(200).empty());  // nothing on connection 1 after SESSION
  auto t = s->waitForSession(0, 2s);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->waitFor(Kind::Event, "established", 2s)) << t->dump();
  EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
  // The transcript replaces the digest with a placeholder and keeps the second field.
  EXPECT_TRUE(t->contains(Kind::Command, "PASS <digest redacted> <" + anti() + ">"));
  EXPECT_EQ(t->account(), "alice");
  // The digest is computed as the MD5 of the challenge followed by "alicesecret", and it must not
  // appear anywhere in the transcript.
  EXPECT_EQ(t->dump().find(qxstandin::md5Hex(d.challenge + "alicesecret")), std::string::npos);
}

// A reply as the stand-in sends it in either form: the value on the status
// line, or after "200 OK" on a line of its own and ended by ".".
std::string inForm(bool multiLine, const std::string& value = std::string()) {
  // For example, inForm(false, "x") is "200 x\r\n", inForm(true, "x") is "200 OK\r\nx\r\n.\r\n"
  // and inForm(true) is "200 OK\r\n.\r\n".
  if (!multiLine) return value.empty() ? "200 OK\r\n" : "200 " + value + "\r\n";
  return "200 OK\r\n" + (value.empty() ? std::string() : value + "\r\n") + ".\r\n";
}

// Every chain in both reply forms, each reply in one write and split in two.
TEST(StandInHandshake, EachChain) {
  struct Case {
    const char* name;
    Mode mode;
    // nullopt leaves the version out of the banner, and the client then speaks version 0. Banner 5
    // still has the client use 2.
    std::optional<int> banner;
    int clientVersion;
    bool tls;
    std::string ipAddr;
    std::string expectBanner;
  } cases[] = {
      {"ppp v1 plain", Mode::Ppp, 1, 1, false, "198.18.0.2/24", "QXStandin/1.0.0.0/PPP/1/200 OK\r\n"},
      {"ppp v0 (no version in banner)", Mode::Ppp, std::nullopt, 0, false, "2001:db8:1::/64", "QXStandin/1.0.0.0\r\n"},
      {"ppp v5 banner gives v2", Mode::Ppp, 5, 2, true, "2001:db8:1::", "QXStandin/1.0.0.0/PPP/5/200 OK\r\n"},
      {"ppp v2 full IPv6", Mode::Ppp, 2, 2, false, "2001:db8:1::2", "QXStandin/1.0.0.0/PPP/2/200 OK\r\n"},
      {"hub tls", Mode::Hub, 2, 0, true, "198.18.0.2", "QXStandin hub server\r\n200 OK\r\n"},
  };
  // Routes and DNS replies take the multi-line form in both reply forms.
  const std::string routes = "200 OK\r\n0.0.0.0/0\r\n.\r\n";
  const std::string dns = "200 OK\r\n198.18.0.1\r\n.\r\n";
  for (const bool multi : {false, true}) {
    // 0 leaves replies whole, and 9 cuts each reply after 9 bytes with a 20 ms pause.
    for (const std::size_t split : {0, 9}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (multi ? ", multi-line" : ", one-line") +
                     (split ? ", split" : ", whole"));
        auto cfg = baseConfig(c.mode);
        cfg.bannerVersion = c.banner;
        cfg.account("alice").ipAddr = c.ipAddr;
        cfg.faults.multiLineReplies = multi;
        // steps[0] keeps its defaults.
        for (std::size_t i = 1; i < qxstandin::kStepCount; ++i) {
          cfg.faults.steps[i].splitAt = split;
          cfg.faults.steps[i].splitPauseMs = 20;
        }
        auto s = startStandIn(cfg);
        Driver d(*s, c.tls, c.mode, c.clientVersion);
        ASSERT_TRUE(d.open());
        EXPECT_EQ(d.banner(), c.expectBanner);
        EXPECT_EQ(d.ua(), inForm(multi));
        const std::string user = d.user();
        EXPECT_EQ(d.challenge.size(), 32u) << user;
        EXPECT_EQ(user, inForm(multi, "<" + d.challenge + ">"));
        std::string p = d.pass();
        // Versions 0 and 2 use the second connection. Their PASS reply carries three values, so it
        // is multi-line in either form.
        if (c.mode == Mode::Ppp && c.clientVersion != 1) {
          EXPECT_EQ(p, "200 OK\r\n<" + d.challenge2 + ">\r\n<127.0.0.1>\r\n<" + d.secondPorts + ">\r\n.\r\n");
          EXPECT_EQ(d.challenge2.size(), 32u) << p;
          EXPECT_EQ(d.session(), inForm(multi));
          EXPECT_EQ(d.command("ROUTE\r\n"), routes);
          EXPECT_EQ(d.command("IPADDR\r\n"), inForm(multi, c.ipAddr));
          EXPECT_EQ(d.command("DNSADDR\r\n"), dns);
        } else if (c.mode == Mode::Ppp) {
          EXPECT_EQ(p, inForm(multi));
          EXPECT_EQ(d.command("ROUTE\r\n"), routes);
          EXPECT_EQ(d.command("IPADDR\r\n"), inForm(multi, c.ipAddr));
          EXPECT_EQ(d.command("DNSADDR\r\n"), dns);
        } else {
          EXPECT_EQ(p, inForm(multi));
          EXPECT_EQ(d.command("HWADDR\r\n"), inForm(multi, "02:00:5e:00:00:02"));
          EXPECT_EQ(d.command("IPADDR\r\n"), inForm(multi, c.ipAddr));
          EXPECT_EQ(d.command("ROUTE\r\n"), routes);
        }
        EXPECT_EQ(d.command("LINK\r\n"), inForm(multi));
        auto t = s->waitForSession(0, 2s);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->waitFor(Kind::Event, "established", 2s)) << t->dump();
        EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
      }
    }
  }
}

// In the multi-line form errors end with "." too.
TEST(StandInHandshake, ErrorsInTheMultiLineForm) {
  auto cfg = baseConfig();
  cfg.faults.multiLineReplies = true;
  cfg.faults.at(Step::User).status = 421;
  auto s = startStandIn(cfg);
  Driver d(*s, false);
  ASSERT_TRUE(d.open());
  d.banner();
  // An out-of-order command in the multi-line form also gets the closing "." line.
  EXPECT_EQ(d.command("USER alice\r\n"), "503 Bad sequence of commands\r\n.\r\n");
  EXPECT_EQ(d.ua(), "200 OK\r\n.\r\n");
  EXPECT_EQ(d.user(), "421 Error\r\n.\r\n");
}

TEST(StandInHandshake, OutOfOrderAndMalformedCommandsAreViolations) {
  auto s = startStandIn(baseConfig());
  Driver d(*s, false, Mode::Ppp, 2);
  ASSERT_TRUE(d.open());
  d.banner();
  EXPECT_EQ(d.command("USER alice\r\n"), "503 Bad sequence of commands\r\n");
  // The UA claims PPP/1 while the banner gave 2, so it is answered 501 and a correct UA can
  // follow.
  EXPECT_EQ(d.command("UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/1\r\n"), "501 Syntax error\r\n");
  EXPECT_EQ(d.ua(), "200 OK\r\n");
  d.user();
  d.pass();
  // In version 2, SESSION must come first, and on connection 2. Sending it on connection 1 is also
  // a 503.
  EXPECT_EQ(d.command("ROUTE\r\n"), "503 Bad sequence of commands\r\n");  // SESSION first, on connection 2
  EXPECT_EQ(d.command("SESSION <x>\r\n"), "503 Bad sequence of commands\r\n");
  EXPECT_EQ(d.command("NOOP\r\n"), "500 Error\r\n");
  // The line is ended by LF only. The reply is drained but not checked, because the violation is
  // what matters.
  d.c1.send("IPADDR\n");
  d.c1.readSome();
  auto t = s->waitForSession(0, 2s);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->contains(Kind::Violation, "out of order: USER while expecting UA"));
  EXPECT_TRUE(t->contains(Kind::Violation, "UA protocol version 1, banner gave 2"));
  EXPECT_TRUE(t->contains(Kind::Violation, "out of order: ROUTE while expecting SESSION"));
  EXPECT_TRUE(t->contains(Kind::Violation, "out of order: SESSION on connection 1"));
  EXPECT_TRUE(t->contains(Kind::Violation, "unknown command NOOP"));
  EXPECT_TRUE(t->contains(Kind::Violation, "line not ended by CR LF: IPADDR"));
}

TEST(StandInHandshake, HubUaLinesInTwoWrites) {
  auto s = startStandIn(baseConfig(Mode::Hub));
  Driver d(*s, false, Mode::Hub);
  ASSERT_TRUE(d.open());
  d.banner();
  d.c1.send("UA QuexwayStackClient\r\n");
  // The hub UA spans two lines, and the second line gives the client name recorded below.
  EXPECT_TRUE(d.c1.readSome(200).empty());  // no answer before the second line
  EXPECT_EQ(d.command("QuexwayClient\r\n"), "200 OK\r\n");
  auto t = s->waitForSession(0, 2s);
  EXPECT_TRUE(t->contains(Kind::Event, "client QuexwayClient"));
  EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
}

TEST(StandInHandshake, WrongDigestGets402AndSecondConnectionNeedsItsDigest) {
  auto cfg = baseConfig();
  auto s = startStandIn(cfg);
  {
    Driver d(*s, false);
    d.password = "wrong";
    ASSERT_TRUE(d.readyForPass());
    // A wrong PASS digest gets 402 by default.
    EXPECT_EQ(d.pass(), "402 Authentication failed\r\n");
    auto t = s->waitForSession(0, 2s);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->contains(Kind::Event, "PASS digest wrong"));
  }
  {
    Driver d(*s, false);
    ASSERT_TRUE(d.readyForPass());
    d.pass();
    // PASS used the right password. Only the SESSION digest is computed from the wrong one.
    d.password = "wrong";  // SESSION digest from a wrong password
    EXPECT_EQ(d.session(), "402 Authentication failed\r\n");
    // The second driver's session is transcript 1. Its second connection adds no transcript of its
    // own.
    auto t = s->waitForSession(1, 2s);
    ASSERT_TRUE(t);
    // waitFor allows for the event being recorded after the reply was read.
    EXPECT_TRUE(t->waitFor(Kind::Event, "SESSION digest wrong", 2s)) << t->dump();
  }
}

}  // namespace
}  // namespace qxtest
