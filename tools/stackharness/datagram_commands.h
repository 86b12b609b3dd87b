// The harness's UDP and raw sockets: open, options, connect, send, receive
// with the source and the control data, and an echo that answers every
// datagram to its source; and UDP's counters for the "stats" line.
//
// Commands (one a line; each answer is one line beginning "dgram"):
//   udp open 4|6 PORT [dual] [reuse]
//                                   "dgram open ID PORT": a UDP socket bound to
//                                   the unspecified address (PORT 0: any); an
//                                   IPv6 one is IPv6-only unless dual; reuse
//                                   shares the port (reuse-port)
//   raw open 4|6 PROTOCOL           "dgram open ID 0"
//   dgram set ID LEVEL NAME VALUE   "dgram set ID": an integer socket option
//   dgram connect ID ADDRESS PORT   "dgram connected ID"
//   dgram send ID ADDRESS PORT SIZE "dgram sent N": SIZE bytes of the pattern
//                                   byte k = 7k + 3; ADDRESS "-" sends without
//                                   a destination
//   dgram sendhex ID ADDRESS HEX    "dgram sent N": the bytes given (raw)
//   dgram recv ID MS                "dgram received N from ADDRESS PORT [cmsg
//                                   LEVEL TYPE HEX]... [truncated]": waits up
//                                   to MS milliseconds; "dgram error 35" when
//                                   nothing came
//   dgram echo ID                   "dgram echoing ID": a thread sends every
//                                   datagram back to its source
//   dgram lladdr ID XX:XX:XX:XX:XX:XX
//                                   "dgram lladdr ID": the socket's interface
//                                   request that gives tun0 a new hardware
//                                   address (hub mode: announced by ARP)
//   dgram close ID                  "dgram closed ID"
// Failures answer "dgram error E" with the stack's error number.
#pragma once

#include <functional>
#include <string>

namespace stackharness {

// Handles a datagram command; false when the line is not one.
bool datagramCommand(const std::string& line, const std::function<void(const std::string&)>& say);

// " key=value" items of UDP's and the raw sockets' counters.
std::string datagramStatistics();

// Ends the echo threads and closes every socket (before the stack stops).
void datagramShutdown();

}  // namespace stackharness
