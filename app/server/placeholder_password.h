// The password the settings examples carry. A program started on an
// example copied as it is would serve the private folders, to every
// interface the example binds, under a password anyone can read there;
// both programs (dovemark, the node server's driver) refuse it.
#pragma once

#include <string>

namespace dovemark::server {

inline constexpr const char* kPlaceholderPassword = "change-me";

// Why the value of key cannot be a password: "" for one of the owner's
// own; the words start with the key's name. The placeholder is refused
// in any letter case, and a value in quotes ("pw", 'pw') with the reason:
// values are taken as they stand, and a password that silently kept its
// quotes would not be the one its owner typed anywhere else.
std::string PlaceholderPasswordProblem(const std::string& key, const std::string& value);

}  // namespace dovemark::server
