// Names of the SDK's error codes, for log and debug lines.
#pragma once

namespace dovemark::server {

// "QX_ERROR_SESSION_ERROR" for 6; "QX_ERROR_UNKNOWN" for a code the SDK
// does not define.
const char* TunnelErrorName(int code);

// What a failed connect's code means to the person running the node, for
// the codes a connect gives; empty for the others.
const char* TunnelErrorWords(int code);

}  // namespace dovemark::server
