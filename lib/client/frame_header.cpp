// Wire format of the tunnel frame header.
#include "lib/client/frame_header.h"

namespace Kstn::QX::Protocol {

// Packs the type into the top four bits and the length into the low 12 bits, then writes the word
// high byte first; for example, type 2 with length 0x123 gives 0x2123, sent as 0x21 then 0x23. Any
// higher bits of either value are dropped.
void EncodeHubHeader(uint8_t* out, uint16_t type, uint16_t length) {
  const uint16_t word = static_cast<uint16_t>(((type & 0xF) << 12) | (length & 0x0FFF));
  out[0] = static_cast<uint8_t>(word >> 8);
  out[1] = static_cast<uint8_t>(word);
}

void EncodePppHeader(uint8_t* out, uint8_t version, uint16_t type, uint16_t length) {
  out[0] = version;
  out[1] = static_cast<uint8_t>(type);
  // The mask keeps the high nibble of this byte at zero, so a length above 4095 loses its upper
  // bits.
  out[2] = static_cast<uint8_t>((length >> 8) & 0x0F);
  out[3] = static_cast<uint8_t>(length);
}

FrameHeaderFields DecodeHubHeader(const uint8_t* in) {
  const uint16_t word = static_cast<uint16_t>((in[0] << 8) | in[1]);
  return {static_cast<uint16_t>(word >> 12), static_cast<uint16_t>(word & 0x0FFF)};
}

// The version byte in[0] is skipped, and the same 12-bit mask applies as on encoding.
FrameHeaderFields DecodePppHeader(const uint8_t* in) {
  return {in[1], static_cast<uint16_t>(((in[2] << 8) | in[3]) & 0x0FFF)};
}

}  // namespace Kstn::QX::Protocol
