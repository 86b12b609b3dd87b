// The frame phase against the stand-in's echo far end: order and loss,
// frames queued together sharing writes, keep-alives both ways (also
// behind a full send queue), the receive limit, disconnects from either
// side.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
            uint32_t keepAliveMs = 60000, qxstandin::FarEndFactory farEnds = {}) {
    qxstandin::Config config = baseConfig(mode);
    config.faults.brokerPorts = tls ? "tls" : "plain";
    if (change) change(config);
    standIn = startStandIn(config, std::move(farEnds));
    if (!standIn) return false;
    client = makeClient(mode, *standIn, false, tls, &recorder);
    client->SetKeepAliveInterval(keepAliveMs);
    const Caught error = connectError(*client);
    EXPECT_EQ(error.type, "none") << error.message;
    transcript = standIn->waitForSession(0, 5s);
    return error.type == "none" && transcript && transcript->waitFor(Kind::Event, "established", 5s);
  }
};

// A far end that takes every packet and sends nothing back.
class SwallowFarEnd : public qxstandin::FarEnd {
 public:
  bool start(ToClient, std::string&) override { return true; }
  void deliver(const std::uint8_t*, std::size_t) override {}
  void stop() override {}
};

// Payloads of every size class: tiny, typical, and the largest a frame
// carries, so that writes fill up to their limit and frames straddle it.
std::vector<std::string> mixedPayloads(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const size_t size = i % 7 == 3 ? Kstn::QX::Protocol::kMaxFramePayload : 1 + static_cast<size_t>(i * 211 % 1500);
    std::string payload(size, static_cast<char>('A' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    payload.replace(0, std::min(tag.size(), size), tag, 0, std::min(tag.size(), size));
    out.push_back(payload);
  }
  return out;
}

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

TEST(SessionFrames, QueuedFramesShareWritesAndTheWireCarriesTheSameFrames) {
  const std::vector<std::string> payloads = mixedPayloads(300);
  for (Mode mode : {Mode::Ppp, Mode::Hub}) {
    SCOPED_TRACE(mode == Mode::Ppp ? "ppp over TLS" : "hub, plain");
    // One frame at a time: each is echoed before the next is queued, so
    // every write carries one frame.
    Session single;
    ASSERT_TRUE(single.Open(mode, mode == Mode::Ppp));
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(sendFrame(*single.client, payloads[i]));
      ASSERT_TRUE(single.recorder.waitCount(i + 1, 10s)) << i;
    }
    // The writer counts a write once it returned, which may be after the
    // far end has read it.
    EXPECT_TRUE(qxtest::waitUntil([&] { return single.client->GetFrameWrites().frames >= payloads.size(); }, 10s));
    EXPECT_EQ(single.client->GetFrameWrites().frames, payloads.size());
    EXPECT_EQ(single.client->GetFrameWrites().writes, payloads.size());

    // The same frames queued while writing is held: they go out together.
    Session burst;
    ASSERT_TRUE(burst.Open(mode, mode == Mode::Ppp));
    {
      auto hold = burst.client->HoldWritesForTests();
      for (const std::string& payload : payloads) ASSERT_TRUE(sendFrame(*burst.client, payload));
    }
    ASSERT_TRUE(burst.recorder.waitCount(payloads.size(), 30s)) << burst.recorder.count();
    EXPECT_TRUE(qxtest::waitUntil([&] { return burst.client->GetFrameWrites().frames >= payloads.size(); }, 10s));
    const auto writes = burst.client->GetFrameWrites();
    EXPECT_EQ(writes.frames, payloads.size());
    // About 16 KB a write: a few dozen writes, against 300 frames.
    EXPECT_LT(writes.writes * 5, writes.frames) << writes.writes;

    // Same frames, same order, same headers as the server read them.
    EXPECT_EQ(single.recorder.payloads(), payloads);
    EXPECT_EQ(burst.recorder.payloads(), payloads);
    EXPECT_EQ(burst.transcript->texts(Kind::FrameIn), single.transcript->texts(Kind::FrameIn));
    EXPECT_EQ(burst.transcript->count(Kind::FrameIn), payloads.size());
    EXPECT_EQ(single.transcript->count(Kind::Violation), 0u) << single.transcript->dump();
    EXPECT_EQ(burst.transcript->count(Kind::Violation), 0u) << burst.transcript->dump();
    for (Session* s : {&single, &burst}) {
      s->client->disconnect();
      EXPECT_EQ(s->client->FreeFrames(), CQXClient::kFrameCount);
    }
  }
}

TEST(SessionFrames, KeepAlivesOnTimeBehindAFullSendQueue) {
  Kstn::QX::Timings timings;
  timings.waitSlice = 100ms;
  Kstn::QX::ScopedTimings quick(timings);
  constexpr auto kInterval = 1000ms;
  Session s;
  // Nothing comes back but the answers to keep-alives.
  ASSERT_TRUE(s.Open(Mode::Ppp, true, {}, static_cast<uint32_t>(kInterval.count()),
                     [](const qxstandin::SessionInfo&) { return std::make_unique<SwallowFarEnd>(); }));
  std::atomic<bool> stop{false};
  std::atomic<size_t> mostQueued{0};
  std::thread flood([&] {
    const std::string payload(1400, 'f');
    while (!stop.load()) {
      if (!sendFrame(*s.client, payload)) break;
      const size_t queued = CQXClient::kFrameCount - s.client->FreeFrames();
      if (queued > mostQueued.load()) mostQueued.store(queued);
    }
  });
  std::this_thread::sleep_for(4500ms);
  stop.store(true);
  flood.join();
  // The sender always had frames waiting.
  EXPECT_GT(mostQueued.load(), CQXClient::kSendQueueCapacity / 2);
  std::vector<int64_t> at;
  for (const qxstandin::Entry& e : s.transcript->entries())
    if (e.kind == Kind::FrameIn && e.text.find("type=keepalive len=0") != std::string::npos) at.push_back(e.ms);
  ASSERT_GE(at.size(), 2u) << s.transcript->dump();
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], kInterval.count() / 2) << i;
    EXPECT_LT(at[i] - at[i - 1], 3 * kInterval.count()) << i;
  }
  EXPECT_EQ(s.recorder.endings(), 0);
  s.client->disconnect();
  EXPECT_EQ(s.client->FreeFrames(), CQXClient::kFrameCount);
  EXPECT_EQ(s.transcript->count(Kind::Violation), 0u);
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
  // Three keep-alives, each a whole interval after the last bytes the
  // client received: the LINK reply, then the server's answer to the
  // keep-alive before. Measured on the stand-in's clock, which stamps what
  // it sends before sending it, so that a slow machine makes the gaps
  // longer, never shorter.
  ASSERT_TRUE(qxtest::waitUntil(
      [&] { return s.transcript->count(Kind::FrameIn, "type=keepalive len=0") >= 3; }, 20s))
      << s.transcript->dump();
  std::vector<int64_t> silentSince, sentAt;
  int64_t lastReply = 0;
  for (const qxstandin::Entry& e : s.transcript->entries()) {
    if (e.kind == Kind::Reply) lastReply = e.ms;
    if (e.kind == Kind::Event && e.text == "established") silentSince.push_back(lastReply);
    if (e.kind == Kind::FrameOut && e.text.find("type=keepalive-reply") != std::string::npos)
      silentSince.push_back(e.ms);
    if (e.kind == Kind::FrameIn && e.text.find("type=keepalive len=0") != std::string::npos) sentAt.push_back(e.ms);
  }
  ASSERT_GE(silentSince.size(), 3u) << s.transcript->dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(sentAt[i] - silentSince[i], 1000) << i << "\n" << s.transcript->dump();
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
