/*
 * Parses and dates NMEA 0183 RMC and GGA sentences. ParseNmeaSentence strips the line end, checks
 * the length, the leading "$" and the "*hh" XOR checksum, splits the body at commas and passes the
 * fields to the checked parsers here for time, date and coordinates. Any failure returns false and
 * leaves out untouched, because the result is built in a local and copied only at the end.
 * FixClock then turns a sentence's time of day, with the date from RMC or the one carried over,
 * into a file time through DaysFromCivil and FileTimeOf.
 */
#include "platform/gps/nmea.h"

#include <cmath>
#include <string>
#include <vector>

namespace platform::gps {

namespace {

// Upper and lower case hex digits both count; any other character gives -1, which the checksum
// test rejects.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number without sign or exponent ("4916.45"); false otherwise.
bool ParseDecimal(std::string_view s, double& out) {
  // The 20-character cap bounds the loop; a lone "." is refused by the digits flag below.
  if (s.empty() || s.size() > 20) return false;
  double whole = 0, scale = 1, fraction = 0;
  bool point = false, digits = false;
  for (char c : s) {
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits = true;
    if (point) {
      scale /= 10;
      fraction += (c - '0') * scale;
    } else {
      whole = whole * 10 + (c - '0');
    }
  }
  if (!digits) return false;
  out = whole + fraction;
  return true;
}

// "ddmm.mmmm" / "dddmm.mmmm" with its hemisphere letter.
bool ParseCoordinate(std::string_view value, std::string_view hemisphere, char positive, char negative,
                     double limit, double& out) {
  double raw = 0;
  if (!ParseDecimal(value, raw)) return false;
  if (hemisphere.size() != 1 || (hemisphere[0] != positive && hemisphere[0] != negative)) return false;
  // NMEA packs degrees and minutes together: for 4916.45, degrees = floor(49.1645) = 49 and
  // minutes = 16.45, so v = 49.274166…
  const double degrees = std::floor(raw / 100);
  const double minutes = raw - degrees * 100;
  // Minutes of 60 or more mean the field is malformed, not a carry into the degrees.
  if (minutes >= 60) return false;
  double v = degrees + minutes / 60;
  // The limit is checked before the sign is applied, so 90 or 180 itself is accepted in both
  // hemispheres.
  if (v > limit) return false;
  out = hemisphere[0] == negative ? -v : v;
  return true;
}

// "hhmmss" with an optional fraction.
bool ParseTimeOfDay(std::string_view s, int& ms) {
  if (s.size() < 6 || !IsDigits(s.substr(0, 6))) return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[2] - '0') * 10 + (s[3] - '0');
  const int sec = (s[4] - '0') * 10 + (s[5] - '0');
  // Seconds may be 60, a leap second; hours above 23 and minutes above 59 are refused.
  if (h > 23 || m > 59 || sec > 60) return false;  // 60: a leap second
  int fraction = 0;
  if (s.size() > 6) {
    if (s[6] != '.' || s.size() == 7) return false;
    std::string_view f = s.substr(7);
    if (!IsDigits(f) || f.size() > 9) return false;
    // The fraction is scaled to milliseconds, and digits past the third add nothing: ".25" adds
    // 250 and ".1239" adds 123.
    int scale = 100;
    for (char c : f) {
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  ms = ((h * 60 + m) * 60 + sec) * 1000 + fraction;
  return true;
}

bool ParseDate(std::string_view s, NmeaSentence& out) {
  if (s.size() != 6 || !IsDigits(s)) return false;
  const int d = (s[0] - '0') * 10 + (s[1] - '0');
  const int mo = (s[2] - '0') * 10 + (s[3] - '0');
  const int y = (s[4] - '0') * 10 + (s[5] - '0');
  if (d < 1 || d > 31 || mo < 1 || mo > 12) return false;
  out.day = d;
  out.month = mo;
  // Two-digit years pivot at 80: "24" gives 2024 and "95" gives 1995.
  out.year = y < 80 ? 2000 + y : 1900 + y;
  out.hasDate = true;
  return true;
}

// Empty fields stay in place, so field indexes keep their NMEA positions; "a,,b" gives three
// fields.
std::vector<std::string_view> SplitFields(std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(body.substr(start));
      return fields;
    }
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

bool ParseNmeaSentence(std::string_view line, NmeaSentence& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Ten characters is the shortest line taken, and kMaxNmeaLine bounds the checksum loop.
  if (line.size() > kMaxNmeaLine || line.size() < 10 || line[0] != '$') return false;
  // The checksum: XOR of everything between "$" and "*", two hex digits.
  const size_t star = line.rfind('*');
  // The last "*" must be followed by exactly two characters, so trailing text after the checksum
  // is refused.
  if (star == std::string_view::npos || star + 3 != line.size()) return false;
  const int hi = HexValue(line[star + 1]), lo = HexValue(line[star + 2]);
  if (hi < 0 || lo < 0) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // Control characters, and a "$" or "*" inside the body, fail the sentence before the sum is
    // compared.
    if (c < 0x20 || c > 0x7E || c == '$' || c == '*') return false;
    sum ^= c;
  }
  if (sum != static_cast<unsigned>(hi * 16 + lo)) return false;

  const std::vector<std::string_view> f = SplitFields(line.substr(1, star - 1));
  const std::string_view tag = f[0];
  // The tag is a two-letter talker plus the type, and only the type is compared, so "GPRMC" and
  // "GNRMC" both parse.
  if (tag.size() != 5) return false;
  NmeaSentence s;
  if (tag.substr(2) == "RMC") {
    if (f.size() < 12) return false;
    s.type = NmeaSentence::Type::kRmc;
    if (!f[1].empty() && !ParseTimeOfDay(f[1], s.timeOfDayMs)) return false;
    if (f[2] != "A" && f[2] != "V") return false;
    s.fix = f[2] == "A";
    if (!f[9].empty() && !ParseDate(f[9], s)) return false;
    // A mode indicator "N" (NMEA 2.3) also means no fix.
    if (f.size() >= 13 && f[12] == "N") s.fix = false;
    // If either coordinate field is filled, both must parse. If both are empty, the sentence
    // parses without a position, which the fix check below refuses when it claims a fix.
    if (!f[3].empty() || !f[5].empty()) {
      if (!ParseCoordinate(f[3], f[4], 'N', 'S', 90, s.latitude) ||
          !ParseCoordinate(f[5], f[6], 'E', 'W', 180, s.longitude))
        return false;
      s.hasPosition = true;
    }
  } else if (tag.substr(2) == "GGA") {
    if (f.size() < 15) return false;
    s.type = NmeaSentence::Type::kGga;
    if (!f[1].empty() && !ParseTimeOfDay(f[1], s.timeOfDayMs)) return false;
    if (f[6].size() != 1 || !IsDigits(f[6])) return false;
    // Any GGA quality digit other than 0 counts as a fix.
    s.fix = f[6] != "0";
    if (!f[2].empty() || !f[4].empty()) {
      if (!ParseCoordinate(f[2], f[3], 'N', 'S', 90, s.latitude) ||
          !ParseCoordinate(f[4], f[5], 'E', 'W', 180, s.longitude))
        return false;
      s.hasPosition = true;
    }
  } else {
    return false;
  }
  // A fix needs its position and its time.
  if (s.fix && (!s.hasPosition || s.timeOfDayMs < 0)) return false;
  out = s;
  return true;
}

// Days from 1970-01-01 using 400-year eras with years starting in March. For 1970-01-01: y = 1969,
// era = 4, yoe = 369, doy = 306, doe = 135080, and 4*146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t FileTimeOf(int64_t days, int64_t msOfDay) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  // Seconds are shifted to the 1601 epoch, turned into milliseconds, then into 100 ns units. Day 0
  // at midnight gives 116444736000000000.
  return ((days * 86400 + kSecondsFrom1601To1970) * 1000 + msOfDay) * 10000;
}

int64_t FixClock::FixTime(const NmeaSentence& s) {
  // A sentence without a time gets 0 and leaves the clock's state unchanged.
  if (s.timeOfDayMs < 0) return 0;
  if (s.hasDate) {
    day_ = DaysFromCivil(s.year, s.month, s.day);
  } else if (lastTimeMs_ >= 0 && s.timeOfDayMs + 12 * 3600 * 1000 < lastTimeMs_) {
    ++day_;
  }
  lastTimeMs_ = s.timeOfDayMs;
  return FileTimeOf(day_, s.timeOfDayMs);
}

}  // namespace platform::gps
