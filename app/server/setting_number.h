// What the program's settings and the node server driver's configuration
// read alike, so that one file means the same to both: whole numbers (an
// optional sign and decimal digits, at most 18, leading zeros read by
// value, within min and max), and a key set on one line only.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dovemark::server {

// False, leaving out alone, for any other text or a value outside min..max.
bool ParseNumber(std::string_view text, long long min, long long max, long long& out);

// "NAME needs a whole number from MIN to MAX": what a refusal tells.
std::string NumberNeed(const std::string& name, long long min, long long max);

// The line each key of a settings file was set on. A key set twice is
// refused, since which of the two a person meant is theirs to say.
class KeyLines {
 public:
  // Empty the first time key is set; else why its second line is refused
  // ("KEY is set twice, on lines A and B: keep one").
  std::string SetOn(const std::string& key, int line);

 private:
  std::map<std::string, int> lines_;
};

}  // namespace dovemark::server
