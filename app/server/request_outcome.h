// What became of one request, in a line for the console, once its reply
// is out: a file served, a request refused with the status it got, or a
// file cut short (the client went away, or the file shrank) after the
// bytes sent: handed to the system, not known to have arrived. Every
// line of a request begins with the listener that served it, and names
// the path as the browser addressed it (with the node's prefix when the
// browser gave it):
//
//   tunnel 8080: served GET /mynode/MyStorage/a.txt
//   local network: refused GET /MyStorage/b.txt: 404 Not Found
//   tunnel 80 public: cut short GET /mynode/c.mp4 after 1064960 of 73400320 bytes sent
//
// Replies that are neither a file nor a refusal (listings, redirects,
// upload progress, the page that answers a form) and page assets served
// get no line: the forms have lines of their own, made here too.
#pragma once

#include <string>

#include "app/server/http_records.h"
#include "app/server/log_buffer.h"

namespace dovemark::server {

// Which listener served the request: "local network", "tunnel 8080" or
// "tunnel 80 public" ("local network public" for a local port served
// under the public website's rules).
std::string ServedBy(const HttpRequest& request);

// The request's path as the browser addressed it.
std::string RequestedPath(const HttpRequest& request);

// The line without its stamp, or empty when there is nothing to tell.
// headRefusal: what refused the head before its path was read (a head
// too slow or too large), empty otherwise.
std::string RequestOutcomeLine(const std::string& method, const HttpRequest& request, const HttpResponse& response,
                               const std::string& headRefusal = std::string());

// "uploaded NAME (SIZE) to FOLDER": a file an upload stored at hostPath
// on this machine, its size in bytes below 1 KB (the listings' short form
// would show a few bytes as "0.1K"), the short form above.
std::string UploadStoredLine(const std::string& hostPath);

// A line of a request's form (a file stored, deleted or refused): text
// goes to the log of its level, and the console shows shown (or text)
// after the listener that served the request.
void LogRequestLine(LogBuffer& log, const HttpRequest& request, int level, const std::string& text,
                    const std::string& shown = std::string());

}  // namespace dovemark::server
