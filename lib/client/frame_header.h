// Wire format of the tunnel frame header (no protocol state).
//
//   hub, 2 bytes big-endian:  bits 15..12 type, 11..0 payload length
//   PPP, 4 bytes big-endian:  bits 31..24 protocol version, 23..16 type,
//                             15..12 zero, 11..0 payload length
// Control frames (keep-alive, keep-alive reply, disconnect) are headers
// with length 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::QX::Protocol {

inline constexpr size_t kHubHeaderLength = 2;
inline constexpr size_t kPppHeaderLength = 4;

struct FrameHeaderFields {
  uint16_t type;
  uint16_t length;
};

// Write a header of headerLength (2 or 4) bytes into out.
void EncodeHubHeader(uint8_t* out, uint16_t type, uint16_t length);
void EncodePppHeader(uint8_t* out, uint8_t version, uint16_t type, uint16_t length);

// Read the header fields from exactly 2 / 4 bytes; the PPP version byte is
// not part of the result.
FrameHeaderFields DecodeHubHeader(const uint8_t* in);
FrameHeaderFields DecodePppHeader(const uint8_t* in);

}  // namespace Kstn::QX::Protocol
