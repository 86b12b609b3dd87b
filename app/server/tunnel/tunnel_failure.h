// What a failed tunnel connect means to the person who runs the node, in
// words: what went wrong, with the broker's address and, where the broker
// could not be reached, why, found by reaching for it once more (the name
// not found, the connection refused, TLS, a time-out). The SDK tells only
// a code, so the cause is asked of the network here.
//
//   ERROR: QX_ERROR_SESSION_ERROR(6)    (the system log's line, as it is)
//   ERROR: QX_ERROR_SESSION_ERROR(6): the broker http://10.0.0.1:81/broker
//     cannot be reached: connection refused (nothing listens on ...)
//                                       (the console's)
#pragma once

#include <string>

#include "platform/http/http_client.h"

namespace dovemark::server {

struct TunnelTarget {
  std::string brokerUrl;
  std::string account;  // the tunnel account's name
  std::string caText;   // PEM trusted for the broker (empty: the system's store)
};

// How long the broker is given to answer the second reach.
inline constexpr long kBrokerReachLimitMs = 5000;

// The words for code (a failed Connect's), "" for a code that has none.
// Blocks while the broker is reached (at most kBrokerReachLimitMs; cancel
// ends it at once).
std::string ExplainTunnelFailure(int code, const TunnelTarget& target,
                                 platform::http::CancelToken* cancel = nullptr);

}  // namespace dovemark::server
