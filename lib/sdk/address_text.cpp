// inet_ntop4/6 and inet_pton4/6: see address_text.h.
#include "lib/sdk/address_text.h"

#include <cstdio>
#include <cstring>

namespace Kstn::QX::Sdk {

namespace {

// Returns -1 for anything but a hexadecimal digit, which is how inet_pton6 tells digits from
// separators.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* CopyOut(const char* text, char* buffer, size_t size) {
  const size_t length = std::strlen(text);
  if (buffer == nullptr || length + 1 > size) return nullptr;
  std::memcpy(buffer, text, length + 1);
  return buffer;
}

}  // namespace

char* inet_ntop4(const uint8_t* address, char* buffer, size_t size) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return CopyOut(text, buffer, size);
}

char* inet_ntop6(const uint8_t* address, char* buffer, size_t size) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of zero groups (two or more), the first of equal runs.
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 prints as
    // "1::2:0:0:3:4".
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  // A lone zero group prints as "0" rather than "::".
  if (bestLength < 2) bestStart = -1;
  char text[64];
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    // The group before the run already wrote its colon, so one more makes "::"; a run from group 0
    // writes both. An all-zero address gives "::".
    if (i == bestStart) {
      text[at++] = ':';
      if (i == 0) text[at++] = ':';
      i += bestLength - 1;
      continue;
    }
    const bool ipv4Tail = i == 6 && bestStart == 0 && (bestLength == 6 || (bestLength == 5 && groups[5] == 0xffff));
    if (ipv4Tail) {
      at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, "%u.%u.%u.%u", address[12], address[13],
                                              address[14], address[15]));
      break;
    }
    at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, "%x", groups[i]));
    if (i != 7) text[at++] = ':';
  }
  text[at] = '\0';
  return CopyOut(text, buffer, size);
}

int inet_pton4(const char* text, uint8_t* out) {
  if (text == nullptr) return 0;
  uint8_t bytes[4];
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    // Each part must start with a digit, so empty parts, signs and spaces fail, and the value
    // check inside the loop stops long digit strings before they can overflow.
    if (*p < '0' || *p > '9') return 0;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return 0;
      ++p;
    }
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (*p != '\0') return 0;
  std::memcpy(out, bytes, 4);
  return 1;
}

int inet_pton6(const char* text, uint8_t* out) {
  if (text == nullptr) return 0;
  uint8_t bytes[16] = {};
  size_t filled = 0;
  int gap = -1;  // where "::" stands, in bytes
  const char* p = text;
  // A leading colon must be doubled; p stops on the second colon, which the loop reads as an empty
  // group marking the gap at byte 0.
  if (*p == ':' && *++p != ':') return 0;
  const char* group = p;
  bool digits = false;
  unsigned value = 0;
  while (*p != '\0') {
    const char c = *p++;
    const int h = HexValue(c);
    if (h >= 0) {
      value = value << 4 | static_cast<unsigned>(h);
      if (value > 0xffff) return 0;
      digits = true;
      continue;
    }
    if (c == ':') {
      group = p;
      // A colon with no digits before it is the second colon of "::"; a second gap fails, so
      // "1:::2" is refused.
      if (!digits) {
        if (gap >= 0) return 0;
        gap = static_cast<int>(filled);
        continue;
      }
      // A single trailing colon and a ninth group both fail here.
      if (*p == '\0' || filled + 2 > 16) return 0;
      bytes[filled++] = static_cast<uint8_t>(value >> 8);
      bytes[filled++] = static_cast<uint8_t>(value);
      digits = false;
      value = 0;
      continue;
    }
    // On a dot the group is parsed again from its start as IPv4 text, discarding the hexadecimal
    // value read so far; inet_pton4 needs the text to end there, so the IPv4 part must come last.
    if (c == '.' && filled + 4 <= 16 && inet_pton4(group, bytes + filled) == 1) {
      filled += 4;
      digits = false;
      p = group + std::strlen(group);
      break;
    }
    return 0;
  }
  if (digits) {
    if (filled + 2 > 16) return 0;
    bytes[filled++] = static_cast<uint8_t>(value >> 8);
    bytes[filled++] = static_cast<uint8_t>(value);
  }
  // "::" must stand for at least one zero group. For "1::2" the bytes 00 01 00 02 have gap 2 and
  // tail 2: the tail moves to bytes 14 and 15 and bytes 2 to 13 become zero.
  if (gap >= 0) {
    if (filled == 16) return 0;
    const size_t tail = filled - static_cast<size_t>(gap);
    std::memmove(bytes + 16 - tail, bytes + gap, tail);
    std::memset(bytes + gap, 0, 16 - static_cast<size_t>(gap) - tail);
    filled = 16;
  }
  // Without "::" the text must fill all 16 bytes, as eight groups or six groups and an IPv4 tail;
  // out is written only here.
  if (filled != 16) return 0;
  std::memcpy(out, bytes, 16);
  return 1;
}

}  // namespace Kstn::QX::Sdk
