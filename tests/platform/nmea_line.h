// An NMEA sentence as a receiver prints it: "$", the body, "*" and the
// XOR checksum of the body in two hex digits.
#pragma once

#include <cstdio>
#include <string>

namespace screenstest {

inline std::string Nmea(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

}  // namespace screenstest
