// Fuzz target: the head of an HTTP request, read the way a connection
// reads it (the bytes so far parsed after every read, until the head is
// whole or bad, within the request buffer), then its target and header
// lines taken apart into the request record, and the values the forms
// and the authorisation read from it.
//
// Input: byte 0 seeds the cuts; the rest is what the client sends.
//
// Invariants: the head found over the cuts is the head of the bytes taken
// whole (its blank line the first in them after any empty lines, every
// line end before it CR LF), and its search read no byte twice; a
// complete head has its request line first, a target within the
// server's limit without control characters, and a body offset inside
// the bytes read; a head the rules take has a target that decodes unless
// it holds a malformed escape, and field lines without NUL, each with its
// colon; a framing by length or by codings
// never goes with a length in doubt; no "Cookie" header is kept.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/basic_auth.h"
#include "app/server/forms.h"
#include "app/server/http_records.h"
#include "app/server/request_parser.h"
#include "app/server/server_limits.h"
#include "support/fuzz_support.h"

using namespace dovemark::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t room = kRequestBufferBytes - 1;

  std::string buffer;
  RequestHead head;
  HeadScan scan;
  HeadStatus status = HeadStatus::kIncomplete;
  size_t at = 0;
  for (const size_t end : qxfuzz::Cuts(sent.size(), data[0], 1500)) {
    if (status != HeadStatus::kIncomplete || buffer.size() >= room) break;
    buffer.append(sent.substr(at, std::min(end, at + room - buffer.size()) - at));
    at = end;
    status = ParseRequestHead(buffer, head, scan);
    // The search went on where it stopped: no byte read twice.
    QX_FUZZ_CHECK(scan.examined <= buffer.size());
  }

  RequestHead whole;
  const HeadStatus wholeStatus = ParseRequestHead(sent.substr(0, std::min(sent.size(), room)), whole);
  QX_FUZZ_CHECK(status == wholeStatus);
  if (status == HeadStatus::kIncomplete || status == HeadStatus::kBareLineEnd) return 0;
  // Line ends are CR LF alone, and empty lines before the request line
  // are passed over.
  for (size_t end = buffer.find_first_of("\r\n"); end < head.bodyOffset; end = buffer.find_first_of("\r\n", end + 2))
    QX_FUZZ_CHECK(buffer.compare(end, 2, "\r\n") == 0);
  const size_t begins = buffer.find_first_not_of("\r\n");
  QX_FUZZ_CHECK(head.bodyOffset == buffer.find("\r\n\r\n", begins) + 4);
  QX_FUZZ_CHECK(head.lines == whole.lines && head.bodyOffset == whole.bodyOffset);
  QX_FUZZ_CHECK(head.bodyOffset <= buffer.size() && !head.lines.empty());
  if (status != HeadStatus::kComplete) return 0;
  QX_FUZZ_CHECK(head.method == whole.method && head.rawTarget == whole.rawTarget);
  QX_FUZZ_CHECK(head.lines[0].compare(0, head.method.size(), head.method) == 0);
  QX_FUZZ_CHECK(head.rawTarget.size() <= kMaxTargetBytes);
  for (const char c : head.rawTarget) QX_FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127);

  const HeadRules rules = CheckRequestHead(head);
  QX_FUZZ_CHECK(rules.status == 0 || rules.status == 400 || rules.status == 505);
  HttpRequest request;
  if (rules.status == 0) {
    QX_FUZZ_CHECK(!rules.target.empty());
    // The decoder is the one place that refuses a malformed escape: a
    // target without one always decodes.
    bool badEscape = false;
    for (size_t i = 0; i < rules.target.size(); ++i)
      if (rules.target[i] == '%' &&
          (i + 2 >= rules.target.size() || !std::isxdigit(static_cast<unsigned char>(rules.target[i + 1])) ||
           !std::isxdigit(static_cast<unsigned char>(rules.target[i + 2]))))
        badEscape = true;
    QX_FUZZ_CHECK(ParseRequestUri(request, rules.target, "node1") || badEscape);
    for (size_t i = 1; i < head.lines.size(); ++i) {
      QX_FUZZ_CHECK(head.lines[i].find('\0') == std::string::npos);
      QX_FUZZ_CHECK(head.lines[i].find(':') != std::string::npos && head.lines[i][0] != ' ');
    }
  } else {
    QX_FUZZ_CHECK(!rules.reason.empty());
    ParseRequestUri(request, head.rawTarget, "node1");
  }
  ParseHeaders(request, head.lines);
  QX_FUZZ_CHECK(request.headers.find("Cookie") == request.headers.end());
  std::string value;
  if (request.Header("Content-Length", value) == 0) QX_FUZZ_CHECK(ParseContentLength(value) >= -1);
  int64_t length = 0;
  const BodyLength framing = ContentLengthOf(head.lines, length);
  if (framing == BodyLength::kValid) QX_FUZZ_CHECK(length >= 0 && length <= 999999999999999999);
  if (framing == BodyLength::kAbsent) QX_FUZZ_CHECK(length == -1);
  const BodyFraming body = FramingOf(head.lines, rules.minorVersion);
  if (body.kind == BodyFraming::kLength) QX_FUZZ_CHECK(framing == BodyLength::kValid && body.length == length);
  if (body.kind == BodyFraming::kChunked || body.kind == BodyFraming::kUnknownCoding)
    QX_FUZZ_CHECK(framing == BodyLength::kAbsent);
  if (request.Header("Content-Type", value) == 0) {
    const std::string boundary = MultipartBoundary(value);
    QX_FUZZ_CHECK(boundary.size() <= value.size());
  }
  IsSameOrigin(request);
  std::string user, password;
  if (DecodeBasicCredentials(CredentialValue(request), user, password))
    QX_FUZZ_CHECK(user.find(':') == std::string::npos);
  return 0;
}
