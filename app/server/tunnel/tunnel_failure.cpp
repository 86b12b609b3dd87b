/*
 * Builds the words for a failed tunnel connect. Codes whose cause may lie on the route to the
 * broker lead to a second reach of the broker URL through the HTTP client. The result of that
 * reach decides between the reason it found and a reason past the broker. Other codes get fixed
 * words with the broker's address, and for a refused log-in the account is named too.
 */
#include "app/server/tunnel/tunnel_failure.h"

#include "app/server/tunnel/tunnel_errors.h"
#include "lib/sdk/include/QuexwayErrorBase.h"

namespace dovemark::server {

using namespace Kstn::QX;

namespace {

// Codes whose cause may lie on the way to the broker: it is reached again.
bool OnTheWay(int code) {
  switch (code) {
    case QX_ERROR_SESSION_ERROR:
    case QX_ERROR_SSL_HANDSHAKE:
    case QX_ERROR_SRV_CRT:
    case QX_ERROR_UNKNOWN_CA:
    case QX_ERROR_NO_CIPHER:
    case QX_ERROR_TIMEOUT: return true;
    default: return false;
  }
}

// The same failure past a broker that answers: the tunnel server it named.
std::string PastTheBroker(int code) {
  switch (code) {
    case QX_ERROR_SESSION_ERROR:
      return "the tunnel server it names cannot be reached, its reply is not understood, or the node service ended "
             "the session";
    case QX_ERROR_SSL_HANDSHAKE: return "the TLS handshake with the tunnel server it names failed";
    case QX_ERROR_SRV_CRT: return "the certificate of the tunnel server it names was not accepted";
    case QX_ERROR_UNKNOWN_CA:
      return "the certificate of the tunnel server it names is signed by an authority not trusted here (caFile)";
    case QX_ERROR_NO_CIPHER: return "the tunnel server it names has no TLS cipher in common with this program";
    // Of the codes OnTheWay accepts, only QX_ERROR_TIMEOUT is left for this default.
    default: return "the node service did not answer in time";
  }
}

}  // namespace

std::string ExplainTunnelFailure(int code, const TunnelTarget& target, platform::http::CancelToken* cancel) {
  const std::string broker = "the broker " + target.brokerUrl;
  if (OnTheWay(code)) {
    const platform::http::Reach reach = platform::http::ReachServer(target.brokerUrl, target.caText,
                                                                    kBrokerReachLimitMs, cancel);
    if (!reach.reached)
      return reach.why == "cancelled" ? std::string(TunnelErrorWords(code)) : broker + " cannot be reached: " + reach.why;
    return broker + " answers, but " + PastTheBroker(code);
  }
  switch (code) {
    case QX_ERROR_AUTH:
      return "wrong tunnel account or password: the node service (" + broker + ") refused the tunnel account \"" +
             target.account + "\" with its password";
    case QX_ERROR_BROKER_URI:
      return broker + " is no broker that answers: the address is not an http:// or https:// one, or the broker " +
             "refused the request with an HTTP 4xx status (is its path right?)";
    default: break;
  }
  const std::string words = TunnelErrorWords(code);
  // A code with no words stays empty rather than becoming just the broker's address in brackets.
  return words.empty() ? words : words + " (" + broker + ")";
}

}  // namespace dovemark::server
