// The node's address through the tunnel as settings give it whole
// (globalUrl, in the program's settings and in the node server driver's
// configuration): one reading for both. The login page's links name its
// "host[:port]", and its port goes into the page as a field of its own,
// so a port must be a port.
#pragma once

#include <string>
#include <string_view>

namespace dovemark::server {

struct UrlAuthority {
  // "host[:port]" with the port by its value ("h:00080" reads "h:80");
  // empty: no "http://" address.
  std::string host;
  // The port by its value, "80" when the address names none. A port that
  // is no port stays as written (the settings refuse it; a page escapes it).
  std::string port;
};

// The authority of an "http://host[:port]..." address: the scheme in any
// case, the authority ending at "/", "?" or "#". A colon inside an IPv6
// literal's brackets is no port separator.
UrlAuthority HttpAuthorityOf(std::string_view url);

// The value of a port written as decimal digits (leading zeros allowed),
// from 1 to 65535; 0 for any other text.
int PortNumber(std::string_view text);

// Why url cannot be the node's address through the tunnel, as words that
// follow the key's name ("globalUrl needs ..."); empty when it can. An
// empty url can: the node service's own address is used then.
std::string NodeUrlProblem(std::string_view url);

}  // namespace dovemark::server
