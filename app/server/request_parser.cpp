#include "app/server/request_parser.h"

#include <strings.h>

#include <cstring>

#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"

namespace dovemark::server {

HeadStatus ParseRequestHead(std::string_view data, RequestHead& out) {
  HeadScan scan;
  return ParseRequestHead(data, out, scan);
}

HeadStatus ParseRequestHead(std::string_view data, RequestHead& out, HeadScan& scan) {
  static constexpr std::string_view kBlankLine = "\r\n\r\n";
  // Every byte the search reads is counted where it is read, so that the
  // count says what the search cost, whatever it resumed from.
  size_t at = scan.searched;
  size_t matched = scan.matched;
  if (at > data.size()) at = matched = 0;  // not the bytes searched before: afresh
  while (matched < kBlankLine.size() && at < data.size()) {
    if (matched == 0) {
      const void* cr = std::memchr(data.data() + at, '\r', data.size() - at);
      const size_t next = cr ? static_cast<size_t>(static_cast<const char*>(cr) - data.data()) : data.size();
      scan.examined += next - at;  // the bytes before the CR
      at = next;
      if (at == data.size()) break;
    }
    const char c = data[at++];
    ++scan.examined;
    if (c == kBlankLine[matched])
      ++matched;
    else
      matched = c == '\r' ? 1 : 0;  // a CR may begin the blank line again
  }
  scan.searched = at;
  scan.matched = matched;
  if (matched < kBlankLine.size()) return HeadStatus::kIncomplete;
  const size_t end = at - kBlankLine.size();
  std::string_view head = data.substr(0, end);
  out.bodyOffset = end + 4;

  out.lines.clear();
  size_t start = 0;
  for (;;) {
    size_t crlf = head.find("\r\n", start);
    if (crlf == std::string_view::npos) {
      out.lines.emplace_back(head.substr(start));
      break;
    }
    out.lines.emplace_back(head.substr(start, crlf - start));
    start = crlf + 2;
  }

  std::string_view line = out.lines[0];
  size_t blank1 = line.find(' ');
  if (blank1 == std::string_view::npos) return HeadStatus::kBad;
  size_t blank2 = line.find(' ', blank1 + 1);
  if (blank2 == std::string_view::npos) return HeadStatus::kBad;
  out.method = std::string(line.substr(0, blank1));
  std::string_view target = line.substr(blank1 + 1, blank2 - blank1 - 1);
  if (target.size() > kMaxTargetBytes) return HeadStatus::kTargetTooLong;
  for (char c : target)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return HeadStatus::kBadTarget;
  out.rawTarget = std::string(target);
  return HeadStatus::kComplete;
}

bool ParseRequestUri(HttpRequest& request, std::string_view target, std::string_view nodeHost) {
  if (!nodeHost.empty() && target.size() > nodeHost.size() && target[0] == '/' &&
      target.compare(1, nodeHost.size(), nodeHost) == 0) {
    size_t after = 1 + nodeHost.size();
    if (after == target.size() || target[after] == '/' || target[after] == '?' || target[after] == ';')
      target.remove_prefix(after);
  } else if (!nodeHost.empty() && target.size() == nodeHost.size() + 1 && target[0] == '/' &&
             target.substr(1) == nodeHost) {
    target = std::string_view();
  }

  // Every escape checked once here: no decoding below can fail.
  if (!HasOnlyValidEscapes(target) || !UrlDecode(target, request.uri)) return false;
  std::string_view pathPart = target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    pathPart = target.substr(0, q);
    request.queryText = std::string(target.substr(q + 1));
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string name, value;
      if (eq == std::string_view::npos) {
        UrlDecode(piece, value);
      } else {
        UrlDecode(piece.substr(0, eq), name);
        UrlDecode(piece.substr(eq + 1), value);
      }
      request.query[name] = value;
    }
  }
  size_t sess = pathPart.find(";sessid=");
  if (sess != std::string_view::npos) {
    request.credentialText = PercentDecode(pathPart.substr(sess + 8));
    pathPart = pathPart.substr(0, sess);
  }
  UrlDecode(pathPart, request.path);
  if (request.path.empty() && target.empty()) request.path.assign(1, '/');
  return true;
}

void ParseHeaders(HttpRequest& request, const std::vector<std::string>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    std::string value = line.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (::strcasecmp(name.c_str(), "Cookie") == 0)
      ParseCookies(request, value);
    else
      request.SetHeader(name, value);
  }
}

void ParseCookies(HttpRequest& request, std::string_view value) {
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view piece = value.substr(0, semi);
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name == "SESSID" && request.credentialText.empty()) request.credentialText = PercentDecode(val);
  }
}

std::string MultipartBoundary(std::string_view contentType) {
  std::string lower(contentType);
  for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return std::string();
  std::string_view b = contentType.substr(at + 9);
  if (!b.empty() && b.front() == '"') {
    b.remove_prefix(1);
    size_t close = b.find('"');
    if (close == std::string_view::npos) return std::string();
    return std::string(b.substr(0, close));
  }
  size_t end = b.find_first_of("; \t");
  return std::string(b.substr(0, end));
}

int64_t ParseContentLength(std::string_view value) {
  if (value.empty() || value.size() > 18) return -1;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

BodyLength ContentLengthOf(const std::vector<std::string>& lines, int64_t& length) {
  static constexpr std::string_view kName = "Content-Length";
  static constexpr std::string_view kBlanks = " \t";
  BodyLength result = BodyLength::kAbsent;
  length = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < kName.size()) continue;
    if (::strncasecmp(line.data(), kName.data(), kName.size()) != 0) continue;
    const std::string_view after = line.substr(kName.size(), colon - kName.size());
    if (after.find_first_not_of(kBlanks) != std::string_view::npos) continue;  // another field's name
    // "Content-Length :" must be refused, not passed over: another reader
    // of the head (a proxy in front) may have taken it for the length.
    if (!after.empty()) return BodyLength::kInvalid;
    std::string_view rest = line.substr(colon + 1);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      const size_t first = element.find_first_not_of(kBlanks);
      element = first == std::string_view::npos ? std::string_view() : element.substr(first);
      element = element.substr(0, element.find_last_not_of(kBlanks) + 1);
      const int64_t value = ParseContentLength(element);
      if (value < 0 || (result == BodyLength::kValid && value != length)) return BodyLength::kInvalid;
      length = value;
      result = BodyLength::kValid;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return result;
}

}  // namespace dovemark::server
