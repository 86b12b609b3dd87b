// What the file manager may hand to the shell's "open": files that
// strangers put into a served folder are opened as documents only, so
// only regular files (no links, folders or devices) that are neither
// executable (any x bit), nor scripts ("#!"), nor desktop entries
// (".desktop", or a file that starts with "[Desktop Entry]"). An opener
// like xdg-open would run those.
#pragma once

#include <string>

namespace platform::shell {

// False with the reason when the file must not be opened.
bool CheckOpenable(const std::string& hostPath, std::string& why);

}  // namespace platform::shell
