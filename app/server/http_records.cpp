/*
 * Holds the parsed request and the reply, and turns a reply into bytes on the wire. Lookups answer
 * 0 when found and 1 when absent, copying the value out. A reply is finished in a fixed order:
 * body and content length set (SetRefusal writes a body but no length), then AddStandardHeaders,
 * then SendResponse, which serialises and sends it in one write.
 */
#include "app/server/http_records.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/server/output_stream.h"
#include "app/server/text_helpers.h"

namespace dovemark::server {

// Case-blind compare for the headers map: "content-type" and "Content-Type" are one key, so a
// later SetHeader under either spelling replaces the earlier value.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

int HttpRequest::Query(const std::string& name, std::string& value) const {
  auto it = query.find(name);
  if (it == query.end()) return 1;
  value = it->second;
  return 0;
}

// Absent gives 0, and atoi also gives 0 for text that is not a number, so 0 cannot tell "absent"
// from "0" or "abc".
int HttpRequest::QueryInt(const std::string& name) const {
  std::string v;
  if (Query(name, v) != 0) return 0;
  return std::atoi(v.c_str());
}

int HttpRequest::Header(const std::string& name, std::string& value) const {
  auto it = headers.find(name);
  if (it == headers.end()) return 1;
  value = it->second;
  return 0;
}

void HttpRequest::SetQuery(const std::string& name, const std::string& value) { query[name] = value; }

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
  if (name == "Cookie") return;
  headers[name] = value;
}

// actionName is kept even when the split fails. Only the first two dots split: "a.b.c.d" gives
// "a", "b", "c.d"; "a.b" returns 1 and leaves actionParts as they were.
int HttpRequest::SetAction(const std::string& name) {
  actionName = name;
  size_t first = name.find('.');
  if (first == std::string::npos) return 1;
  size_t second = name.find('.', first + 1);
  if (second == std::string::npos) return 1;
  actionParts[0] = name.substr(0, first);
  actionParts[1] = name.substr(first + 1, second - first - 1);
  actionParts[2] = name.substr(second + 1);
  return 0;
}

// Content-Length comes from contentLength as it stands, so SetLengthFromBody or SetContentLength
// must run first. With charset "UTF-8", "text/plain" becomes "text/plain; charset=UTF-8".
void HttpResponse::AddStandardHeaders() {
  headers["Date"] = FormatHttpDate(0);
  headers["Content-Length"] = std::to_string(contentLength);
  headers["Server"] = "VanqServer/0.1";
  headers["Content-Type"] = charset.empty() ? contentType : contentType + "; charset=" + charset;
}

void HttpResponse::AddNoCacheHeaders() {
  headers["Pragma"] = "no-cache";
  headers["Cache-Control"] = "private, max-age=0, no-cache";
}

// The text lives in the member text, so the returned reference holds until the next call; headers
// come out in the map's order of names.
const std::string& HttpResponse::Serialize() {
  headers["Connection"] = "close";
  text = StatusLine(status);
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// The status text is cut out of the status line: 400 gives "HTTP/1.0 400 Bad Request\r\n", the
// erase up to the first space leaves "400 Bad Request\r\n", the erase from CR leaves "400 Bad
// Request", and the body reads "400 Bad Request: <reason>.\n".
void SetRefusal(HttpResponse& response, int status, const std::string& reason) {
  response.status = status;
  response.refusal = reason;
  response.contentType = "text/plain";
  response.charset = "UTF-8";
  std::string line = StatusLine(status);
  line.erase(0, line.find(' ') + 1);
  line.erase(line.find('\r'));
  response.body = line + ": " + reason + ".\n";
}

bool SendResponse(HttpResponse& response) {
  const std::string& text = response.Serialize();
  if (!response.output) return false;
  return response.output->Send(text.data(), static_cast<int>(text.size())) >= 0;
}

std::string StatusLine(int status) {
  switch (status) {
    case 200: return "HTTP/1.0 200 OK\r\n";
    case 201: return "HTTP/1.0 201 Created\r\n";
    case 204: return "HTTP/1.0 204 No Content\r\n";
    case 206: return "HTTP/1.1 206 Partial content\r\n";
    case 207: return "HTTP/1.0 207 Multi-Status\r\n";
    case 301: return "HTTP/1.0 301 Moved Permanently\r\n";
    case 400: return "HTTP/1.0 400 Bad Request\r\n";
    case 401: return "HTTP/1.0 401 Authorization Required\r\n";
    case 403: return "HTTP/1.0 403 Forbidden\r\n";
    case 404: return "HTTP/1.0 404 Not Found\r\n";
    case 405: return "HTTP/1.0 405 Method Not Allowed\r\n";
    case 406: return "HTTP/1.0 406 Not Acceptable\r\n";
    case 408: return "HTTP/1.0 408 Request Timeout\r\n";
    case 411: return "HTTP/1.0 411 Length Required\r\n";
    case 412: return "HTTP/1.1 412 Precondition Failed\r\n";
    case 413: return "HTTP/1.0 413 Content Too Large\r\n";
    case 414: return "HTTP/1.0 414 URI Too Long\r\n";
    case 416: return "HTTP/1.1 416 Requested range not satisfiable\r\n";
    case 431: return "HTTP/1.0 431 Request Header Fields Too Large\r\n";
    case 500: return "HTTP/1.0 500 Internal Server Error\r\n";
    case 501: return "HTTP/1.0 501 Not Implemented\r\n";
    case 505: return "HTTP/1.0 505 HTTP Version Not Supported\r\n";
    case 507: return "HTTP/1.0 507 Insufficient Storage\r\n";
    default: return "HTTP/1.0 200 OK\r\n";
  }
}

// 0 is replaced by the present time, so the epoch itself cannot be written. tm_wday (0 to 6) and
// tm_mon (0 to 11) index the name tables.
std::string FormatHttpDate(int64_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (seconds == 0) seconds = CurrentTime();
  time_t t = static_cast<time_t>(seconds);
  struct tm u {};
  ::gmtime_r(&t, &u);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.tm_wday], u.tm_mday,
                kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return buffer;
}

}  // namespace dovemark::server
