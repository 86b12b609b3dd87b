// Exception class and code -> QuexwayErrorCode for a failed Connect.
#include "lib/sdk/connect_errors.h"

#include "lib/client/exceptions.h"
#include "lib/client/ssl_socket.h"
#include "lib/sdk/include/QuexwayErrorBase.h"

namespace Kstn::QX::Sdk {

using namespace Kstn::QX::Protocol;
using namespace Kstn::System::Net;

// Any 4xx HTTP status from the broker means the URI itself was refused; everything else, 3xx and
// 5xx included, is a generic session error. For example, 404 gives QX_ERROR_BROKER_URI and 502
// gives QX_ERROR_SESSION_ERROR.
int BrokerHttpStatusCode(int status) {
  return status >= 400 && status <= 499 ? QX_ERROR_BROKER_URI : QX_ERROR_SESSION_ERROR;
}

// Codes carried by a broker response error; any code not listed, 0 included, falls to
// QX_ERROR_SESSION_ERROR.
int BrokerErrorCode(int error) {
  switch (error) {
    case 101: case 503: return QX_ERROR_RESOURCE_BUSY;
    case 102: case 300: case 400: return QX_ERROR_QX_VERSION;
    case 403: case 404: case 405: case 406: return QX_ERROR_AUTH;
    case 409: return QX_ERROR_MAINTENANCE;
    case 500: return QX_ERROR_SRV_INNTERNALERR;
    default: return QX_ERROR_SESSION_ERROR;
  }
}

// The tunnel server's status codes have their own table, so one number can map differently than in
// BrokerErrorCode. For example, 404 is busy here but an authentication failure there.
int ServerStatusCode(int status) {
  switch (status) {
    case 100: case 300: case 301: case 400: case 401: case 405: return QX_ERROR_QX_VERSION;
    case 101: case 404: case 406: case 501: return QX_ERROR_RESOURCE_BUSY;
    case 102: return QX_ERROR_MAINTENANCE;
    case 402: return QX_ERROR_AUTH;
    case 403: return QX_ERROR_SAME_USER_CONN;
    case 500: return QX_ERROR_SRV_INNTERNALERR;
    default: return QX_ERROR_SESSION_ERROR;
  }
}

int TlsFailureCode(int packedCode) {
  // The transports put the legacy packed code of the three failures told
  // apart here (recognised by OpenSSL library and reason).
  switch (packedCode) {
    // Never reached with OpenSSL 3: every hello offers the TLS 1.3 suites,
    // and SetCipher refuses a list that leaves no other cipher.
    case kSslNoCiphersAvailable: return QX_ERROR_NO_CIPHER;
    case kSslAlertHandshakeFailure: return QX_ERROR_SSL_HANDSHAKE;
    case kSslAlertUnknownCa: return QX_ERROR_UNKNOWN_CA;
    // Any packed code other than the three named ones, 0 included, reports a server certificate
    // problem.
    default: return QX_ERROR_SRV_CRT;
  }
}

int ProxyStatusCode(int status) {
  // 407 is tested before the 4xx range, which would otherwise turn it into QX_ERROR_PROXY_SETTING.
  if (status == 407) return QX_ERROR_PROXY_AUTH;
  if (status >= 400 && status <= 499) return QX_ERROR_PROXY_SETTING;
  return QX_ERROR_SESSION_ERROR;
}

// Rethrows the stored exception so the catch clauses pick by type. A clause also catches classes
// derived from its own, so the first matching clause decides, and reordering the clauses can
// change the result.
int ConnectErrorCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CBrokerHTTPResponseErrorException& e) {
    return BrokerHttpStatusCode(e.GetCode());
  } catch (const CBrokerResponseErrorException& e) {
    return BrokerErrorCode(e.GetCode());
  } catch (const CBrokerTimeoutException&) {
    return QX_ERROR_SESSION_ERROR;
  } catch (const CQXServerTimeoutException&) {
    return QX_ERROR_SESSION_ERROR;
  } catch (const CQXServerMessageProtocolException& e) {
    return ServerStatusCode(e.GetCode());
  } catch (const CNonSSLSocketException&) {
    return QX_ERROR_SESSION_ERROR;
  } catch (const CSSLSocketException&) {
    return QX_ERROR_SESSION_ERROR;
  } catch (const CSSLSetClntCertKeyException&) {
    return QX_ERROR_CLNT_CRT;
  } catch (const CSSLCertException& e) {
    return TlsFailureCode(e.GetCode());
  } catch (const CSSLVerifyException&) {
    return QX_ERROR_SRV_CRT;
  } catch (const CProxyAuthException&) {
    return QX_ERROR_PROXY_AUTH;
  } catch (const CProxyReturnCodeException& e) {
    return ProxyStatusCode(e.GetCode());
  } catch (const CProxyConnectionException&) {
    return QX_ERROR_SESSION_ERROR;
  } catch (...) {
    return QX_ERROR_SESSION_ERROR;
  }
}

}  // namespace Kstn::QX::Sdk
