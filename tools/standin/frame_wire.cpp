/*
 * Encodes and decodes tunnel frame headers for hub and PPP mode and names frames for transcripts.
 * For lengths up to 4095, decodeFrameHeader reads back what encodeFrame wrote.
 */
#include "tools/standin/frame_wire.h"

namespace qxstandin {

std::size_t frameHeaderSize(Mode mode) { return mode == Mode::Hub ? 2 : 4; }

FrameHeader decodeFrameHeader(Mode mode, const std::uint8_t* p) {
  FrameHeader h;
  if (mode == Mode::Hub) {
    // Example: bytes 0x20 0x00 decode to type 2 (keep-alive) with length 0.
    unsigned v = (unsigned(p[0]) << 8) | p[1];
    h.type = int(v >> 12);
    h.length = v & 0xfff;
  } else {
    h.version = p[0];
    h.type = p[1];
    h.reserved = p[2] >> 4;
    h.length = ((unsigned(p[2]) & 0x0f) << 8) | p[3];
  }
  return h;
}

std::string encodeFrame(Mode mode, int version, int type, const void* payload, std::size_t size) {
  std::string out;
  // Only the low 12 bits of size go into the header, while the payload is appended whole.
  std::size_t len = size & 0xfff;
  if (mode == Mode::Hub) {
    // Example: type 2 with length 0 encodes as 0x20 0x00.
    out += char(((type & 0xf) << 4) | (len >> 8));
    out += char(len & 0xff);
  } else {
    out += char(version & 0xff);
    out += char(type & 0xff);
    // len >> 8 is at most 0x0f, so the reserved bits stay zero.
    out += char(len >> 8);
    out += char(len & 0xff);
  }
  out.append(static_cast<const char*>(payload), size);
  return out;
}

const char* frameTypeName(int type) {
  switch (type) {
    case kFrameData: return "data";
    case kFrameDisconnect: return "disconnect";
    case kFrameKeepAlive: return "keepalive";
    case kFrameKeepAliveReply: return "keepalive-reply";
    default: return "unknown";
  }
}

std::string describeFrame(Mode mode, const FrameHeader& h) {
  std::string s = std::string("type=") + frameTypeName(h.type) + " len=" + std::to_string(h.length);
  if (mode == Mode::Ppp) s += " ver=" + std::to_string(h.version);
  return s;
}

}  // namespace qxstandin
