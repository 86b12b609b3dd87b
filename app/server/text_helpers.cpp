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

bool UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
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

bool HasOnlyValidEscapes(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3))
    if (!IsEscapeAt(text, i)) return false;
  return true;
}

bool HasControlCharacters(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && IsEscapeAt(text, i)) {
      int v = 16 * StrictHex(text[i + 1]) + StrictHex(text[i + 2]);
      if (v >= 32) out += static_cast<char>(v);
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 32) {
      out += c;
    }
  }
  return out;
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

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string decodeBase64(std::string_view text, bool* odd) {
  if (odd) *odd = false;
  std::string out;
  unsigned int group = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else {
      if (c != '\r' && c != '\n' && odd) *odd = true;
      continue;
    }
    group = (group << 6) | static_cast<unsigned int>(v);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // A final group of n characters gives n - 1 bytes.
  if (count >= 2) {
    group <<= 6 * (4 - count);
    out += static_cast<char>((group >> 16) & 0xFF);
    if (count == 3) out += static_cast<char>((group >> 8) & 0xFF);
  }
  return out;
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
