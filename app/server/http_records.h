// One parsed request and the reply built for it, and the reply writer:
// status lines, standard and no-cache headers, serialisation, HTTP dates.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dovemark::server {

class OutputStream;

// Header names compare without regard to case (RFC 9110).
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Which listener accepted a connection: the console names it.
enum class ListenerKind { kLocal, kTunnel };

class HttpRequest {
 public:
  std::string path;       // decoded request path, node-host prefix removed
  // "/" + the node host, as the target began with it ("" when it did not):
  // the path as the browser addressed it is nodePrefix + path.
  std::string nodePrefix;
  std::string uri;        // the whole decoded target
  std::string queryText;  // raw text after the first "?"
  std::map<std::string, std::string> query;
  std::map<std::string, std::string, NoCaseLess> headers;  // never "Cookie"
  std::string actionName;
  std::array<std::string, 3> actionParts;
  std::string credentialText;  // from ";sessid=" or the SESSID cookie
  int localPort = 0;
  ListenerKind listener = ListenerKind::kLocal;
  // What a form of the request refused, in words: the listing page that
  // answers the form says it.
  std::vector<std::string> formNotices;

  int Query(const std::string& name, std::string& value) const;  // 0 found, 1 absent
  int QueryInt(const std::string& name) const;
  int Header(const std::string& name, std::string& value) const;  // 0 found, 1 absent
  void SetQuery(const std::string& name, const std::string& value);
  void SetHeader(const std::string& name, const std::string& value);
  int SetAction(const std::string& name);  // 0, or 1 with fewer than two dots
};

class HttpResponse {
 public:
  int status = 200;
  int64_t contentLength = 0;
  std::string contentType = "text/html";
  std::string charset;
  std::map<std::string, std::string> headers;
  OutputStream* output = nullptr;
  int sent = 0;
  int contentTypeSet = 0;
  int charsetSet = 0;
  std::string body;
  std::string text;
  // A file's body as the action streams it: the bytes handed to the
  // socket, out of contentLength; -1 when the reply is no file.
  int64_t fileBytesSent = -1;
  // A page asset or an upload's progress: nothing worth telling when it
  // goes well.
  bool routine = false;
  // Why the request was refused, in words, when a refusal says
  // (SetRefusal): the access log and the console say it too.
  std::string refusal;

  void SetContentLength(int64_t n) { contentLength = n; }
  void SetLengthFromBody() { contentLength = static_cast<int64_t>(body.size()); }
  void SetHeader(const std::string& name, const std::string& value) { headers[name] = value; }
  void AddStandardHeaders();
  void AddNoCacheHeaders();
  // Status line, headers (always with "Connection: close"), blank line, body.
  const std::string& Serialize();
};

// A refusal that says why: the status, the reason, and a plain-text body
// of the status text and the reason ("Bad Request: a NUL in a field
// value."). The connection writes the reason to the access log and the
// console when the reply is out.
void SetRefusal(HttpResponse& response, int status, const std::string& reason);

// Sends the serialised response (headers and body) in one write to its
// output; false when it has none or the write failed.
bool SendResponse(HttpResponse& response);

// Every status the server sends has its own line; others read "200 OK".
std::string StatusLine(int status);

// RFC 1123 date in UTC; 0 means now. It also dates the photo feed: this
// platform's file times are seconds already, so no file-time variant is needed.
std::string FormatHttpDate(int64_t seconds);

}  // namespace dovemark::server
