// The fault switches, each seen from the client's side and in the transcript.
#include "standin/standin_fixture.h"
#include "tools/standin/control_wire.h"
#include "tools/standin/frame_wire.h"

namespace qxtest {
namespace {

using qxstandin::Action;
using qxstandin::Mode;
using qxstandin::Step;

TEST(StandInFaults, StatusAtAnyStepAndWrongDigestStatus) {
  auto cfg = baseConfig();
  // The banner status sits after the version in the banner line, as "…/PPP/2/500 Error". A status
  // set in alice's own faults could not reach it, because the banner comes before USER names her.
  cfg.faults.at(Step::Banner).status = 500;
  // Alice gets her own Faults object built from defaults. Fields set on it leave cfg.faults
  // untouched.
  cfg.account("alice").faults = qxstandin::Faults{};
  cfg.account("alice").faults->at(Step::User).status = 421;
  // This replaces the status for a wrong digest, which otherwise is 402 (see the handshake test).
  cfg.account("alice").faults->wrongDigestStatus = 401;
  auto s = startStandIn(cfg);
  Driver d(*s, false);
  ASSERT_TRUE(d.open());
  EXPECT_EQ(d.banner(), "QXStandin/1.0.0.0/PPP/2/500 Error\r\n");
  d.ua();
  EXPECT_EQ(d.user(), "421 Error\r\n");

  // Clearing the global faults and setting alice's USER status back to 0 lets the next driver
  // reach PASS. Her wrongDigestStatus of 401 stays in force.
  s->update([](qxstandin::Config& c) {
    c.faults = qxstandin::Faults{};
    c.account("alice").faults->at(Step::User).status = 0;
  });
  Driver e(*s, false);
  // A wrong password makes the PASS digest wrong, which brings out the 401.
  e.password = "bad";
  ASSERT_TRUE(e.readyForPass());
  EXPECT_EQ(e.pass(), "401 Error\r\n");
}

TEST(StandInFaults, RepliesSplitAcrossWrites) {
  auto cfg = baseConfig(Mode::Hub);
  cfg.faults.at(Step::Banner).splitAt = 22;  // inside the hub banner, right after its first CR LF
  cfg.faults.at(Step::Banner).splitPauseMs = 200;
  auto s = startStandIn(cfg);
  Driver d(*s, false, Mode::Hub);
  ASSERT_TRUE(d.open());
  // The 200 ms pause keeps the two writes apart, so each readSome returns one piece.
  EXPECT_EQ(d.c1.readSome(), "QXStandin hub server\r\n");
  EXPECT_EQ(d.c1.readSome(), "200 OK\r\n");

  // Banner version 1 puts ROUTE on the same connection right after PASS, with no SESSION step.
  auto pcfg = baseConfig();
  pcfg.bannerVersion = 1;
  pcfg.faults.at(Step::Route).splitAt = 10;  // inside a multi-line reply
  pcfg.faults.at(Step::Route).splitPauseMs = 200;
  pcfg.account("alice").routes = {"0.0.0.0/0", "198.19.0.0/16"};
  auto p = startStandIn(pcfg);
  Driver e(*p, false, Mode::Ppp, 1);
  ASSERT_TRUE(e.readyForPass());
  e.pass();
  e.c1.send("ROUTE\r\n");
  EXPECT_EQ(e.c1.readSome(), "200 OK\r\n0.");
  EXPECT_EQ(e.c1.readSome(), "0.0.0/0\r\n198.19.0.0/16\r\n.\r\n");
}

TEST(StandInFaults, CloseResetAndSilenceInsteadOfAStep) {
  struct Case {
    Action action;
    Step step;
  } cases[] = {{Action::Close, Step::User}, {Action::Reset, Step::Pass}, {Action::Silence, Step::UA},
               {Action::Close, Step::Banner}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(qxstandin::stepName(c.step)) + " " + std::to_string(int(c.action)));
    auto cfg = baseConfig();
    cfg.faults.at(c.step).action = c.action;
    auto s = startStandIn(cfg);
    Driver d(*s, false);
    ASSERT_TRUE(d.open());
    // The banner is read in every case. When the banner itself is the faulted step, it must come
    // back empty.
    std::string last = d.banner();
    // The chain is walked up to the faulted step. UA is sent first unless UA is the faulted step,
    // and USER is sent too when PASS is faulted. Then the faulted command gets an empty reply. For
    // example, Reset at Pass goes banner, ua, user, then pass returns "".
    if (c.step != Step::Banner) {
      if (c.step != Step::UA) last = d.ua();
      if (c.step == Step::Pass) last = d.user();
      std::string r = c.step == Step::User ? d.user() : c.step == Step::Pass ? d.pass() : d.ua();
      EXPECT_TRUE(r.empty()) << r;
    } else {
      EXPECT_TRUE(last.empty()) << last;
    }
    // Silence keeps the connection open: there is no EOF before or after a 300 ms read that gets
    // nothing.
    if (c.action == Action::Silence) {
      EXPECT_FALSE(d.c1.eof());
      EXPECT_TRUE(d.c1.readSome(300).empty());
      EXPECT_FALSE(d.c1.eof());
    } else {
      // Close and Reset both end in EOF. Only Reset is seen by the client as a reset.
      d.c1.readAll(2000);
      EXPECT_TRUE(d.c1.eof());
      EXPECT_EQ(d.c1.reset(), c.action == Action::Reset);
    }
    auto t = s->waitForSession(0, 2s);
    ASSERT_TRUE(t);
    // The event text differs by action. Silence records "silent from <step>", while close and
    // reset record "… instead of answering <step>".
    EXPECT_TRUE(t->contains(Kind::Event, std::string(c.action == Action::Silence ? "silent from " : " instead of answering ") +
                                             qxstandin::stepName(c.step)))
        << t->dump();
  }
}

TEST(StandInFaults, MalformedPassRepliesAndPortLists) {
  struct Case {
    const char* malformed;
    const char* ports;
    bool unterminated;
    std::string expectLines;  // after "200 OK\r\n"; {C}=challenge, {D}=dead, {S}=second
  } cases[] = {
      {"no-address", "second", false, "<{C}>\r\n127.0.0.1\r\n<{S}>\r\n.\r\n"},
      {"no-ports", "second", false, "<{C}>\r\n<127.0.0.1>\r\n.\r\n"},
      {"no-challenge", "second", true, "{C}\r\n<127.0.0.1>\r\n<{S}>\r\n"},
      {"reversed", "dead,70000,second", false, "<{C}>\r\n>127.0.0.1<\r\n<{D},70000,{S}>\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.malformed);
    auto cfg = baseConfig();
    // passPorts names ports as brokerPorts does: "dead" and "second" become port numbers and
    // others stay as written. With unterminated set, the closing "." line is dropped, as the
    // no-challenge case expects.
    cfg.faults.passMalformed = c.malformed;
    cfg.faults.passPorts = c.ports;
    cfg.faults.unterminated = c.unterminated;
    auto s = startStandIn(cfg);
    Driver d(*s, false);
    ASSERT_TRUE(d.readyForPass());
    std::string r = d.pass();
    ASSERT_EQ(r.rfind("200 OK\r\n", 0), 0u) << r;
    auto t = s->waitForSession(0, 2s);
    // The challenge is in the transcript's reply entry; take it from the reply itself.
    std::string lines = r.substr(8);
    std::string want = c.expectLines;
    // The challenge is 32 characters, after a '<' unless the malformation removed the brackets, as
    // "no-challenge" does.
    std::string ch = lines.substr(lines[0] == '<' ? 1 : 0, 32);
    auto put = [&](const std::string& key, const std::string& value) {
      // Each occurrence of the key is replaced, searching again from the start each time. The
      // values contain no braces, so the search always ends.
      for (auto p = want.find(key); p != std::string::npos; p = want.find(key)) want.replace(p, key.size(), value);
    };
    put("{C}", ch);
    put("{D}", std::to_string(s->ports().dead));
    put("{S}", std::to_string(s->ports().secondPlain));
    EXPECT_EQ(lines, want);
  }
}

TEST(StandInFaults, LinkWithFirstFrameAndSplitFrameHeaders) {
  auto cfg = baseConfig();
  cfg.bannerVersion = 1;
  cfg.faults.frameWithLink = true;
  cfg.faults.firstFrame = "hello";
  cfg.faults.frameHeaderSplit = 1;
  cfg.faults.frameHeaderPauseMs = 200;
  auto s = startStandIn(cfg);
  Driver d(*s, false, Mode::Ppp, 1);
  ASSERT_TRUE(d.readyForPass());
  d.pass();
  // Version 1 needs ROUTE, IPADDR and DNSADDR before LINK.
  d.command("ROUTE\r\n");
  d.command("IPADDR\r\n");
  d.command("DNSADDR\r\n");
  d.c1.send("LINK\r\n");
  // The 17 bytes are "200 OK\r\n" (8), a 4-byte header (version 1, type 0, length 5) and "hello".
  // readExactly gathers bytes across writes, so the header split does not show here.
  EXPECT_EQ(d.c1.readExactly(8 + 9), std::string("200 OK\r\n\x01\x00\x00\x05hello", 17));
  d.c1.send(qxstandin::encodeFrame(Mode::Ppp, 1, 0, "abc", 3));
  // The echo far end returns "abc". With the split in force, the first read gets only the header's
  // first byte.
  EXPECT_EQ(d.c1.readSome(), std::string("\x01", 1));  // the header's first byte alone
  EXPECT_EQ(d.c1.readExactly(6), std::string("\x00\x00\x03" "abc", 6));
}

TEST(StandInFaults, KeepAliveFromServerUnansweredKeepAliveAndServerDisconnect) {
  auto cfg = baseConfig();
  // The server sends a keep-alive every 100 ms and ignores the client's. It disconnects after 600
  // ms.
  cfg.faults.keepAliveMs = 100;
  cfg.faults.answerKeepAlive = false;
  cfg.faults.disconnectAfterMs = 600;
  auto s = startStandIn(cfg);
  Driver d(*s, true);
  ASSERT_TRUE(d.toEstablished());
  // With a second connection, server frames arrive on c2. This is a version 2 keep-alive (type 2)
  // of length 0.
  EXPECT_EQ(d.c2.readExactly(4, 2000), std::string("\x02\x02\x00\x00", 4));
  d.c1.send(std::string("\x02\x04\x00\x00", 4));  // the client's answer
  d.c1.send(std::string("\x02\x02\x00\x00", 4));  // and its own keep-alive, which stays unanswered
  // Keep-alives until the disconnect frame comes.
  std::string got;
  // Up to 20 frames of 4 bytes are read, each with a 2000 limit, stopping at the disconnect frame
  // (type 1).
  for (int i = 0; i < 20 && got != std::string("\x02\x01\x00\x00", 4); ++i) got = d.c2.readExactly(4, 2000);
  EXPECT_EQ(got, std::string("\x02\x01\x00\x00", 4));
  // The client answers the disconnect with its own disconnect frame. The transcript records this
  // as "client answered the disconnect".
  d.c1.send(std::string("\x02\x01\x00\x00", 4));
  auto t = s->waitForSession(0, 2s);
  ASSERT_TRUE(t->waitEnded(3s)) << t->dump();
  EXPECT_TRUE(t->contains(Kind::Event, "keep-alive left unanswered"));
  EXPECT_TRUE(t->contains(Kind::Event, "client answered the disconnect"));
  // 600 ms at 100 ms intervals leaves room for at least two keep-alives. None of the client's
  // keep-alives gets a reply.
  EXPECT_GE(t->count(Kind::FrameOut, "type=keepalive len=0"), 2u);
  EXPECT_EQ(t->count(Kind::FrameOut, "keepalive-reply"), 0u);
}

TEST(StandInFaults, PerSessionFaultsAndPlainOrMuteListenersForTlsClients) {
  auto cfg = baseConfig();
  // Account session faults are keyed by session number. Key 1 closes the connection at PASS for
  // alice's first session only, and the second session goes through.
  cfg.account("alice").sessionFaults[1].at(Step::Pass).action = Action::Close;
  auto s = startStandIn(cfg);
  {
    Driver d(*s, false);
    ASSERT_TRUE(d.readyForPass());
    EXPECT_TRUE(d.pass().empty());
  }
  Driver second(*s, false);
  EXPECT_TRUE(second.toEstablished());

  // Global per-session faults reach steps before the account is known.
  s->update([](qxstandin::Config& c) { c.sessionFaults[3].at(Step::Banner).status = 421; });
  Driver third(*s, false);
  ASSERT_TRUE(third.open());
  EXPECT_EQ(third.banner(), "QXStandin/1.0.0.0/PPP/2/421 Error\r\n");
  Driver fourth(*s, false);
  ASSERT_TRUE(fourth.open());
  EXPECT_EQ(fourth.banner(), "QXStandin/1.0.0.0/PPP/2/200 OK\r\n");

  // A TLS client on the mute listener never finishes its handshake.
  WireClient c;
  auto t0 = std::chrono::steady_clock::now();
  // The connect fails with a 500 limit. Taking at least 400 ms shows it waited for a handshake
  // that never came, rather than being refused.
  EXPECT_FALSE(c.connect(s->ports().mute, sharedPki().ca.certPath, 500));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  // On the plain session listener it gets the banner instead of a handshake.
  WireClient p;
  // The plain listener sends its banner, which is no TLS handshake, so the TLS connect fails.
  EXPECT_FALSE(p.connect(s->ports().sessionPlain, sharedPki().ca.certPath, 2000));
  // And the dead port refuses.
  WireClient dead;
  EXPECT_FALSE(dead.connect(s->ports().dead));
}

}  // namespace
}  // namespace qxtest
