/*
 * Reads the globalUrl setting by hand. SchemeOf checks the scheme and lowers its case, AuthorityOf
 * cuts out host[:port], and PortColon finds the port's separator. HttpAuthorityOf and
 * NodeUrlProblem both build on these helpers, so the login page's links and the settings' check
 * read an address the same way.
 */
#include "app/server/url_authority.h"

namespace dovemark::server {

namespace {

constexpr std::string_view kSeparator = "://";

// The scheme before "://", in lower case; empty when there is none.
std::string SchemeOf(std::string_view url) {
  const size_t end = url.find(kSeparator);
  if (end == std::string_view::npos || end == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, end)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(letter && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

// The authority as written: from after "://" to the first "/", "?" or "#".
std::string_view AuthorityOf(std::string_view url) {
  // Called only after SchemeOf has found a scheme, so the separator is present.
  const std::string_view rest = url.substr(url.find(kSeparator) + kSeparator.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Where the authority's port follows, npos when it names none: a colon
// inside an IPv6 literal's brackets is no port separator.
size_t PortColon(std::string_view authority) {
  // In "[::1]:8080" no "]" follows the last colon, so that colon is the port's. In "[::1]" a "]"
  // follows it, so there is no port.
  const size_t colon = authority.rfind(':');
  return colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos
             ? colon
             : std::string_view::npos;
}

}  // namespace

UrlAuthority HttpAuthorityOf(std::string_view url) {
  if (SchemeOf(url) != "http") return {};
  const std::string_view authority = AuthorityOf(url);
  if (authority.empty()) return {};
  const size_t colon = PortColon(authority);
  if (colon == std::string_view::npos) return {std::string(authority), "80"};
  const std::string_view name = authority.substr(0, colon), written = authority.substr(colon + 1);
  const int port = PortNumber(written);
  if (port == 0) return {std::string(authority), std::string(written)};
  // The port is rewritten by its value: "h:00080" becomes "h:80", with the port "80".
  return {std::string(name) + ":" + std::to_string(port), std::to_string(port)};
}

int PortNumber(std::string_view text) {
  if (text.empty()) return 0;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // The value is checked after each digit, so a long run of digits returns 0 before the long can
    // overflow.
    value = value * 10 + (c - '0');
    if (value > 65535) return 0;
  }
  // "0" and "000" also give 0, which callers read as no valid port.
  return static_cast<int>(value);
}

std::string NodeUrlProblem(std::string_view url) {
  if (url.empty()) return {};
  const std::string scheme = SchemeOf(url);
  if (scheme == "https")
    return "globalUrl needs an http:// address: the node serves its pages over plain HTTP, and the login page "
           "links to them so";
  if (scheme != "http") return "globalUrl needs an http:// address (http://HOST[:PORT]/...)";
  const std::string_view authority = AuthorityOf(url);
  const size_t colon = PortColon(authority);
  const bool hasPort = colon != std::string_view::npos;
  if ((hasPort ? colon : authority.size()) == 0) return "globalUrl needs an address with a host (http://HOST[:PORT]/...)";
  if (hasPort && PortNumber(authority.substr(colon + 1)) == 0)
    return "globalUrl needs an address whose port is a number from 1 to 65535 (http://HOST:PORT/...)";
  // The login page adds the folders' names to it.
  if (url.find_first_of("?#") != std::string_view::npos)
    return "globalUrl needs an address without ?query or #fragment: the login page adds the folders' names "
           "(MyStorage/, public_html/) to it";
  return {};
}

}  // namespace dovemark::server
