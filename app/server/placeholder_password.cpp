#include "app/server/placeholder_password.h"

namespace dovemark::server {

std::string PlaceholderPasswordProblem(const std::string& key, const std::string& value) {
  if (value != kPlaceholderPassword) return std::string();
  return key + " is the settings example's placeholder, which anyone who reads the example knows: set a password " +
         "of your own";
}

}  // namespace dovemark::server
