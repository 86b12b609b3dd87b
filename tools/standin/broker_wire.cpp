/*
 * Parses the broker's HTTP request and form body, checks them against what the client must send,
 * and builds the broker's replies and HTTP responses. parseHttpRequest takes the bytes received so
 * far and can be called again as more arrive. Once it returns Complete, checkBrokerRequest vets
 * the request line and headers, and parseBrokerBody splits the body into account and password.
 * Nothing is kept between calls.
 */
#include "tools/standin/broker_wire.h"

#include <charconv>
#include <span>

#include "tools/standin/standin_limits.h"

namespace qxstandin {
namespace {

// Both parseBrokerBody and redactBrokerBody search for the first occurrence of this key, so the
// redacted tail is exactly the text the parser took as the password.
constexpr std::string_view kPasswordKey = "&self.account.password=";

// Only A to Z are folded, so every other byte must match exactly; strings of different lengths
// never match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ParseStatus parseHttpRequest(std::string_view data, HttpRequest& out, std::string& error) {
  // The header block ends at the first blank line. Until that line arrives, only the amount
  // received is checked, so headers that never end are refused once they pass the limit.
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() > limits::kMaxBrokerHeader) return error = "header block too long", ParseStatus::Bad;
    return ParseStatus::Incomplete;
  }
  if (end > limits::kMaxBrokerHeader) return error = "header block too long", ParseStatus::Bad;
  std::string_view head = data.substr(0, end);
  // out is reset only here, so an Incomplete return before this point leaves it untouched, while a
  // later Bad return may leave it partly filled.
  out = HttpRequest{};
  std::size_t pos = 0;
  bool first = true;
  long long contentLength = 0;
  // Each pass takes one line. The last line has no CRLF because the terminator was cut off, so pos
  // jumps past head.size() to end the loop after that line.
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? head.size() + 1 : eol + 2;
    if (first) {
      first = false;
      auto s1 = line.find(' ');
      auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      // The request line needs exactly two spaces, giving three parts, though a part may be empty:
      // "POST  HTTP/1.1" gives an empty target.
      if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
        return error = "bad request line", ParseStatus::Bad;
      out.method = std::string(line.substr(0, s1));
      out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      out.version = std::string(line.substr(s2 + 1));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return error = "bad header line", ParseStatus::Bad;
    std::string name(line.substr(0, colon));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // The name is matched without case, and a repeated Content-Length overwrites the earlier one.
    // Every header, this one included, is still kept in out.headers.
    if (equalsNoCase(name, "Content-Length")) {
      long long n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0)
        return error = "bad Content-Length", ParseStatus::Bad;
      if (n > static_cast<long long>(limits::kMaxBrokerBody)) return error = "body too long", ParseStatus::Bad;
      contentLength = n;
    }
    out.headers.emplace_back(std::move(name), std::string(v));
  }
  std::size_t bodyStart = end + 4;
  // Waits until the whole body has arrived; bytes past Content-Length are left out. With no
  // Content-Length, the body is empty.
  if (data.size() - bodyStart < static_cast<std::size_t>(contentLength)) return ParseStatus::Incomplete;
  out.body = std::string(data.substr(bodyStart, contentLength));
  return ParseStatus::Complete;
}

std::string checkBrokerRequest(const HttpRequest& req, const std::string& path, const std::string& host,
                               bool strict, int& status) {
  // Only a wrong method (405) or a wrong path (404) gets its own status; every later fault leaves
  // status at 400.
  status = 400;
  if (req.method != "POST") return status = 405, "method " + req.method + " instead of POST";
  if (req.target != path) return status = 404, "path " + req.target + " instead of " + path;
  if (req.version != "HTTP/1.1") return "version " + req.version + " instead of HTTP/1.1";
  struct Expected {
    const char* name;
    std::string value;
  };
  // The headers required, in this order. Content-Length is compared as text against the real body
  // size, so "012" for a 12-byte body is refused.
  const Expected expected[] = {{"Host", host},
                               {"Connection", "close"},
                               {"Content-Type", "text/plain"},
                               {"Content-Length", std::to_string(req.body.size())}};
  if (strict) {
    // Strict mode wants exactly these four headers, in order, with names and values compared
    // case-sensitively.
    if (req.headers.size() != 4) return "strict: " + std::to_string(req.headers.size()) + " headers instead of 4";
    for (std::size_t i = 0; i < 4; ++i) {
      if (req.headers[i].first != expected[i].name)
        return "strict: header " + std::to_string(i + 1) + " is " + req.headers[i].first + " instead of " +
               expected[i].name;
      if (req.headers[i].second != expected[i].value)
        return std::string("strict: ") + expected[i].name + ": " + req.headers[i].second;
    }
    return {};
  }
  // Outside strict mode, extra headers and any order are allowed, but each expected header must
  // appear exactly once, matched by name without case.
  for (const auto& e : expected) {
    const std::string* value = nullptr;
    int seen = 0;
    for (const auto& h : req.headers)
      if (equalsNoCase(h.first, e.name)) value = &h.second, ++seen;
    if (!value) return std::string("missing header ") + e.name;
    if (seen > 1) return std::string("repeated header ") + e.name;
    std::string want = e.value;
    std::string got = *value;
    if (std::string_view(e.name) == "Host") {
      // The client sends the bare host; outside strict mode a port is let through.
      auto colon = got.rfind(':');
      if (colon != std::string::npos && got != want) got = got.substr(0, colon);
      if (got != want) return "Host: " + *value + " instead of " + want;
      continue;
    }
    // Content-Length must match exactly, while the Connection and Content-Type values are compared
    // without case.
    bool same = std::string_view(e.name) == "Content-Length" ? got == want : equalsNoCase(got, want);
    if (!same) return std::string(e.name) + ": " + *value + " instead of " + want;
  }
  return {};
}

std::string parseBrokerBody(std::string_view body, BrokerForm& form) {
  struct Field {
    const char* name;
    const char* value;  // nullptr: any
  };
  static const Field ppp[] = {{"request", "server.ppp"},
                              {"client.name", "qxprotocol.dll"},
                              {"client.product.version", "1.0.0.1"},
                              {"client.protocol.version", "2"},
                              {"client.ostype", "WindowsMobile"}};
  static const Field hub[] = {{"request", "server.hub"}};
  form = BrokerForm{};
  // "request=server.hub&" is 19 bytes. A body of the bare field alone also selects the hub list,
  // but the loop then reports that the body ends after request.
  form.hub = body.substr(0, 19) == "request=server.hub&" || body == "request=server.hub";
  std::string_view rest = body;
  std::span<const Field> fields = form.hub ? std::span<const Field>(hub) : std::span<const Field>(ppp);
  // Each fixed field must come next, with exactly this value, and be followed by '&'. Values are
  // compared raw, with no unescaping.
  for (const Field& f : fields) {
    std::string key = std::string(f.name) + "=";
    if (rest.substr(0, key.size()) != key) return std::string("expected field ") + f.name;
    rest.remove_prefix(key.size());
    auto amp = rest.find('&');
    std::string_view value = rest.substr(0, amp);
    if (value != f.value) return std::string("field ") + f.name + " is " + std::string(value) + " instead of " + f.value;
    if (amp == std::string_view::npos) return "body ends after " + std::string(f.name);
    rest.remove_prefix(amp + 1);
  }
  constexpr std::string_view nameKey = "self.account.name=";
  if (rest.substr(0, nameKey.size()) != nameKey) return "expected field self.account.name";
  rest.remove_prefix(nameKey.size());
  // The account name runs up to the first password key, and the password is everything after it:
  // "self.account.name=al&self.account.password=x&y" gives account "al" and password "x&y". An
  // empty password passes.
  auto pw = rest.find(kPasswordKey);
  if (pw == std::string_view::npos) return "expected field self.account.password";
  form.account = std::string(rest.substr(0, pw));
  form.password = std::string(rest.substr(pw + kPasswordKey.size()));
  if (form.account.empty()) return "empty account name";
  return {};
}

std::string redactBrokerBody(std::string_view body) {
  auto pw = body.find(kPasswordKey);
  if (pw == std::string_view::npos) return std::string(body);
  // The key itself is kept, so the transcript shows the field was sent; a body without the key
  // comes back whole.
  return std::string(body.substr(0, pw + kPasswordKey.size())) + "<redacted>";
}

std::string pppBrokerReply(const std::string& name, const std::string& address, const std::string& ports) {
  // Each PPP line ends with CR LF, and the arguments go in unescaped.
  return "broker.name=" + name + "\r\nbroker.product.version=1.0.0.0\r\nbroker.protocol.version=2\r\n" +
         "server.ppp.ipaddr=" + address + "\r\nserver.ppp.port=" + ports + "\r\n";
}

std::string hubBrokerReply(const std::string& id, const std::string& address, const std::string& ports) {
  // Hub lines end with a bare LF.
  return "server.hub.0.0.id=" + id + "\nserver.hub.0.0.ipaddr=" + address + "\nserver.hub.0.0.port=" + ports + "\n";
}

std::string brokerErrorReply(int number) { return "error=" + std::to_string(number) + "\r\n"; }

const char* httpStatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any status not listed gets generic text, so an unlisted configured status still yields a
    // well-formed status line.
    default: return "Status";
  }
}

std::string httpResponse(int status, const std::string& body) {
  // Content-Length is taken from body.size(), and Connection: close tells the client the
  // connection ends after this response.
  return "HTTP/1.1 " + std::to_string(status) + " " + httpStatusText(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qxstandin
