#include "app/server/tunnel/tunnel_errors.h"

namespace dovemark::server {

const char* TunnelErrorName(int code) {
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
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  if (code < 0 || code >= kCount || kNames[code] == nullptr) return "QX_ERROR_UNKNOWN";
  return kNames[code];
}

}  // namespace dovemark::server
