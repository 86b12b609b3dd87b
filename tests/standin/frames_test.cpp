// The frame phase with the echo far end: data reflected on the reply
// channel, keep-alives answered, disconnect honoured, bad headers recorded.
#include "standin/standin_fixture.h"
#include "tools/standin/frame_wire.h"

namespace qxtest {
namespace {

using qxstandin::Mode;

std::string ppp(int version, int type, const std::string& payload) {
  return qxstandin::encodeFrame(Mode::Ppp, version, type, payload.data(), payload.size());
}

TEST(StandInFrames, PppEchoKeepAliveAndDisconnectOnTheReplyChannel) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto cfg = baseConfig();
    cfg.bannerVersion = version;
    auto s = startStandIn(cfg);
    Driver d(*s, true, Mode::Ppp, version);
    ASSERT_TRUE(d.toEstablished());
    std::string packet(1400, 'p');
    // Two frames in one write, then one split across writes.
    d.c1.send(ppp(version, 0, packet) + ppp(version, 0, "x"));
    EXPECT_EQ(d.replies().readExactly(4 + 1400 + 5), ppp(version, 0, packet) + ppp(version, 0, "x"));
    std::string third = ppp(version, 0, "abc");
    d.c1.send(third.substr(0, 2));
    std::this_thread::sleep_for(50ms);
    d.c1.send(third.substr(2));
    EXPECT_EQ(d.replies().readExactly(third.size()), third);
    d.c1.send(ppp(version, 2, ""));
    EXPECT_EQ(d.replies().readExactly(4), ppp(version, 4, ""));
    d.c1.send(ppp(version, 1, ""));
    auto t = s->waitForSession(0, 2s);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->waitEnded(3s)) << t->dump();
    EXPECT_TRUE(t->contains(Kind::Event, "client disconnect"));
    EXPECT_EQ(t->count(Kind::FrameIn, "type=data"), 3u);
    EXPECT_EQ(t->count(Kind::FrameOut, "type=data"), 3u);
    EXPECT_TRUE(t->contains(Kind::FrameOut, "type=keepalive-reply len=0 ver=" + std::to_string(version)));
    EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
    EXPECT_TRUE(d.c1.readAll(2000).empty());
    EXPECT_TRUE(d.c1.eof());
  }
}

TEST(StandInFrames, HubEcho) {
  auto s = startStandIn(baseConfig(Mode::Hub));
  Driver d(*s, false, Mode::Hub);
  ASSERT_TRUE(d.toEstablished());
  std::string frame(4095, 'e');
  std::string wire = qxstandin::encodeFrame(Mode::Hub, 0, 0, frame.data(), frame.size());
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x0Fu);
  EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0xFFu);
  d.c1.send(wire);
  EXPECT_EQ(d.c1.readExactly(wire.size()), wire);
  d.c1.send(std::string("\x20\x00", 2));
  EXPECT_EQ(d.c1.readExactly(2), std::string("\x40\x00", 2));
  auto t = s->waitForSession(0, 2s);
  EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
}

TEST(StandInFrames, BadHeadersAreViolations) {
  auto s = startStandIn(baseConfig());
  Driver d(*s, false, Mode::Ppp, 2);
  ASSERT_TRUE(d.toEstablished());
  d.c1.send(ppp(1, 0, "v"));                       // wrong version
  d.c1.send(ppp(2, 0, ""));                        // data of length 0
  d.c1.send(std::string("\x02\x02\x00\x01z", 5));  // keep-alive with a length
  d.c1.send(std::string("\x02\x00\x10\x01q", 5));  // bits 15-12 set
  d.c1.send(ppp(2, 9, ""));                        // unknown type
  auto t = s->waitForSession(0, 2s);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->waitFor(Kind::Violation, "unknown frame type 9", 2s)) << t->dump();
  EXPECT_TRUE(t->contains(Kind::Violation, "frame version 1, negotiated 2"));
  EXPECT_TRUE(t->contains(Kind::Violation, "data frame of length 0"));
  EXPECT_TRUE(t->contains(Kind::Violation, "keepalive frame of length 1"));
  EXPECT_TRUE(t->contains(Kind::Violation, "bits 15-12"));
}

}  // namespace
}  // namespace qxtest
