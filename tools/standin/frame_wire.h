// Tunnel frame headers, big-endian, directly in front of the payload:
//   hub: 2 bytes, bits 15-12 type, 11-0 length
//   PPP: 4 bytes, bits 31-24 protocol version, 23-16 type, 15-12 zero,
//        11-0 length
// Control frames (disconnect 1, keep-alive 2, keep-alive reply 4) have
// length 0; data frames (type 0) carry 1 to 4095 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/standin/config.h"

namespace qxstandin {

enum FrameType : int { kFrameData = 0, kFrameDisconnect = 1, kFrameKeepAlive = 2, kFrameKeepAliveReply = 4 };

struct FrameHeader {
  int version = 0;   // PPP only
  int type = 0;
  int reserved = 0;  // PPP bits 15-12
  std::size_t length = 0;
};

std::size_t frameHeaderSize(Mode mode);
// Reads a header from at least frameHeaderSize(mode) bytes.
FrameHeader decodeFrameHeader(Mode mode, const std::uint8_t* p);
// Header followed by the payload, ready for one write.
std::string encodeFrame(Mode mode, int version, int type, const void* payload, std::size_t size);
const char* frameTypeName(int type);
// "type=data len=60 ver=2" for transcripts.
std::string describeFrame(Mode mode, const FrameHeader& h);

}  // namespace qxstandin
