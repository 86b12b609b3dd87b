/*
 * Turns account API form text into decoded name/value pairs and checks their order. It strips
 * secret values from forms and log-in replies before they reach a transcript, and builds the
 * log-in reply body, its HTTP head and chunked framing. Parsing and redaction split on "&" the
 * same way, walking pairs until the position passes the end, so a trailing empty pair is still
 * visited. ApiFaults shapes the reply body, and apiReplyHead's chunked flag decides whether the
 * body must then go through chunkBody.
 */
#include "tools/standin/account_wire.h"

#include "tools/standin/broker_wire.h"

#include <algorithm>
#include <cstdio>

namespace qxstandin {
namespace {

// Accepts both letter cases; -1 tells decode the escape is malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: "a+b%2Fc" gives "a b/c"; a "%" without two hex digits after it fails the whole field.
bool decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

// Empty text is no fault and yields no fields, but "a=1&" fails because the empty pair after "&"
// has no "=". Parsing stops at the first bad pair, leaving out holding only the pairs before it.
std::string parseForm(std::string_view text, std::vector<FormField>& out) {
  out.clear();
  if (text.empty()) return {};
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // Moving past the end when no "&" remains is what ends the loop after the last pair.
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return "field without \"=\": " + std::string(pair.substr(0, 40));
    FormField f;
    if (!decode(pair.substr(0, eq), f.name) || !decode(pair.substr(eq + 1), f.value))
      return "bad percent escape in field " + std::string(pair.substr(0, eq));
    out.push_back(std::move(f));
  }
  return {};
}

// Compares positionally: with names {a, b} and fields a, c the result is "field 2 is c instead of
// b", and extra trailing fields are reported after all names matched.
std::string checkFieldNames(const std::vector<FormField>& fields, std::initializer_list<const char*> names) {
  std::size_t i = 0;
  for (const char* name : names) {
    if (i >= fields.size()) return std::string("missing field ") + name;
    if (fields[i].name != name) return "field " + std::to_string(i + 1) + " is " + fields[i].name + " instead of " + name;
    ++i;
  }
  if (i != fields.size()) return "unexpected field " + fields[i].name;
  return {};
}

// Pairs are copied raw, so escaped names or values of other fields stay as sent; only the four
// secret names are matched, and only when the pair has "=".
std::string redactForm(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    auto amp = raw.find('&', pos);
    std::string_view pair = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (!out.empty()) out += '&';
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (eq != std::string_view::npos &&
        (name == "password" || name == "cur_pass" || name == "new_pass" || name == "mail_key"))
      out += std::string(name) + "=<redacted>";
    else
      out += pair;
  }
  return out;
}

// With longValue set, vqhost is replaced by that many 'v'; longKey adds an extra line whose key is
// that many 'k'.
std::string accountReplyBody(const std::string& qgid, const std::string& password, const std::string& vqhost,
                             const std::string& brk, const ApiFaults& f) {
  std::vector<std::string> lines = {"qgid=" + qgid, "password=" + password,
                                    "vqhost=" + (f.longValue ? std::string(f.longValue, 'v') : vqhost)};
  if (!f.noBrk) lines.push_back("brk=" + brk);
  if (f.longKey) lines.push_back(std::string(f.longKey, 'k') + "=x");
  const std::string eol = f.lfOnly ? "\n" : "\r\n";
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    body += lines[i];
    // noFinalLf leaves only the last line without its ending.
    if (i + 1 < lines.size() || !f.noFinalLf) body += eol;
  }
  // Padding lines of at most 200 bytes each (no item too long), before the
  // keys, until the body is padTo bytes long.
  std::string pad;
  while (body.size() + pad.size() < f.padTo) {
    std::size_t left = f.padTo - body.size() - pad.size();
    std::size_t frame = std::string("padding=").size() + eol.size();
    // When no more than a bare line fits, an empty "padding=" line is still added, so the total
    // can pass padTo: with "\r\n" (frame 10) and 5 bytes left, padding adds 10 and the body ends 5
    // bytes long.
    std::size_t n = left > frame ? std::min<std::size_t>(200, left - frame) : 0;
    pad += "padding=" + std::string(n, 'p') + eol;
  }
  body = pad + body;
  return body;
}

// Each line keeps its own ending, so a reply that mixes "\n" and "\r\n" is mirrored exactly; a
// last line without a newline stays without one.
std::string redactAccountReply(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? body.size() : eol + 1;
    std::string_view line = body.substr(pos, end - pos);
    if (line.substr(0, 9) == "password=") {
      out += "password=<redacted>";
      if (line.size() >= 2 && line[line.size() - 2] == '\r') out += "\r\n";
      else if (!line.empty() && line.back() == '\n') out += "\n";
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

// extraHeader must be one header line without its CRLF; every reply asks the peer to close.
std::string apiReplyHead(int status, std::size_t bodyLength, bool chunked, const std::string& extraHeader,
                         const std::string& contentType) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + httpStatusText(status) + "\r\nContent-Type: " +
                     (contentType.empty() ? std::string("text/plain; charset=UTF-8") : contentType) + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  if (!extraHeader.empty()) head += extraHeader + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

// Example: a 300-byte body with pieceSize 256 gives "100\r\n" and 256 bytes, "2c\r\n" and 44
// bytes, then "0\r\n\r\n"; an empty body gives only the last chunk.
std::string chunkBody(std::string_view body, std::size_t pieceSize) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += pieceSize) {
    std::size_t n = std::min(pieceSize, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace qxstandin
