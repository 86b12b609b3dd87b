/*
 * Validates and converts UTF-8 with one hand-written decoder, DecodeOne, shared by three callers
 * that differ only in how they treat a rejected byte. IsValidUtf8 stops, Utf8ToUtf16 substitutes
 * U+FFFD, and LowerCaseKey maps the byte to U+DC00 plus its value. Utf16ToUtf8 encodes on its own:
 * it joins surrogate pairs and replaces lone surrogates.
 */
#include "platform/text/utf.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i past it (one byte for a
// bad sequence) and returns false when it was ill-formed.
bool DecodeOne(std::string_view text, std::size_t& i, char32_t& out) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    out = c;
    ++i;
    return true;
  }
  std::size_t extra;
  char32_t cp;
  // The lead byte ranges exclude C0 and C1, which could only start overlong two-byte forms, and F5
  // to FF, which lie beyond U+10FFFF. A lone continuation byte also lands in the final else.
  if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
  else return ++i, false;
  // The sequence occupies indices i to i+extra, so all of them must lie before text.size().
  if (i + extra >= text.size()) return ++i, false;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return ++i, false;
    // For example, C3 A9 gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is é.
    cp = cp << 6 | (cc & 0x3F);
  }
  // This rejects overlong three- and four-byte forms, values above U+10FFFF and the surrogates. On
  // any rejection i moves one byte only, so E2 82 followed by 'a' gives two rejections and then
  // 'a'.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return ++i, false;
  i += extra + 1;
  out = cp;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size())
    if (!DecodeOne(text, i, cp)) return false;
  return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // One UTF-16 unit never needs more than one UTF-8 byte, so this reserve is always enough.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    if (!DecodeOne(text, i, cp)) cp = kReplacement;
    // For example, U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only when a low one follows it directly.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u32string LowerCaseKey(std::string_view text) {
  // C.UTF-8 maps every cased letter; where it is missing only ASCII is
  // folded. Made once, never freed (used from any thread, read only).
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    char32_t cp;
    if (!DecodeOne(text, i, cp)) {
      // DecodeOne never yields a surrogate, so U+DC00 plus a byte cannot collide with any decoded
      // code point.
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[at]));
      continue;
    }
    // newlocale returns null when C.UTF-8 is absent. Then only A to Z are folded.
    if (utf8)
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    else if (cp >= 'A' && cp <= 'Z')
      cp += 'a' - 'A';
    out += cp;
  }
  return out;
}

}  // namespace platform::text
