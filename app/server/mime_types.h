// The content type of a file from its extension.
#pragma once

#include <string>

namespace dovemark::server {

// The extension's characters, lower-cased and added up as a 16-bit sum,
// select the type; where two extensions share a sum the first letter
// after the dot decides. Unknown: "application/octet-stream".
std::string MimeTypeForPath(const std::string& path);

}  // namespace dovemark::server
