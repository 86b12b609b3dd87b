/*
 * Builds the control protocol's reply texts, each ending in CR LF and carrying a status padded to
 * three digits. Parses command lines, bracketed fields and the PPP UA string, produces MD5 and
 * random lower-case hex, and makes text printable for transcripts. The functions keep no state;
 * md5Hex and randomHex throw std::runtime_error when OpenSSL fails.
 */
#include "tools/standin/control_wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

namespace qxstandin {
namespace {

// Every status not listed here gets "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad command";
    case 402: return "Authentication failed";
    case 501: return "Syntax error";
    case 503: return "Bad sequence of commands";
    default: return "Error";
  }
}

// Pads on the left with zeros: 5 gives "005"; values of three or more digits are unchanged.
std::string pad3(int status) {
  std::string s = std::to_string(status);
  while (s.size() < 3) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

std::string pppBanner(const std::string& name, std::optional<int> version, int status) {
  std::string b = name + "/1.0.0.0";
  if (version) b += "/PPP/" + std::to_string(*version) + "/" + pad3(status) + " " + reason(status);
  return b + "\r\n";
}

std::string hubBanner(const std::string& name, int status) {
  return name + " hub server\r\n" + pad3(status) + " " + reason(status) + "\r\n";
}

std::string statusReply(int status) { return pad3(status) + " " + reason(status) + "\r\n"; }

std::string oneLineReply(int status, const std::string& text) { return pad3(status) + " " + text + "\r\n"; }

// The first line always uses reason(status). Example: status 200 with lines {"a"} gives "200
// OK\r\na\r\n.\r\n".
std::string multiLineReply(int status, const std::vector<std::string>& lines, bool unterminated) {
  std::string r = pad3(status) + " " + reason(status) + "\r\n";
  for (const auto& l : lines) r += l + "\r\n";
  if (!unterminated) r += ".\r\n";
  return r;
}

CommandLine splitCommand(std::string_view line) {
  CommandLine c;
  // Splits at the first space only: "USER a b" gives verb "USER" and rest "a b". "USER " gives an
  // empty rest with hasRest true, which tells it apart from "USER".
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) {
    c.verb = std::string(line);
  } else {
    c.verb = std::string(line.substr(0, sp));
    c.rest = std::string(line.substr(sp + 1));
    c.hasRest = true;
  }
  return c;
}

std::optional<std::vector<std::string>> bracketFields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Text outside brackets is skipped, and a "<" inside a field is kept: "x<a> <b<c>" gives {"a",
  // "b<c"}. Input with no "<" gives an empty vector.
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    auto end = text.find('>', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    out.emplace_back(text.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

std::optional<PppUa> parsePppUa(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = rest.find('/', start);
    // Empty parts are kept, so "a//b" counts three parts.
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Needs exactly five parts, the last a whole integer that from_chars accepts, so "n/1/os/PPP/2x"
  // fails.
  if (parts.size() != 5) return std::nullopt;
  PppUa ua{parts[0], parts[1], parts[2], parts[3], -1};
  const std::string& v = parts[4];
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  ua.protocolVersion = n;
  return ua;
}

std::string md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For MD5, len comes back as 16, so the result has 32 characters.
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr)) throw std::runtime_error("MD5 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[(c >> 4) & 15];
      out += hex[c & 15];
    } else out += c;
  }
  return out;
}

}  // namespace qxstandin
