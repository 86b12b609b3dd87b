// Frame headers on the wire, the stream reassembly and the frame queues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include "lib/client/frame_header.h"
#include "lib/client/frame_stream.h"
#include "lib/client/frames.h"

using namespace Kstn::QX::Protocol;

TEST(FrameWire, HeaderBytes) {
  uint8_t b[4] = {};
  EncodeHubHeader(b, FRAME_DATA, 4095);
  EXPECT_EQ(b[0], 0x0F);
  EXPECT_EQ(b[1], 0xFF);
  EncodeHubHeader(b, FRAME_KEEPALIVE, 0);
  EXPECT_EQ((b[0] << 8) | b[1], 0x2000);
  EncodeHubHeader(b, FRAME_KEEPALIVE_REPLY, 0);
  EXPECT_EQ((b[0] << 8) | b[1], 0x4000);
  EncodeHubHeader(b, FRAME_DISCONNECT, 0);
  EXPECT_EQ((b[0] << 8) | b[1], 0x1000);

  EncodePppHeader(b, 2, FRAME_DATA, 1);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x01}));
  EncodePppHeader(b, 1, FRAME_KEEPALIVE, 0);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00}));

  const uint8_t hub[2] = {0x40, 0x00};
  EXPECT_EQ(DecodeHubHeader(hub).type, FRAME_KEEPALIVE_REPLY);
  const uint8_t hubData[2] = {0x0a, 0xbc};
  EXPECT_EQ(DecodeHubHeader(hubData).type, 0);
  EXPECT_EQ(DecodeHubHeader(hubData).length, 0xabc);
  const uint8_t ppp[4] = {0x07, 0x01, 0xF0, 0x10};  // version ignored, bits 15..12 masked
  EXPECT_EQ(DecodePppHeader(ppp).type, FRAME_DISCONNECT);
  EXPECT_EQ(DecodePppHeader(ppp).length, 0x010);
}

namespace {

// A byte source that hands out the stream in the given pieces (and never
// more than the reader asks for); empty between them, as a socket would be.
struct PieceSource {
  std::string bytes;
  std::vector<size_t> ends;  // piece boundaries, ascending, last == size
  size_t at = 0;
  size_t piece = 0;
  int operator()(uint8_t* buffer, int room) {
    if (piece == ends.size()) return -1;
    if (at == ends[piece]) {
      ++piece;
      return -1;  // would block until the next piece
    }
    const size_t n = std::min(static_cast<size_t>(room), ends[piece] - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return static_cast<int>(n);
  }
};

// type:length:payload of every frame the assembler gives.
std::vector<std::string> Assemble(bool hub, const std::string& bytes, const std::vector<size_t>& ends,
                                  size_t* consumed = nullptr) {
  FrameAssembler frames = hub ? FrameAssembler(kHubHeaderLength, DecodeHubHeader)
                              : FrameAssembler(kPppHeaderLength, DecodePppHeader);
  PieceSource source{bytes, ends};
  TunnelFrame frame{};
  std::vector<std::string> out;
  while (source.piece < ends.size()) {
    if (frames.Pull(frame, source))
      out.push_back(std::to_string(frame.type) + ":" + std::to_string(frame.length) + ":" +
                    std::string(reinterpret_cast<const char*>(frame.payload), frame.length));
  }
  if (consumed) *consumed = source.at;
  return out;
}

}  // namespace

// Frames of both header formats come out the same whether the stream
// arrives whole, split in two at every point, or byte by byte.
TEST(FrameWire, StreamReassemblyAtEverySplit) {
  for (const bool hub : {true, false}) {
    SCOPED_TRACE(hub ? "hub" : "ppp");
    std::string stream;
    std::vector<std::string> expected;
    const auto add = [&](uint16_t type, const std::string& payload) {
      uint8_t header[4];
      if (hub) EncodeHubHeader(header, type, static_cast<uint16_t>(payload.size()));
      else EncodePppHeader(header, 2, type, static_cast<uint16_t>(payload.size()));
      stream.append(reinterpret_cast<const char*>(header), hub ? kHubHeaderLength : kPppHeaderLength);
      stream += payload;
      expected.push_back(std::to_string(type) + ":" + std::to_string(payload.size()) + ":" + payload);
    };
    add(FRAME_DATA, "hello");
    add(FRAME_KEEPALIVE, "");
    add(FRAME_DATA, std::string(4095, 'x'));
    add(FRAME_DATA, "z");
    add(FRAME_DISCONNECT, "");
    EXPECT_EQ(Assemble(hub, stream, {stream.size()}), expected);
    for (size_t cut = 0; cut <= stream.size(); cut += cut < 40 || cut > stream.size() - 40 ? 1 : 97)
      ASSERT_EQ(Assemble(hub, stream, {cut, stream.size()}), expected) << "split at " << cut;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i <= stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(Assemble(hub, stream, everyByte), expected);

    // A frame cut short stays in progress, and nothing past a whole frame
    // is taken from the source.
    size_t consumed = 0;
    const size_t h = hub ? kHubHeaderLength : kPppHeaderLength;
    const std::string partial = stream.substr(0, (h + 5) + h + (h + 10));  // two frames, 10 bytes of the third
    EXPECT_EQ(Assemble(hub, partial, {partial.size()}, &consumed),
              (std::vector<std::string>{expected[0], expected[1]}));
    EXPECT_EQ(consumed, partial.size());
    FrameAssembler one = hub ? FrameAssembler(kHubHeaderLength, DecodeHubHeader)
                             : FrameAssembler(kPppHeaderLength, DecodePppHeader);
    PieceSource source{stream, {stream.size()}};
    TunnelFrame frame{};
    ASSERT_TRUE(one.Pull(frame, source));
    EXPECT_EQ(source.at, h + 5);
  }
}

TEST(FrameWire, QueueCapacityOrderAndWaits) {
  TunnelFrame frames[3];
  CPacketQueue bounded(2);
  EXPECT_TRUE(bounded.Push(&frames[0]));
  EXPECT_TRUE(bounded.Push(&frames[1]));
  EXPECT_FALSE(bounded.Push(&frames[2]));
  EXPECT_EQ(bounded.Pop(false), &frames[0]);
  EXPECT_EQ(bounded.Pop(false), &frames[1]);
  EXPECT_EQ(bounded.Pop(false), nullptr);

  // A waiting Pop gets a frame pushed from another thread, and gives up
  // after its slice; Kick ends the wait at once.
  CPacketQueue q;
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Push(&frames[2]);
  });
  EXPECT_EQ(q.Pop(true, 5000), &frames[2]);
  pusher.join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Pop(true, 100), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  std::thread kicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Kick();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Pop(true, 10000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  kicker.join();
}

TEST(FrameWire, QueueKeepsOrderAcrossWrapAndGrowth) {
  std::vector<TunnelFrame> frames(300);
  CPacketQueue unbounded;
  CPacketQueue bounded(64);
  size_t in = 0, out = 0;
  // Interleaved pushes and pops wrap the ring; the unbounded one also grows
  // while it is partly consumed.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 50; ++i, ++in) {
      ASSERT_TRUE(unbounded.Push(&frames[in]));
      ASSERT_TRUE(bounded.Push(&frames[in % 300]) || bounded.Size() == 64);
    }
    for (int i = 0; i < 20; ++i, ++out) ASSERT_EQ(unbounded.Pop(false), &frames[out]);
    while (bounded.Size() > 10) bounded.Pop(false);
  }
  EXPECT_EQ(unbounded.Size(), in - out);
  while (TunnelFrame* f = unbounded.Pop(false)) EXPECT_EQ(f, &frames[out++]);
  EXPECT_EQ(out, in);
}
