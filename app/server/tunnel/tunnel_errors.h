// Names of the SDK's error codes, for log and debug lines.
#pragma once

namespace dovemark::server {

// "QX_ERROR_SESSION_ERROR" for 6; "QX_ERROR_UNKNOWN" for a code the SDK
// does not define.
const char* TunnelErrorName(int code);

}  // namespace dovemark::server
