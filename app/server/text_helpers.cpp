#include "app/server/text_helpers.h"

#include <openssl/crypto.h>

namespace dovemark::server {

namespace {
int StrictHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsEscapeAt(std::string_view text, size_t i) {
  return text.size() - i >= 3 && StrictHex(text[i + 1]) >= 0 && StrictHex(text[i + 2]) >= 0;
}
}  // namespace

namespace {
// The one percent-decoder: every escape of text must be "%" and two
// hexadecimal digits, and every byte it names is kept, whatever it is.
// plusIsBlank: form and URL text, where "+" stands for a blank.
bool DecodeEscapes(std::string_view text, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%') {
      if (!IsEscapeAt(text, i)) {
        out.clear();
        return false;
      }
      // Bytes below 10 are kept, where the phone's decoder dropped them:
      // "a%09b.txt" dropped to "ab.txt" reached another file than the one
      // named, and the listing linked a file by a name that served another.
      out += static_cast<char>(16 * StrictHex(text[i + 1]) + StrictHex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}
}  // namespace

bool UrlDecode(std::string_view text, std::string& out) { return DecodeEscapes(text, true, out); }

bool PercentDecode(std::string_view text, std::string& out) { return DecodeEscapes(text, false, out); }

bool HasControlCharacters(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
void AppendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}
}  // namespace

std::string UrlEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == ' ')
      out += '+';
    else if (b == '.' || b == '/' || (b >= '0' && b <= 'z'))
      out += c;
    else
      AppendPercent(out, b);
  }
  return out;
}

std::string LinkEncode(std::string_view name) {
  std::string out;
  for (char c : name) {
    unsigned char b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~';
    if (keep)
      out += c;
    else
      AppendPercent(out, b);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
void AppendHexEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// The length of the well-formed UTF-8 character that begins text
// (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF), or 0
// when text begins with a byte that starts none.
size_t Utf8CharLength(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}
}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8CharLength(text.substr(i));
    if (length == 0 || b < 32 || b == 127) {
      AppendHexEscape(out, b);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const size_t digits = text.size() - padding;
  uint32_t group = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) {
      out.clear();
      return false;
    }
    group = (group << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  // The last group: two digits give one byte, three give two; the bits
  // they hold beyond those bytes must be zero (RFC 4648 3.5), so that one
  // text is the only form of one credential.
  if (padding == 2) {
    if ((group & 0xF) != 0) return out.clear(), false;
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (padding == 1) {
    if ((group & 0x3) != 0) return out.clear(), false;
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return true;
}

std::string FormatByteSize(int64_t bytes) {
  static const char kUnits[] = "KMGTPE";
  if (bytes <= 0) bytes = 0;
  else if (bytes < 100) bytes += 99;
  int64_t quotient = bytes / 1024;
  int64_t remainder = bytes % 1024;
  int unit = 0;
  while (quotient >= 1024 && unit < 5) {
    remainder = quotient % 1024;
    quotient /= 1024;
    ++unit;
  }
  int64_t tenth = remainder / 100;
  if (tenth > 9) tenth = 9;
  if (quotient > 999 && unit < 5) {
    quotient = 0;
    tenth = 9;
    ++unit;
  }
  return std::to_string(quotient) + "." + std::to_string(tenth) + kUnits[unit];
}

int64_t CurrentTime(int64_t* out) {
  int64_t now = static_cast<int64_t>(::time(nullptr));
  if (out) *out = now;
  return now;
}

struct tm LocalTimeFields(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm fields {};
  ::localtime_r(&t, &fields);
  return fields;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string TruncateChars(std::string text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool continues = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && i > 0;
    if (continues) continue;
    if (chars == max) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

}  // namespace dovemark::server
