// Frame headers on the wire and the frame queues.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/client/frame_header.h"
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
