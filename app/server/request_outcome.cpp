#include "app/server/request_outcome.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"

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

std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return FormatByteSize(static_cast<int64_t>(bytes));
}
}  // namespace

std::string ServedBy(const HttpRequest& request) {
  const bool publicPort = request.localPort == 80;
  if (request.listener == ListenerKind::kTunnel) return publicPort ? "tunnel 80 public" : "tunnel 8080";
  return publicPort ? "local network public" : "local network";
}

std::string RequestedPath(const HttpRequest& request) {
  // A target that was the prefix alone ("/mynode") is shown as it came.
  if (!request.nodePrefix.empty() && request.path == "/" && request.uri.empty()) return request.nodePrefix;
  return request.nodePrefix + request.path;
}

std::string RequestOutcomeLine(const std::string& method, const HttpRequest& request, const HttpResponse& response,
                               const std::string& headRefusal) {
  const std::string by = ServedBy(request) + ": ";
  if (!headRefusal.empty()) return by + "refused a " + headRefusal;
  // A head refused before its path was read has none.
  const std::string path = RequestedPath(request);
  const std::string line = path.empty() ? method : method + " " + path;
  if (response.fileBytesSent >= 0 && response.fileBytesSent < response.contentLength)
    // "sent": handed to the system, which may not have delivered them all.
    return by + "cut short " + line + " after " + std::to_string(response.fileBytesSent) + " of " +
           std::to_string(response.contentLength) + " bytes sent";
  if (response.status >= 400) return by + "refused " + line + ": " + StatusText(response.status);
  if (response.fileBytesSent >= 0 && !response.routine) return by + "served " + line;
  return std::string();
}

std::string UploadStoredLine(const std::string& hostPath) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(hostPath, error);
  const size_t slash = hostPath.rfind('/');
  const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1);
  return "uploaded " + name + " (" + (error ? std::string("size unknown") : SizeText(bytes)) + ") to " + folder;
}

void LogRequestLine(LogBuffer& log, const HttpRequest& request, int level, const std::string& text,
                    const std::string& shown) {
  const std::string logged = TruncateChars(text, kMaxLogMessageChars);
  const std::string said = ServedBy(request) + ": " + TruncateChars(shown.empty() ? text : shown, kMaxLogMessageChars);
  if (level != kLogAccess) return log.Write(level, logged, said);
  // The console shows no access line (a file's is written before the file
  // goes out): the request's own line is the echo's alone.
  log.Write(level, logged);
  log.Echo(said);
}

}  // namespace dovemark::server
