/*
 * Turns SDK error codes into text. TunnelErrorName looks the code up in a table of the constants'
 * names. TunnelErrorWords uses a switch over the codes a connect can fail with.
 */
#include "app/server/tunnel/tunnel_errors.h"

namespace dovemark::server {

const char* TunnelErrorName(int code) {
  // The table is indexed by code: entry 6 is QX_ERROR_SESSION_ERROR and entry 24 is
  // QX_ERROR_TIMEOUT. It has 43 entries, from 0 to 42, and entry 1 has no name.
  static const char* const kNames[] = {
      "QX_ERROR_SUCCESS",          nullptr,
      "QX_ERROR_NOT_INITIALISED",  "QX_ERROR_INPUT_VALUE",
      "QX_ERROR_SYSTEM",           "QX_ERROR_NOTENOUGH_MEMORY",
      "QX_ERROR_SESSION_ERROR",    "QX_ERROR_RESOURCE_BUSY",
      "QX_ERROR_SAME_USER_CONN",   "QX_ERROR_SRV_INNTERNALERR",
      "QX_ERROR_MAINTENANCE",      "QX_ERROR_SSL_HANDSHAKE",
      "QX_ERROR_SRV_CRT",          "QX_ERROR_CLNT_CRT",
      "QX_ERROR_AUTH",             "QX_ERROR_UNKNOWN_CA",
      "QX_ERROR_NO_CIPHER",        "QX_ERROR_BROKER_URI",
      "QX_ERROR_PROXY_SETTING",    "QX_ERROR_PROXY_AUTH",
      "QX_ERROR_QX_VERSION",       "QX_ERROR_DISCONN",
      "QX_ERROR_NOTENOUGH_PORT",   "QX_ERROR_DUP_PORT",
      "QX_ERROR_TIMEOUT",          "QX_ERROR_INVALIDSOCKET",
      "QX_ERROR_OUTOFRESOURCE",    "QX_ERROR_SELECTNOEVENT",
      "QX_ERROR_NOTSUPPORTED",     "QX_ERROR_WOULDBLOCK",
      "QX_ERROR_SOCKETCLOSED",     "QX_ERROR_UNKNOWN",
      "QX_ERROR_SIZE_OVER",        "QX_ERROR_CONREFUSED",
      "QX_ERROR_ISCONN",           "QX_ERROR_CONN_OVER",
      "QX_ERROR_NO_CONNECT",       "QX_ERROR_NO_DNS_SERVER",
      "QX_ERROR_OUTSIDESUPPORT_FAMILY", "QX_ERROR_OUTSIDESUPPORT_SOCKET",
      "QX_ERROR_NOT_SUPPORT_SOCKET",    "QX_ERROR_NO_NAME",
      "QX_ERROR_NO_DATA",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  // Negative codes, codes past the table's end and the unnamed entry 1 all read QX_ERROR_UNKNOWN,
  // so a caller gets a string to print for any int.
  if (code < 0 || code >= kCount || kNames[code] == nullptr) return "QX_ERROR_UNKNOWN";
  return kNames[code];
}

const char* TunnelErrorWords(int code) {
  // The cases follow the table's positions: 14 is QX_ERROR_AUTH there and 24 is QX_ERROR_TIMEOUT.
  // Any other code gets an empty string, and ExplainTunnelFailure then returns nothing for it.
  switch (code) {
    case 6: return "the node service or its tunnel server cannot be reached, or it ended the session";
    case 7: return "the node service is busy";
    case 8: return "this tunnel account is already connected elsewhere";
    case 9: return "the node service reported an internal error";
    case 10: return "the node service is under maintenance";
    case 11: return "the TLS handshake with the node service failed";
    case 12: return "the node service's certificate was not accepted";
    case 13: return "the client certificate was not accepted";
    case 14: return "wrong tunnel account or password";
    case 15: return "the node service's certificate is signed by an unknown authority";
    case 16: return "no TLS cipher in common with the node service";
    case 17: return "the broker address is not valid";
    case 18: return "the proxy setting is not valid";
    case 19: return "the proxy refused the log-in";
    case 20: return "the node service speaks another protocol version";
    case 24: return "the node service did not answer in time";
    default: return "";
  }
}

}  // namespace dovemark::server
