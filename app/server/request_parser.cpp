#include "app/server/request_parser.h"

#include <strings.h>

#include <cctype>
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
  if (at > data.size()) {  // not the bytes searched before: afresh
    scan = HeadScan();
    at = matched = 0;
  }
  // A line end is CR LF; matched is odd right after a CR, whose LF must
  // come next. Past a whole CR LF (matched 2) a CR may begin the blank
  // line; anything but CR or LF begins another line.
  auto bare = [&] {
    scan.searched = at;
    scan.matched = matched;
    return HeadStatus::kBareLineEnd;
  };
  // Empty lines before the request line (RFC 9112 2.2: a server SHOULD
  // pass over at least one).
  while (!scan.begun && at < data.size()) {
    const char c = data[at];
    if (matched == 1) {
      if (c != '\n') return bare();
      matched = 0;
    } else if (c == '\r') {
      matched = 1;
    } else if (c == '\n') {
      return bare();
    } else {
      scan.begun = true;
      scan.start = at;
      break;
    }
    ++at;
    ++scan.examined;
  }
  while (scan.begun && matched < kBlankLine.size() && at < data.size()) {
    if (matched == 0) {
      // Up to the next CR, or an LF before it.
      const void* cr = std::memchr(data.data() + at, '\r', data.size() - at);
      size_t next = cr ? static_cast<size_t>(static_cast<const char*>(cr) - data.data()) : data.size();
      const void* lf = std::memchr(data.data() + at, '\n', next - at);
      if (lf) next = static_cast<size_t>(static_cast<const char*>(lf) - data.data());
      scan.examined += next - at;  // the bytes before it
      at = next;
      if (at == data.size()) break;
    }
    // A bare line end is found again by a call that goes on from here.
    const char c = data[at];
    if (matched % 2 == 1 ? c != '\n' : c == '\n') return bare();
    ++at;
    ++scan.examined;
    if (c == '\r' || c == '\n')
      ++matched;
    else
      matched = 0;  // a field line begins
  }
  scan.searched = at;
  scan.matched = matched;
  if (matched < kBlankLine.size()) return HeadStatus::kIncomplete;
  const size_t end = at - kBlankLine.size();
  std::string_view head = data.substr(scan.start, end - scan.start);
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
  out.version = std::string(line.substr(blank2 + 1));
  return HeadStatus::kComplete;
}

namespace {

constexpr std::string_view kBlanks = " \t";

// tchar of RFC 9110 5.6.2.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved and sub-delims of RFC 3986 2.
bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::string_view();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "http://host[:port]/path?query" -> authority and origin-form. False for
// another scheme, user information, an empty or invalid host.
bool SplitAbsoluteForm(std::string_view target, std::string& authority, std::string& origin) {
  const size_t colon = target.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, colon);
  if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https")) return false;
  const std::string_view rest = target.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  // User information names nobody here (RFC 9110 4.2.4), and an http URI
  // with an empty host is invalid (RFC 9110 4.2.1).
  if (host.empty() || host.find('@') != std::string_view::npos || !IsValidHost(host) || host.front() == ':')
    return false;
  authority = std::string(host);
  const std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!path.empty() && path.front() == '#') return false;
  origin = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return true;
}

}  // namespace

bool IsValidHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!IsHostChar(c) && c != ':') return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (host.size() - i < 3 || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) return false;
        i += 2;
      } else if (!IsHostChar(host[i])) {
        return false;
      }
    }
  }
  for (char c : port)
    if (!IsDigit(c)) return false;
  return true;
}

HeadRules CheckRequestHead(const RequestHead& head) {
  HeadRules rules;
  auto refuse = [&](int status, const char* reason) {
    rules.status = status;
    rules.reason = reason;
    return rules;
  };
  // The request line: single blanks apart, so a second blank is part of
  // the target or the version and makes either invalid.
  // "GET  /a HTTP/1.1" leaves the target empty, "GET /a HTTP/1.1 x" a
  // blank in the version.
  if (head.rawTarget.empty() || head.version.find(' ') != std::string::npos)
    return refuse(400, kRequestLineShapeReason);
  if (!IsToken(head.method)) return refuse(400, "a method that is no token");
  const std::string_view version = head.version;
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !IsDigit(version[5]) || version[6] != '.' ||
      !IsDigit(version[7]))
    return refuse(400, "a request line that does not end in HTTP/ and a version");
  if (version[5] != '1') return refuse(505, "another major version than HTTP/1");
  rules.minorVersion = version[7] - '0';

  const std::string& target = head.rawTarget;
  if (!target.empty() && target.front() == '/') {
    rules.target = target;
  } else if (SplitAbsoluteForm(target, rules.authority, rules.target)) {
    // The target's own host stands for the Host field (RFC 9112 3.2.2).
    rules.absoluteForm = true;
  } else if ((head.method == "OPTIONS" && target == "*") || (head.method == "CONNECT" && IsValidHost(target))) {
    rules.target = target;  // methods answered 501
  } else {
    return refuse(400, "a target that is neither a path nor an http address");
  }

  int hosts = 0;
  for (size_t i = 1; i < head.lines.size(); ++i) {
    const std::string_view line = head.lines[i];
    // RFC 9112 5.2: a line that begins with a blank continues the one
    // before it (obsolete line folding), or, after the request line, is
    // a field no other reader may take the same way.
    if (line.empty()) continue;  // none: the first empty line ends the head
    if (line.front() == ' ' || line.front() == '\t')
      return refuse(400, "obsolete line folding (a field line that begins with a blank)");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "a field line without a colon");
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return refuse(400, "a field line without a name");
    // RFC 9112 5.1: another reader may take "Name :" for "Name".
    if (kBlanks.find(name.back()) != std::string_view::npos)
      return refuse(400, "a blank between a field name and its colon");
    if (!IsToken(name)) return refuse(400, "a field name that is no token");
    // RFC 9110 5.5: a NUL in a value cut it short for one reader and not
    // for another (a credential followed by one still authorised).
    const std::string_view value = line.substr(colon + 1);
    if (value.find('\0') != std::string_view::npos) return refuse(400, "a NUL in a field value");
    if (EqualsNoCase(name, "Host")) {
      if (++hosts > 1) return refuse(400, "more than one Host field");
      if (!IsValidHost(TrimBlanks(value))) return refuse(400, "an invalid Host field");
    }
  }
  if (hosts == 0 && rules.minorVersion >= 1) return refuse(400, "an HTTP/1.1 request without a Host field");
  return rules;
}

namespace {
// A credential text ("%XX" decoded, "+" kept) as it came, every byte of
// it. One that cannot be decoded is kept undecoded: its "%" is no Base64
// digit, so it authorises nobody, where a decoder that passed a bad
// escape or dropped a control byte let "TOKEN%00" in as TOKEN.
std::string CredentialText(std::string_view text) {
  std::string decoded;
  return PercentDecode(text, decoded) ? decoded : std::string(text);
}
}  // namespace

bool ParseRequestUri(HttpRequest& request, std::string_view target, std::string_view nodeHost) {
  if (!nodeHost.empty() && target.size() > nodeHost.size() && target[0] == '/' &&
      target.compare(1, nodeHost.size(), nodeHost) == 0) {
    size_t after = 1 + nodeHost.size();
    if (after == target.size() || target[after] == '/' || target[after] == '?' || target[after] == ';') {
      request.nodePrefix = std::string(target.substr(0, after));
      target.remove_prefix(after);
    }
  } else if (!nodeHost.empty() && target.size() == nodeHost.size() + 1 && target[0] == '/' &&
             target.substr(1) == nodeHost) {
    request.nodePrefix = std::string(target);
    target = std::string_view();
  }

  // Every escape checked once here: the parts decoded below are pieces
  // of the target, so none of their decoding can fail.
  if (!UrlDecode(target, request.uri)) return false;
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
    request.credentialText = CredentialText(pathPart.substr(sess + 8));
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
    if (name == "SESSID" && request.credentialText.empty()) request.credentialText = CredentialText(val);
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

BodyFraming FramingOf(const std::vector<std::string>& lines, int minorVersion) {
  BodyFraming framing;
  auto doubt = [&](const char* reason) {
    framing.kind = BodyFraming::kInvalid;
    framing.length = -1;
    framing.reason = reason;
    return framing;
  };
  // The codings of every Transfer-Encoding field, in order (one list, RFC
  // 9110 5.3).
  std::vector<std::string> codings;
  bool transferEncoding = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualsNoCase(line.substr(0, colon), "Transfer-Encoding")) continue;
    transferEncoding = true;
    std::string_view rest = line.substr(colon + 1);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      element = TrimBlanks(element.substr(0, element.find(';')));
      // Empty elements of a list are passed over (RFC 9110 5.6.1).
      if (!element.empty()) {
        std::string name(element);
        for (char& c : name) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        codings.push_back(name);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const BodyLength length = ContentLengthOf(lines, framing.length);
  if (!transferEncoding) {
    if (length == BodyLength::kInvalid) return doubt("a Content-Length that leaves the body's length in doubt");
    framing.kind = length == BodyLength::kValid ? BodyFraming::kLength : BodyFraming::kNone;
    return framing;
  }
  // RFC 9112 6.1: HTTP/1.0 knows no transfer codings; a reader that
  // frames by them and one that does not read different bodies.
  if (minorVersion == 0) return doubt("Transfer-Encoding in an HTTP/1.0 request");
  // RFC 9112 6.3: a proxy in front may frame by either field; what it
  // takes for the next request would be this one's body here.
  if (length != BodyLength::kAbsent) return doubt("both Content-Length and Transfer-Encoding");
  if (codings.empty() || codings.back() != "chunked")
    return doubt("a Transfer-Encoding whose last coding is not chunked");
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return doubt("chunked applied more than once");
  }
  if (codings.size() > 1) {
    framing.kind = BodyFraming::kUnknownCoding;
    framing.reason = "a transfer coding other than chunked";
    return framing;
  }
  framing.kind = BodyFraming::kChunked;
  return framing;
}

}  // namespace dovemark::server
