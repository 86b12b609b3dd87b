/*
 * Reads a signed decimal whole number within a range, words the refusal when one is out of reach,
 * and records the line each settings key was first set on so that a second setting is refused
 * naming both lines.
 */
#include "app/server/setting_number.h"

namespace dovemark::server {

bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // 18 digits cannot overflow a long long.
  if (text.empty() || text.size() > 18) return false;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // At most 18 digits keep n below 10^18, so negating it cannot overflow.
  if (negative) n = -n;
  if (n < min || n > max) return false;
  out = n;
  return true;
}

std::string NumberNeed(const std::string& name, long long min, long long max) {
  return name + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string KeyLines::SetOn(const std::string& key, int line) {
  const auto [first, isNew] = lines_.emplace(key, line);
  if (isNew) return {};
  return key + " is set twice, on lines " + std::to_string(first->second) + " and " + std::to_string(line) +
         ": keep one";
}

}  // namespace dovemark::server
