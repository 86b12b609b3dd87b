#include "app/server/url_authority.h"

namespace dovemark::server {

UrlAuthority HttpAuthorityOf(std::string_view url) {
  static constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return {};
  const std::string_view rest = url.substr(kScheme.size());
  const std::string host(rest.substr(0, rest.find('/')));
  if (host.empty()) return {};
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
  return {host, hasPort ? host.substr(colon + 1) : std::string("80")};
}

bool IsPortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool HttpUrlPortIsValid(std::string_view url) {
  const UrlAuthority authority = HttpAuthorityOf(url);
  return authority.host.empty() || IsPortNumber(authority.port);
}

}  // namespace dovemark::server
