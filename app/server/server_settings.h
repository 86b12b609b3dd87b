// Settings the node server reads: endpoints shown on its pages, where the
// local listener binds, and the read time-outs (short in tests).
#pragma once

#include <string>

#include "app/server/server_limits.h"

namespace dovemark::server {

struct ServerSettings {
  // The node service's domain; the page script compares its own address
  // with it to tell the tunnel from the local network.
  std::string nodeDomain = "quexway.example.net";
  // The product site, linked from the listing's footer.
  std::string productSiteUrl = "http://www.dovemark.example.com/";
  // Where the listing page loads its style sheet and script. Empty: the
  // local copies in the ".auth" folder, so the page works offline.
  std::string assetBaseUrl;
  // Local listener.
  std::string bindAddress = "0.0.0.0";
  int port = 8080;
  // A second local port served under the public website's rules (as the
  // tunnel's port 80 is); 0 for none, -1 for any free port.
  int port80 = 0;
  // Every read of a request, its body included.
  int readTimeoutMs = kDefaultReadTimeoutMs;
  // The whole head, however its bytes come: the reads' own time-out starts
  // again with every read, so a head trickled a byte at a time would hold
  // one of the few connection slots for ever. Past it: 408.
  int headTimeoutMs = kDefaultHeadTimeoutMs;
  // The longest a connection reads and drops what its client still sends
  // after a refusal (kLingerMs; tests lengthen it).
  int lingerMs = kLingerMs;
  // One accept wait (a stop ends it at once).
  int acceptWaitMs = kAcceptWaitMs;
  // How long a connection thread waits for the next connection before it
  // ends.
  int connectionThreadIdleMs = kConnectionThreadIdleMs;
};

}  // namespace dovemark::server
