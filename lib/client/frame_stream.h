// Reassembly of the incoming frame stream as a wire format (no session
// state): the wire header (frame_header.h), then its payload, from a byte
// source that delivers any number of bytes at a time. A frame in progress
// is kept between calls, and nothing is read beyond the frame being
// assembled, so what follows stays in the source.
//
//   FrameAssembler frames(kPppHeaderLength, DecodePppHeader);
//   while (frames.Pull(frame, read)) Handle(frame);  // false: wait for bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/client/frame_header.h"
#include "lib/client/frames.h"

namespace Kstn::QX::Protocol {

class FrameAssembler {
 public:
  using Decoder = FrameHeaderFields (*)(const uint8_t* header);

  FrameAssembler() = default;
  FrameAssembler(size_t headerLength, Decoder decode) : headerLength_(headerLength), decode_(decode) {}

  // read(buffer, room) puts at most `room` bytes into buffer and returns
  // their number, or 0 or less when none are there now (it may throw).
  // True once `frame` holds a whole frame: type, length and payload, the
  // wire header at the start of headerRoom. False when the source ran dry
  // first; the bytes read so far stay in `frame` for the next call.
  template <typename Read>
  bool Pull(TunnelFrame& frame, Read&& read) {
    while (headerFill_ < headerLength_) {
      const int n = read(frame.headerRoom + headerFill_, static_cast<int>(headerLength_ - headerFill_));
      if (n <= 0) return false;
      headerFill_ += static_cast<size_t>(n);
    }
    if (!headerRead_) {
      const FrameHeaderFields fields = decode_(frame.headerRoom);
      frame.type = fields.type;
      frame.length = fields.length;  // 12 bits: always within the payload room
      headerRead_ = true;
    }
    while (payloadFill_ < frame.length) {
      const int n = read(frame.payload + payloadFill_, static_cast<int>(frame.length - payloadFill_));
      if (n <= 0) return false;
      payloadFill_ += static_cast<size_t>(n);
    }
    Restart();
    return true;
  }

  // Forgets a frame in progress.
  void Restart() {
    headerFill_ = 0;
    payloadFill_ = 0;
    headerRead_ = false;
  }

 private:
  size_t headerLength_ = 0;
  Decoder decode_ = nullptr;
  size_t headerFill_ = 0;
  size_t payloadFill_ = 0;
  bool headerRead_ = false;
};

}  // namespace Kstn::QX::Protocol
