// Wire format of the tunnel control protocol's replies.
#include "lib/client/control_reply.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kstn::QX::Protocol {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool StatusIs200(std::string_view bytes) { return bytes.substr(0, 3) == "200"; }

// Offset just past the n-th CR LF (1-based), or npos.
size_t PastNthCrLf(std::string_view bytes, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const size_t found = bytes.find(kCrLf, pos);
    if (found == std::string_view::npos) return std::string_view::npos;
    pos = found + 2;
  }
  return pos;
}

// Offset just past a "." line among the lines after the first, or npos.
size_t PastDotLine(std::string_view bytes) {
  size_t pos = PastNthCrLf(bytes, 1);
  while (pos != std::string_view::npos && pos < bytes.size()) {
    const size_t found = bytes.find(kCrLf, pos);
    if (found == std::string_view::npos) return std::string_view::npos;
    if (bytes.substr(pos, found - pos) == ".") return found + 2;
    pos = found + 2;
  }
  return std::string_view::npos;
}

// Whether the text of a status line is a value of the one-line form (a
// challenge, an address, a list entry) rather than the status word of the
// multi-line form ("OK").
//
// Such a status line is the whole reply even when a "." ended list follows
// it in the same read, where reading that read as one reply would take the
// list and drop the value. A read is not a reply: TCP keeps no write
// boundaries, so the same bytes come in one read or in several, and a
// list that won only when it shared the status line's read would make the
// values taken depend on how the bytes were cut (the reply fuzz target
// checks that they never do). Letting the list win however it was cut
// would mean holding every status line that carries a value for the quiet
// period in case a list follows, which delays each one-line reply of the
// handshake and still decides by timing. A value on the status line and a
// list after it is neither form, so only a faulty server sends it; the
// status line's value, which is what the one-line form means, is kept.
bool HoldsValue(std::string_view text) {
  for (char c : text)
    if (c == '<' || c == ':' || (c >= '0' && c <= '9')) return true;
  return false;
}

}  // namespace

LineStart ClassifyLineStart(std::string_view bytes) {
  for (size_t i = 0; i < 3; ++i) {
    if (i >= bytes.size()) return LineStart::Unknown;
    if (bytes[i] < '0' || bytes[i] > '9') return LineStart::Other;
  }
  if (bytes.size() == 3) return LineStart::Unknown;
  const char next = bytes[3];
  return next == ' ' || next == '\t' || next == '\r' ? LineStart::Status : LineStart::Other;
}

namespace {

ReplyAssessment Within(ReplyAssessment a) {
  if (a.status != ReplyAssessment::Incomplete && a.end > kMaxReplyLength)
    return {ReplyAssessment::TooLong, 0};
  return a;
}

ReplyAssessment Pending(std::string_view bytes) {
  if (bytes.size() > kMaxReplyLength) return {ReplyAssessment::TooLong, 0};
  return {ReplyAssessment::Incomplete, 0};
}

// strtol over a bounded text (strtol itself needs a terminator).
long StrtolBounded(std::string_view text, int base, size_t* consumed) {
  const std::string copy(text.substr(0, 64));
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(copy.c_str(), &end, base);
  if (errno == ERANGE) value = -1;
  *consumed = static_cast<size_t>(end - copy.c_str());
  return value;
}

}  // namespace

ReplyAssessment AssessReply(ReplyShape shape, std::string_view bytes) {
  const size_t firstLine = PastNthCrLf(bytes, 1);
  switch (shape) {
    case ReplyShape::Line:
      if (firstLine == std::string_view::npos) return Pending(bytes);
      return Within({ReplyAssessment::Complete, firstLine});

    case ReplyShape::HubBanner: {
      const size_t second = PastNthCrLf(bytes, 2);
      if (second != std::string_view::npos) return Within({ReplyAssessment::Complete, second});
      if (bytes.empty()) return {ReplyAssessment::Incomplete, 0};
      return Within({ReplyAssessment::CompleteIfQuiet, bytes.size()});
    }

    case ReplyShape::ReplyWithoutValue:
      // The status line is all the command needs; lines sent with it go
      // with it whether or not they came in the same read (the gatherer
      // drops them before the next reply).
      if (firstLine == std::string_view::npos) return Pending(bytes);
      return Within({ReplyAssessment::Complete, firstLine});

    case ReplyShape::Reply: {
      if (firstLine == std::string_view::npos) return Pending(bytes);
      // An error status carries no lines.
      if (!StatusIs200(bytes)) return Within({ReplyAssessment::Complete, firstLine});
      // The status line alone tells the form: one that holds a value is the
      // one-line form, whatever follows it (the multi-line form would throw
      // that value away), so lines after it go with it, in the same read or
      // later.
      const size_t lineEnd = firstLine - 2;
      const std::string_view text = lineEnd > 4 ? bytes.substr(4, lineEnd - 4) : std::string_view{};
      if (HoldsValue(text)) return Within({ReplyAssessment::Complete, firstLine});
      const size_t dot = PastDotLine(bytes);
      if (dot != std::string_view::npos) return Within({ReplyAssessment::Complete, dot});
      if (bytes.substr(bytes.size() - 2) == kCrLf) return Within({ReplyAssessment::CompleteIfQuiet, bytes.size()});
      return Pending(bytes);
    }

    case ReplyShape::ReplyBeforeFrames: {
      if (firstLine == std::string_view::npos) return Pending(bytes);
      if (!StatusIs200(bytes)) return Within({ReplyAssessment::Complete, firstLine});
      const std::string_view rest = bytes.substr(firstLine);
      if (rest.substr(0, 3) == ".\r\n") return Within({ReplyAssessment::Complete, firstLine + 3});
      if (rest.empty()) return Within({ReplyAssessment::Complete, firstLine});
      if (rest == "." || rest == ".\r") return Pending(bytes);
      return Within({ReplyAssessment::Complete, firstLine});
    }
  }
  return {ReplyAssessment::Incomplete, 0};
}

ReplyGatherer::Next ReplyGatherer::Take(ReplyShape shape, bool quiet, std::string& reply) {
  const bool isReply = shape != ReplyShape::Line && shape != ReplyShape::HubBanner;
  // Where a reply should start, lines that are not a status line belong to
  // the reply before, which was whole without them (a value the command
  // did not need, lines cut off by a quiet period, its "." line): they are
  // dropped up to and with their "." line, or up to the next status line.
  while (isReply && continuation_) {
    const LineStart start = ClassifyLineStart(pending_);
    if (start == LineStart::Status) {
      continuation_ = false;
      break;
    }
    const size_t lineEnd = start == LineStart::Other ? pending_.find(kCrLf) : std::string::npos;
    if (lineEnd == std::string::npos) {
      // The first bytes of a line, too few to tell whether it is a status
      // line, do not count yet: they may begin the next reply.
      if (start == LineStart::Other && continued_ + pending_.size() > kMaxReplyLength) return Next::TooLong;
      return Next::None;
    }
    continued_ += lineEnd + 2;
    if (continued_ > kMaxReplyLength) return Next::TooLong;
    const bool dot = lineEnd == 1 && pending_[0] == '.';
    pending_.erase(0, lineEnd + 2);
    consumed_ += lineEnd + 2;
    if (dot) continuation_ = false;
  }
  if (pending_.empty()) return Next::None;
  const ReplyAssessment a = AssessReply(shape, pending_);
  switch (a.status) {
    case ReplyAssessment::Incomplete:
      return Next::None;
    case ReplyAssessment::TooLong:
      return Next::TooLong;
    case ReplyAssessment::CompleteIfQuiet:
      if (!quiet) return Next::None;
      break;
    case ReplyAssessment::Complete:
      break;
  }
  reply = pending_.substr(0, a.end);
  pending_.erase(0, a.end);
  consumed_ += a.end;
  continuation_ = isReply && !(reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "\r\n.\r\n") == 0);
  continued_ = reply.size();
  return Next::Reply;
}

std::string ReplyGatherer::TakeRest() {
  std::string rest;
  rest.swap(pending_);
  return rest;
}

int ReadDecimal(std::string_view text) {
  size_t consumed = 0;
  const long value = StrtolBounded(text, 10, &consumed);
  if (value < -2147483647L || value > 2147483647L) return -1;
  return static_cast<int>(value);
}

ParsedReply ParseReply(std::string_view reply) {
  const size_t nul = reply.find('\0');
  if (nul != std::string_view::npos) reply = reply.substr(0, nul);
  ParsedReply result{ParsedReply::None, 0, {}};
  if (reply.size() < 3) {
    result.error = ParsedReply::Length;
    return result;
  }
  result.status = ReadDecimal(reply.substr(0, 3));
  if (result.status != 200) {
    result.error = ParsedReply::Status;
    return result;
  }
  if (reply.size() == 5) return result;
  const size_t firstCrLf = reply.find(kCrLf);
  if (firstCrLf != std::string_view::npos && firstCrLf + 2 == reply.size()) {
    if (firstCrLf > 4) result.lines.emplace_back(reply.substr(4, firstCrLf - 4));
    else result.lines.emplace_back();
    return result;
  }
  if (firstCrLf == std::string_view::npos) return result;
  size_t pos = firstCrLf + 2;
  while (true) {
    const size_t found = reply.find(kCrLf, pos);
    if (found == std::string_view::npos) {
      // A list sent without its "." line ends with CR LF: nothing follows
      // it that could be a line.
      if (pos < reply.size()) result.lines.emplace_back(reply.substr(pos));
      break;
    }
    const std::string_view line = reply.substr(pos, found - pos);
    if (line == ".") break;
    result.lines.emplace_back(line);
    pos = found + 2;
  }
  return result;
}

std::optional<int> HubBannerStatus(std::string_view banner) {
  const size_t first = banner.find(kCrLf);
  if (first == std::string_view::npos) return std::nullopt;
  if (banner.find(kCrLf, first + 2) == std::string_view::npos) return std::nullopt;
  return ReadDecimal(banner.substr(first + 2));
}

PppBanner ParsePppBanner(std::string_view banner) {
  PppBanner result{0, std::nullopt};
  size_t pos = 0;
  size_t slash[4];
  int found = 0;
  while (found < 4) {
    const size_t at = banner.find('/', pos);
    if (at == std::string_view::npos) break;
    slash[found++] = at;
    pos = at + 1;
  }
  if (found >= 3) {
    const std::string_view field = banner.substr(slash[2] + 1);
    uint32_t version = 0;
    for (char c : field) {
      if (c < '0' || c > '9') break;
      version = version * 10 + static_cast<uint32_t>(c - '0');
      if (version > 1000000) break;
    }
    result.serverVersion = version;
  }
  if (found >= 4) result.status = ReadDecimal(banner.substr(slash[3] + 1));
  return result;
}

std::optional<std::string> Bracketed(std::string_view line) {
  const size_t open = line.find('<');
  const size_t close = line.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<std::vector<uint16_t>> ParsePortList(std::string_view text) {
  std::vector<uint16_t> ports;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const auto port = ParsePort(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!port) return std::nullopt;
    ports.push_back(*port);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return ports;
}

PassSessionFields ParsePassSession(const std::vector<std::string>& lines) {
  PassSessionFields fields{PassSessionFields::None, {}, {}, {}};
  std::optional<std::string> address = lines.size() >= 2 ? Bracketed(lines[1]) : std::nullopt;
  if (!address || address->empty()) {
    fields.error = PassSessionFields::Address;
    return fields;
  }
  std::optional<std::string> portText = lines.size() >= 3 ? Bracketed(lines[2]) : std::nullopt;
  std::optional<std::vector<uint16_t>> ports = portText ? ParsePortList(*portText) : std::nullopt;
  if (!ports) {
    fields.error = PassSessionFields::Ports;
    return fields;
  }
  std::optional<std::string> challenge = !lines.empty() ? Bracketed(lines[0]) : std::nullopt;
  if (!challenge) {
    fields.error = PassSessionFields::Challenge;
    return fields;
  }
  fields.challenge = std::move(*challenge);
  fields.address = std::move(*address);
  fields.ports = std::move(*ports);
  return fields;
}

AddressLine SplitAddressLine(std::string_view line) {
  AddressLine result{std::string(line), 0};
  const size_t slash = line.find('/');
  if (slash == std::string_view::npos) return result;
  result.address = std::string(line.substr(0, slash));
  uint32_t prefix = 0;
  for (char c : line.substr(slash + 1)) {
    if (c < '0' || c > '9') break;
    prefix = prefix * 10 + static_cast<uint32_t>(c - '0');
    if (prefix > 1000) break;
  }
  result.prefix = prefix;
  return result;
}

std::optional<std::string> CanonicalIPv4(std::string_view literal) {
  uint8_t bytes[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t consumed = 0;
    const long value = StrtolBounded(literal.substr(pos), 10, &consumed);
    if (consumed == 0 || value < 0 || value > 255) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(value);
    pos += consumed;
    if (i < 3) {
      if (pos >= literal.size() || literal[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != literal.size()) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> CanonicalIPv6(std::string_view literal) {
  // Groups before and after the one "::" (an empty group between single
  // colons reads as 0, as the literal check reads it).
  std::vector<long> head, tail;
  bool gap = false;
  size_t pos = 0;
  if (literal.substr(0, 2) == "::") {
    gap = true;
    pos = 2;
  }
  while (pos < literal.size()) {
    size_t consumed = 0;
    const long value = StrtolBounded(literal.substr(pos), 16, &consumed);
    if (value < 0 || value > 0xFFFF) return std::nullopt;
    (gap ? tail : head).push_back(value);
    pos += consumed;
    if (pos >= literal.size()) break;
    if (literal[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < literal.size() && literal[pos] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++pos;
    }
    if (head.size() + tail.size() > 8) return std::nullopt;
  }
  const size_t groups = head.size() + tail.size();
  if (groups > 8 || (!gap && groups != 8) || (gap && groups > 7)) return std::nullopt;
  uint8_t bytes[16] = {};
  size_t index = 0;
  for (long g : head) {
    bytes[index++] = static_cast<uint8_t>(g >> 8);
    bytes[index++] = static_cast<uint8_t>(g);
  }
  index = 16 - tail.size() * 2;
  for (long g : tail) {
    bytes[index++] = static_cast<uint8_t>(g >> 8);
    bytes[index++] = static_cast<uint8_t>(g);
  }
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::array<uint8_t, 6> ParseMacAddress(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  size_t pos = 0;
  for (size_t i = 0; i < mac.size() && pos < text.size(); ++i) {
    size_t consumed = 0;
    const long value = StrtolBounded(text.substr(pos), 16, &consumed);
    mac[i] = static_cast<uint8_t>(value);
    pos += consumed + 1;
  }
  return mac;
}

}  // namespace Kstn::QX::Protocol
