// The harness's TCP side: listeners that accept and echo, outgoing
// connections, and TCP's counters for the "stats" line. Every connection
// is served by a thread of its own over non-blocking stack descriptors,
// so that "abort" can end them all from the outside.
//
// Commands (one a line; the answer is one line, printed through `say`):
//   listen PORT          "listening PORT" (0 picks a free port) | "listen error E"
//   listen6 PORT [dual]  the same on [::]: IPv6-only, or with dual also for
//                        IPv4 peers (seen as ::ffff:A.B.C.D)
//   connect ADDRESS PORT "connected ID" | "connect error E" (printed when done);
//                        ADDRESS IPv4 or IPv6
//   send ID TEXT         "sent N" | "send error E"
//   abort                every connection and listener closed with a reset;
//                        "aborted" once they are gone
// A connection echoes what it receives; on the peer's FIN it closes its
// sending side. Accepted connections print "accepted ID A.B.C.D:PORT" or
// "accepted ID [IPV6]:PORT".
#pragma once

#include <functional>
#include <string>

namespace stackharness {

// Handles a TCP command; false when the line is not one.
bool tcpCommand(const std::string& line, const std::function<void(const std::string&)>& say);

// " key=value" items of TCP's counters and tables.
std::string tcpStatistics();

}  // namespace stackharness
