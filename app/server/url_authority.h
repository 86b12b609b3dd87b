// The "host[:port]" part of the node's "http://" addresses that settings
// give whole (globalUrl): the login page's links name it, and its port
// goes into the page as a field of its own, so a port must be a port.
#pragma once

#include <string>
#include <string_view>

namespace dovemark::server {

struct UrlAuthority {
  std::string host;  // "host[:port]" as written; empty: no "http://" address
  std::string port;  // the port as written, "80" when the address names none
};

// The authority of an "http://host[:port]/..." address. A colon inside an
// IPv6 literal's brackets is no port separator.
UrlAuthority HttpAuthorityOf(std::string_view url);

// Decimal digits (at most five) of a value from 1 to 65535.
bool IsPortNumber(std::string_view text);

// False for an "http://" address whose port is no port number (letters,
// markup, 0, past 65535, nothing after its colon); any other text passes
// (one that is no "http://" address is not taken as the node's).
bool HttpUrlPortIsValid(std::string_view url);

}  // namespace dovemark::server
