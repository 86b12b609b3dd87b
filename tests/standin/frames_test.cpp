// The frame phase with the echo far end: data reflected on the reply
// channel, keep-alives answered, disconnect honoured, bad headers recorded.
#include "standin/standin_fixture.h"
#include "tools/standin/frame_wire.h"

#include <mutex>
#include <thread>

namespace qxtest {
namespace {

using qxstandin::Mode;

// Types used below: 0 data, 1 disconnect, 2 keep-alive, 4 keep-alive reply, as the transcript
// entries confirm.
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
    // Each frame has a 4-byte header: 1404 bytes for the packet plus 5 for "x".
    EXPECT_EQ(d.replies().readExactly(4 + 1400 + 5), ppp(version, 0, packet) + ppp(version, 0, "x"));
    std::string third = ppp(version, 0, "abc");
    // Sending 2 bytes, then the rest after 50 ms, splits the header itself.
    d.c1.send(third.substr(0, 2));
    std::this_thread::sleep_for(50ms);
    d.c1.send(third.substr(2));
    EXPECT_EQ(d.replies().readExactly(third.size()), third);
    d.c1.send(ppp(version, 2, ""));
    // A keep-alive (type 2) is answered with an empty type 4 of the same version.
    EXPECT_EQ(d.replies().readExactly(4), ppp(version, 4, ""));
    d.c1.send(ppp(version, 1, ""));
    auto t = s->waitForSession(0, 2s);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->waitEnded(3s)) << t->dump();
    EXPECT_TRUE(t->contains(Kind::Event, "client disconnect"));
    // Three data frames went each way: the packet, "x" and "abc".
    EXPECT_EQ(t->count(Kind::FrameIn, "type=data"), 3u);
    EXPECT_EQ(t->count(Kind::FrameOut, "type=data"), 3u);
    EXPECT_TRUE(t->contains(Kind::FrameOut, "type=keepalive-reply len=0 ver=" + std::to_string(version)));
    EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
    // After the disconnect the server sends nothing more on connection 1 and closes it.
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
  // Here the header's 12-bit length is 4095 (0x0FFF), and the top nibble 0 marks data.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x0Fu);
  EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0xFFu);
  d.c1.send(wire);
  EXPECT_EQ(d.c1.readExactly(wire.size()), wire);
  // The top nibble 2 with length 0 is answered with top nibble 4, the same keep-alive and reply
  // numbers as PPP.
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
  // The frame of unknown type is sent last. The checks after it rely on frames being handled in
  // order, so the earlier ones are recorded by then.
  ASSERT_TRUE(t->waitFor(Kind::Violation, "unknown frame type 9", 2s)) << t->dump();
  EXPECT_TRUE(t->contains(Kind::Violation, "frame version 1, negotiated 2"));
  EXPECT_TRUE(t->contains(Kind::Violation, "data frame of length 0"));
  EXPECT_TRUE(t->contains(Kind::Violation, "keepalive frame of length 1"));
  EXPECT_TRUE(t->contains(Kind::Violation, "bits 15-12"));
}

// A far end with a thread of its own, as the TUN and libslirp ends will
// have: it greets the client when it starts and answers each packet from
// its thread; the stand-in stops it when the session ends.
class ThreadedFarEnd : public qxstandin::FarEnd {
 public:
  // Shared by the test and every far end the factory makes. mu guards every field, since the far
  // end's thread writes to it.
  struct Log {
    std::mutex mu;
    std::vector<std::string> delivered;
    bool stopped = false;
    qxstandin::SessionInfo info;
  };
  explicit ThreadedFarEnd(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Joins any pending worker, so no thread outlives the object.
  ~ThreadedFarEnd() override { stop(); }
  // The greeting goes out as soon as the far end starts. It reaches the client as a 9-byte data
  // frame on c2.
  bool start(ToClient toClient, std::string&) override {
    toClient_ = std::move(toClient);
    const char hello[] = "hello";
    toClient_(reinterpret_cast<const std::uint8_t*>(hello), 5, false);
    toClient_(nullptr, 0, false);  // dropped and counted, never sent
    return true;
  }
  // The packet is recorded under the lock. Then the previous worker is joined before a new one
  // starts, so at most one answer is pending. A std::thread that is still joinable must never be
  // overwritten.
  void deliver(const std::uint8_t* data, std::size_t size) override {
    std::string packet(reinterpret_cast<const char*>(data), size);
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->delivered.push_back(packet);
    }
    if (worker_.joinable()) worker_.join();
    // The thread takes its own copy of the packet, since it runs after deliver returns.
    worker_ = std::thread([this, packet] {
      std::string answer = "re:" + packet;
      toClient_(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), false);
    });
  }
  // The last worker is joined first, so no answer follows stop. Then stopped is set.
  void stop() override {
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->stopped = true;
  }

 private:
  std::shared_ptr<Log> log_;
  ToClient toClient_;
  std::thread worker_;
};

TEST(StandInFrames, FarEndBehindItsInterface) {
  auto log = std::make_shared<ThreadedFarEnd::Log>();
  // The factory runs per session with its SessionInfo. It saves the info and returns a new far end
  // sharing log.
  qxstandin::StandIn s(baseConfig(), [log](const qxstandin::SessionInfo& info) {
    {
      std::lock_guard<std::mutex> lock(log->mu);
      log->info = info;
    }
    return std::make_unique<ThreadedFarEnd>(log);
  });
  std::string err;
  ASSERT_TRUE(s.start(err)) << err;
  Driver d(s, true, Mode::Ppp, 2);
  ASSERT_TRUE(d.toEstablished());
  // 9 bytes = 4-byte header + "hello". 11 below = 4 + "re:ping".
  EXPECT_EQ(d.c2.readExactly(9), ppp(2, 0, "hello"));
  d.c1.send(ppp(2, 0, "ping"));
  EXPECT_EQ(d.c2.readExactly(11), ppp(2, 0, "re:ping"));
  d.c1.send(ppp(2, 1, ""));
  auto t = s.waitForSession(0, 2s);
  ASSERT_TRUE(t->waitEnded(3s));
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_TRUE(log->stopped);
  EXPECT_EQ(log->delivered, std::vector<std::string>{"ping"});
  EXPECT_EQ(log->info.account, "alice");
  EXPECT_EQ(log->info.protocolVersion, 2);
  EXPECT_EQ(log->info.ipAddr, "198.18.0.2/24");
  // This event comes from the nullptr, 0 call in start.
  EXPECT_TRUE(t->contains(Kind::Event, "far-end packet of 0 bytes dropped"));
}

}  // namespace
}  // namespace qxtest
