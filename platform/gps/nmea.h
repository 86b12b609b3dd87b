// NMEA 0183 sentences as GPS receivers print them: the two that carry a
// position, RMC (time, status, position, date) and GGA (time, position,
// fix quality). Lines come from outside (a file, a serial line), so every
// field is checked: a line without its "*hh" checksum or with a wrong one,
// a truncated line, a field that is not a number, a latitude beyond 90 or
// a longitude beyond 180 degrees gives no sentence at all. A sentence
// that says it has no fix (RMC status "V", GGA quality 0) is a sentence,
// marked so.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::gps {

// The longest line taken (NMEA allows 82 characters; some receivers
// print a little more).
inline constexpr std::size_t kMaxNmeaLine = 160;

struct NmeaSentence {
  enum class Type { kRmc, kGga };
  Type type = Type::kRmc;
  bool fix = false;       // RMC status "A", GGA quality above 0
  bool hasPosition = false;
  double latitude = 0;    // degrees, north positive
  double longitude = 0;   // degrees, east positive
  int timeOfDayMs = -1;   // UTC, -1 when absent
  bool hasDate = false;   // RMC only
  int year = 0, month = 0, day = 0;
};

// One line (without or with its CR LF). False when it is no RMC or GGA
// sentence that can be trusted.
bool ParseNmeaSentence(std::string_view line, NmeaSentence& out);

// Dates the sentences of one stream: RMC gives the date; GGA carries the
// time of day only and takes the last date seen, moved on by a day when
// the time of day goes back by more than twelve hours (midnight passed).
// Without any date yet the stream's days count from 1970-01-01, so the
// times still compare with each other.
class FixClock {
 public:
  // The fix time as a file time (100 ns units since 1601-01-01, UTC); 0
  // when the sentence has no time.
  int64_t FixTime(const NmeaSentence& sentence);

 private:
  int64_t day_ = 0;        // days since 1970-01-01
  int lastTimeMs_ = -1;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day);
// A UTC time (days since 1970 and milliseconds of the day) as a file time.
int64_t FileTimeOf(int64_t days, int64_t msOfDay);

}  // namespace platform::gps
