/*
 * Decides whether a configured password value is unusable. A quoted value or the example
 * placeholder yields a sentence that begins with the key; any other value yields an empty string.
 */
#include "app/server/placeholder_password.h"

#include <cctype>

namespace dovemark::server {

namespace {

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string PlaceholderPasswordProblem(const std::string& key, const std::string& value) {
  // The value needs at least two characters with the same quote at both ends, so a lone quote or
  // mixed quotes are not refused here.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return key + " is in quotes: a value is taken as it stands, so the quotes would be part of the password; " +
           "write it without them";
  // Letters are compared after tolower, byte by byte, so "CHANGE-ME" matches but the placeholder
  // with added spaces does not.
  if (!SameLetters(value, kPlaceholderPassword)) return std::string();
  return key + " is the settings example's placeholder, which anyone who reads the example knows: set a password " +
         "of your own";
}

}  // namespace dovemark::server
