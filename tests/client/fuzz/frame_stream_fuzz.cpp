// Fuzz target: what a tunnel server sends from the LINK reply on. The
// reply is gathered as the session client gathers it (a "." line right
// after it belongs to it, frames may follow in the same read); the bytes
// behind it, then the rest of the stream, go through the frame assembler
// in reads of every size.
//
// Input: byte 0 'h' or 'H' for the hub header, anything else PPP; byte 1
// seeds the cuts, the quiet periods and the read sizes; the rest is the
// server's bytes.
//
// Invariants: the frames assembled are those of a plain walk over the
// bytes after the reply (headers decoded in place, payloads taken whole),
// none longer than 4095 bytes; re-encoding a header gives back its type
// and length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/control_reply.h"
#include "lib/client/frame_stream.h"
#include "support/fuzz_support.h"

namespace {

using namespace Kstn::QX::Protocol;

struct Frame {
  uint16_t type;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The frames of a stream, by walking it once.
std::vector<Frame> Walk(bool hub, std::string_view bytes) {
  const size_t headerLength = hub ? kHubHeaderLength : kPppHeaderLength;
  std::vector<Frame> frames;
  size_t at = 0;
  while (bytes.size() - at >= headerLength) {
    const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const FrameHeaderFields fields = hub ? DecodeHubHeader(header) : DecodePppHeader(header);
    if (bytes.size() - at - headerLength < fields.length) break;
    frames.push_back({fields.type, std::string(bytes.substr(at + headerLength, fields.length))});
    at += headerLength + fields.length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool hub = (data[0] | 0x20) == 'h';
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<size_t> ends = qxfuzz::Cuts(stream.size(), data[1], 300);
  qxfuzz::Choices choices(data[1]);

  // The LINK reply.
  ReplyGatherer replies;
  std::string reply, backlog;
  size_t piece = 0, at = 0;
  bool linked = false;
  for (; piece < ends.size() && !linked; ++piece) {
    replies.Append(stream.data() + at, ends[piece] - at);
    at = ends[piece];
    const bool quiet = choices.Chance(3) || piece + 1 == ends.size();
    ReplyGatherer::Next next = replies.Take(ReplyShape::ReplyBeforeFrames, false, reply);
    if (next == ReplyGatherer::Next::None && quiet) next = replies.Take(ReplyShape::ReplyBeforeFrames, true, reply);
    if (next == ReplyGatherer::Next::TooLong) return 0;
    if (next == ReplyGatherer::Next::Reply) linked = true;
  }
  if (!linked) return 0;
  QX_FUZZ_CHECK(stream.substr(0, reply.size()) == reply);
  if (ParseReply(reply).error != ParsedReply::None) return 0;  // connect fails
  backlog = replies.TakeRest();
  QX_FUZZ_CHECK(stream.substr(reply.size(), backlog.size()) == backlog);

  // The frames: first what came with the reply, then the later pieces, in
  // reads of any size up to what the assembler asks for.
  size_t backlogRead = 0;
  size_t pieceEnd = at;
  const auto read = [&](uint8_t* buffer, int room) -> int {
    QX_FUZZ_CHECK(room > 0);
    const size_t want = 1 + choices.Next() % static_cast<size_t>(room);
    if (backlogRead < backlog.size()) {
      const size_t n = std::min(want, backlog.size() - backlogRead);
      std::memcpy(buffer, backlog.data() + backlogRead, n);
      backlogRead += n;
      return static_cast<int>(n);
    }
    if (at == pieceEnd) return -1;  // this piece is used up: the reader waits
    const size_t n = std::min(want, pieceEnd - at);
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<int>(n);
  };
  FrameAssembler assembler = hub ? FrameAssembler(kHubHeaderLength, DecodeHubHeader)
                                 : FrameAssembler(kPppHeaderLength, DecodePppHeader);
  TunnelFrame frame{};
  std::vector<Frame> assembled;
  for (;;) {
    while (assembler.Pull(frame, read)) {
      QX_FUZZ_CHECK(frame.length <= kMaxFramePayload);
      assembled.push_back({frame.type, std::string(reinterpret_cast<const char*>(frame.payload), frame.length)});
      uint8_t header[4];
      if (hub) EncodeHubHeader(header, frame.type, frame.length);
      else EncodePppHeader(header, 2, frame.type, frame.length);
      const FrameHeaderFields back = hub ? DecodeHubHeader(header) : DecodePppHeader(header);
      QX_FUZZ_CHECK(back.type == (hub ? (frame.type & 0xF) : frame.type) && back.length == frame.length);
    }
    if (backlogRead < backlog.size() || piece == ends.size()) break;
    pieceEnd = ends[piece++];
  }
  QX_FUZZ_CHECK(backlogRead == backlog.size() && at == stream.size());
  QX_FUZZ_CHECK(assembled == Walk(hub, stream.substr(reply.size())));
  return 0;
}
