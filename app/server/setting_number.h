// The one reader of whole numbers in settings files, shared by the
// program's settings and the node server driver's configuration, so that
// a number means the same to both: an optional sign and decimal digits (at
// most 18; leading zeros are read by value), within min and max.
#pragma once

#include <string>
#include <string_view>

namespace dovemark::server {

// False, leaving out alone, for any other text or a value outside min..max.
bool ParseNumber(std::string_view text, long long min, long long max, long long& out);

// "NAME needs a whole number from MIN to MAX": what a refusal tells.
std::string NumberNeed(const std::string& name, long long min, long long max);

}  // namespace dovemark::server
