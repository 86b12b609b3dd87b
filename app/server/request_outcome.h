// What became of one request, in a line for the console, once its reply
// is out: a file served, a request refused with the status it got, or a
// file cut short (the client went away, or the file shrank) after the
// bytes sent: handed to the system, not known to have arrived.
//
//   served GET /MyStorage/a.txt
//   refused GET /MyStorage/b.txt: 404 Not Found
//   cut short GET /MyStorage/c.mp4 after 1064960 of 73400320 bytes sent
//
// Replies that are neither a file nor a refusal (listings, redirects,
// upload progress, the page that answers a form) and page assets served
// get no line: the forms have lines of their own.
#pragma once

#include <string>

#include "app/server/http_records.h"

namespace dovemark::server {

// The line without its stamp, or empty when there is nothing to tell.
std::string RequestOutcomeLine(const std::string& method, const std::string& path, const HttpResponse& response);

}  // namespace dovemark::server
