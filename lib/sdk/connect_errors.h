// Maps the tunnel client's exceptions (a failed Connect) to the SDK's
// error codes.
#pragma once

#include <exception>

namespace Kstn::QX::Sdk {

// The code for the exception in flight; call only inside a catch block.
// The first rule that names the exception's class or one of its bases
// decides; anything unnamed is QX_ERROR_SESSION_ERROR.
int ConnectErrorCode(std::exception_ptr error);

// The separate tables, by the code the exception carries.
int BrokerHttpStatusCode(int status);
int BrokerErrorCode(int error);
int ServerStatusCode(int status);
int TlsFailureCode(int packedCode);
int ProxyStatusCode(int status);

}  // namespace Kstn::QX::Sdk
