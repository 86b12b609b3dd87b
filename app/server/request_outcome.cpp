#include "app/server/request_outcome.h"

namespace dovemark::server {

namespace {
// "404 Not Found": the status line without its version and line end.
std::string StatusText(int status) {
  std::string line = StatusLine(status);
  const size_t blank = line.find(' ');
  if (blank != std::string::npos) line.erase(0, blank + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Statuses without a line of their own read "200 OK"; say the number.
  if (line.compare(0, 3, std::to_string(status)) != 0) line = std::to_string(status);
  return line;
}
}  // namespace

std::string RequestOutcomeLine(const std::string& method, const std::string& path, const HttpResponse& response) {
  // A head refused before its path was read has none.
  const std::string request = path.empty() ? method : method + " " + path;
  if (response.fileBytesSent >= 0 && response.fileBytesSent < response.contentLength)
    // "sent": handed to the system, which may not have delivered them all.
    return "cut short " + request + " after " + std::to_string(response.fileBytesSent) + " of " +
           std::to_string(response.contentLength) + " bytes sent";
  if (response.status >= 400) return "refused " + request + ": " + StatusText(response.status);
  if (response.fileBytesSent >= 0 && !response.routine) return "served " + request;
  return std::string();
}

}  // namespace dovemark::server
