// The frame phase against the stand-in's echo far end: order and loss,
// keep-alives both ways, the receive limit, disconnects from either side.
#include <gtest/gtest.h>

#include <thread>

#include "session_standin.h"

using namespace qxsession;
using qxstandin::Mode;

namespace {

struct Session {
  std::unique_ptr<qxstandin::StandIn> standIn;
  FrameRecorder recorder;
  std::unique_ptr<CQXClient> client;
  std::shared_ptr<const qxstandin::Transcript> transcript;

  // Connects a client of the mode (TLS session unless plain) with the
  // given stand-in configuration change.
  bool Open(Mode mode, bool tls, const std::function<void(qxstandin::Config&)>& change = {},
            uint32_t keepAliveMs = 60000) {
    qxstandin::Config config = baseConfig(mode);
    config.faults.brokerPorts = tls ? "tls" : "plain";
    if (change) change(config);
    standIn = startStandIn(config);
    if (!standIn) return false;
    client = makeClient(mode, *standIn, false, tls, &recorder);
    client->SetKeepAliveInterval(keepAliveMs);
    const Caught error = connectError(*client);
    EXPECT_EQ(error.type, "none") << error.message;
    transcript = standIn->waitForSession(0, 5s);
    return error.type == "none" && transcript && transcript->waitFor(Kind::Event, "established", 5s);
  }
};

}  // namespace

TEST(SessionFrames, ThousandFramesEchoedInOrder) {
  for (Mode mode : {Mode::Ppp, Mode::Hub}) {
    Session s;
    ASSERT_TRUE(s.Open(mode, mode == Mode::Ppp));
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
      std::string payload = "frame " + std::to_string(i) + " ";
      payload.append(static_cast<size_t>(i * 37 % 1400), static_cast<char>('a' + i % 26));
      sent.push_back(payload);
      ASSERT_TRUE(sendFrame(*s.client, payload));
    }
    ASSERT_TRUE(s.recorder.waitCount(1000, 30s)) << s.recorder.count();
    EXPECT_EQ(s.recorder.payloads(), sent);
    s.client->disconnect();
    EXPECT_EQ(s.client->FreeFrames(), CQXClient::kFrameCount);
    EXPECT_EQ(s.transcript->count(Kind::Violation), 0u) << s.transcript->dump();
  }
}

TEST(SessionFrames, HeadersInPiecesAndAFrameBehindTheLinkReply) {
  Session s;
  ASSERT_TRUE(s.Open(Mode::Ppp, false, [](auto& c) {
    c.faults.frameWithLink = true;
    c.faults.frameHeaderSplit = 1;
    c.faults.frameHeaderPauseMs = 150;
  }));
  ASSERT_TRUE(s.recorder.waitCount(1, 5s));
  EXPECT_EQ(s.recorder.payloads()[0], "qx-standin first frame");
  ASSERT_TRUE(sendFrame(*s.client, "split header"));
  ASSERT_TRUE(s.recorder.waitCount(2, 5s));
  EXPECT_EQ(s.recorder.payloads()[1], "split header");
  s.client->disconnect();
  EXPECT_EQ(s.transcript->count(Kind::Violation), 0u) << s.transcript->dump();
}

TEST(SessionFrames, KeepAliveOnlyAfterTheIdleInterval) {
  Kstn::QX::Timings timings;
  timings.waitSlice = 100ms;
  Kstn::QX::ScopedTimings quick(timings);
  Session s;
  ASSERT_TRUE(s.Open(Mode::Ppp, true, {}, 1000));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(s.transcript->count(Kind::FrameIn, "type=keepalive len=0"), 0u) << s.transcript->dump();
  ASSERT_TRUE(s.transcript->waitFor(Kind::FrameIn, "type=keepalive len=0", 3s)) << s.transcript->dump();
  // The server's answer refreshes the receive time, so the next keep-alive
  // waits for a whole interval again.
  ASSERT_TRUE(s.transcript->waitFor(Kind::FrameOut, "type=keepalive-reply", 2s)) << s.transcript->dump();
  std::this_thread::sleep_for(2500ms);
  const size_t sentKeepAlives = s.transcript->count(Kind::FrameIn, "type=keepalive len=0");
  EXPECT_GE(sentKeepAlives, 2u);
  EXPECT_LE(sentKeepAlives, 4u);
  EXPECT_EQ(s.recorder.endings(), 0);
  s.client->disconnect();

  // Interval 0: never.
  Session none;
  ASSERT_TRUE(none.Open(Mode::Hub, false, {}, 0));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(none.transcript->count(Kind::FrameIn, "keepalive"), 0u) << none.transcript->dump();
  none.client->disconnect();
}

TEST(SessionFrames, ServerKeepAlivesAreAnswered) {
  for (Mode mode : {Mode::Ppp, Mode::Hub}) {
    Session s;
    ASSERT_TRUE(s.Open(mode, true, [](auto& c) { c.faults.keepAliveMs = 100; }));
    ASSERT_TRUE(s.transcript->waitFor(Kind::FrameIn, "type=keepalive-reply len=0", 3s)) << s.transcript->dump();
    // Data still flows between them.
    ASSERT_TRUE(sendFrame(*s.client, "between keep-alives"));
    ASSERT_TRUE(s.recorder.waitCount(1, 3s));
    s.client->disconnect();
    EXPECT_EQ(s.transcript->count(Kind::Violation), 0u) << s.transcript->dump();
  }
}

TEST(SessionFrames, ReceiveLimitEndsASilentSession) {
  Kstn::QX::Timings timings;
  timings.waitSlice = 100ms;
  timings.sessionReceive = 1s;
  Kstn::QX::ScopedTimings quick(timings);
  Session s;
  // The client's keep-alives go unanswered: nothing comes back. (Replies in
  // the multi-line form end with their last byte, so the silence starts
  // when connect returns.)
  ASSERT_TRUE(s.Open(Mode::Ppp, true, [](auto& c) {
    c.faults.answerKeepAlive = false;
    c.faults.multiLineReplies = true;
  }, 300));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.recorder.waitEnded(5s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3s);
  // A session whose receiver has ended hands out no frames.
  const auto allocStart = std::chrono::steady_clock::now();
  EXPECT_EQ(s.client->AllocFrame(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - allocStart, 500ms);
  s.client->disconnect();
  EXPECT_EQ(s.client->GetState(), 0u);
  EXPECT_EQ(s.client->FreeFrames(), CQXClient::kFrameCount);
}

TEST(SessionFrames, ServerDisconnectIsAnsweredAndReported) {
  for (Mode mode : {Mode::Ppp, Mode::Hub}) {
    Session s;
    ASSERT_TRUE(s.Open(mode, mode == Mode::Hub, [](auto& c) { c.faults.disconnectAfterMs = 300; }));
    ASSERT_TRUE(s.recorder.waitEnded(5s));
    EXPECT_EQ(s.recorder.endings(), 1);
    ASSERT_TRUE(s.transcript->waitFor(Kind::Event, "client answered the disconnect", 3s)) << s.transcript->dump();
    EXPECT_EQ(s.client->AllocFrame(), nullptr);
    s.client->disconnect();
    EXPECT_EQ(s.client->GetState(), 0u);
    EXPECT_EQ(s.recorder.endings(), 1);
  }
}

TEST(SessionFrames, OrderlyClientDisconnect) {
  Session s;
  ASSERT_TRUE(s.Open(Mode::Ppp, true));
  ASSERT_TRUE(sendFrame(*s.client, "before the end"));
  ASSERT_TRUE(s.recorder.waitCount(1, 3s));
  const auto start = std::chrono::steady_clock::now();
  s.client->disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(s.transcript->waitFor(Kind::Event, "client disconnect", 3s)) << s.transcript->dump();
  EXPECT_TRUE(s.transcript->contains(Kind::FrameIn, "type=disconnect len=0 ver=2")) << s.transcript->dump();
  EXPECT_EQ(s.recorder.endings(), 1);
  EXPECT_EQ(s.client->GetState(), 0u);
  EXPECT_EQ(s.client->AllocFrame(), nullptr);
  EXPECT_EQ(s.client->FreeFrames(), CQXClient::kFrameCount);
  // Once more does nothing.
  s.client->disconnect();
  EXPECT_EQ(s.recorder.endings(), 1);
}
