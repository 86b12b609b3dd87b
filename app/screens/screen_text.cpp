/*
 * Helpers that turn raw names and reply texts into what the screens show, fill and rewrite message
 * patterns, read a leading number, and join host paths.
 */
#include "app/screens/screen_text.h"

#include "platform/text/utf.h"

namespace dovemark::screens {

std::string DisplayName(std::string_view raw) {
  // The loop below checks single bytes; every byte of a multi-byte UTF-8 character is 0x80 or
  // above, so those characters pass through it untouched.
  std::string text = platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(raw));
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string ShownName(std::string_view raw) {
  std::string text = DisplayName(raw);
  size_t blanks = 0;
  while (blanks < text.size() && text[text.size() - 1 - blanks] == ' ') ++blanks;
  text.resize(text.size() - blanks);
  for (size_t i = 0; i < blanks; ++i) text += "\xE2\x90\xA3";
  return text;
}

std::string FormatOnce(const std::string& pattern, const std::string& value) {
  // "%s" is tried first, so in "%d of %s" with value "3" the result is "%d of 3".
  for (const char* token : {"%s", "%d"}) {
    const size_t at = pattern.find(token);
    if (at != std::string::npos) return pattern.substr(0, at) + value + pattern.substr(at + 2);
  }
  return pattern;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search goes on after the inserted text, so replacing "a" with "aa" in "aa" gives "aaaa"
  // instead of looping.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int LeadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long value = 0;
  // Digits stop once value reaches 1000000000; " -42abc" gives -42, and "+" alone gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000000; ++i) value = value * 10 + (text[i] - '0');
  return static_cast<int>(negative ? -value : value);
}

std::string JoinHost(const std::string& hostFolder, const std::string& name) {
  // With no folder, the name alone is the path.
  if (hostFolder.empty()) return name;
  return hostFolder.back() == '/' ? hostFolder + name : hostFolder + "/" + name;
}

}  // namespace dovemark::screens
