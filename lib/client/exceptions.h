// The exception classes of the tunnel client and its transports. Each holds
// a message text (which may be absent) and an integer code (-1 when the
// throw site gives none); its class tells the kind of failure, and the SDK
// turns class and code into its error codes. None of them derives from
// std::exception and none leaves the library.
//
// Three roots with their trees:
//   Kstn::QX::Protocol  CQXProtocolException   control protocol, broker, settings
//   Kstn::Util          CUtilException         URI analysis
//   Kstn::System::Net   CSocketLibException    transports, proxy, TLS
#pragma once

#include <optional>
#include <string>

#include "lib/client/certificate_info.h"

// Declares a root class: message + code, the two constructors (and their
// std::string forms), copying.
#define QX_DECLARE_ROOT_EXCEPTION(Name)                                      \
  class Name {                                                               \
   public:                                                                   \
    /* A null message is an absent one. */                                   \
    explicit Name(const char* message) : Name(message, -1) {}               \
    Name(const char* message, int code) : code_(code) {                     \
      if (message != nullptr) message_ = message;                            \
    }                                                                        \
    explicit Name(const std::string& message) : message_(message), code_(-1) {} \
    Name(const std::string& message, int code) : message_(message), code_(code) {} \
    Name(const Name&) = default;                                             \
    Name& operator=(const Name&) = default;                                  \
    virtual ~Name() = default;                                               \
    /* The message, or "" when absent. */                                    \
    const char* GetMessage() const { return message_ ? message_->c_str() : ""; } \
    bool HasMessage() const { return message_.has_value(); }                 \
    int GetCode() const { return code_; }                                    \
                                                                             \
   private:                                                                  \
    std::optional<std::string> message_;                                     \
    int code_;                                                               \
  }

#define QX_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {             \
   public:                               \
    using Base::Base;                    \
  }

namespace Kstn::QX::Protocol {
QX_DECLARE_ROOT_EXCEPTION(CQXProtocolException);
QX_DECLARE_EXCEPTION(CQXServerException, CQXProtocolException);
QX_DECLARE_EXCEPTION(CQXServerMessageProtocolException, CQXServerException);
QX_DECLARE_EXCEPTION(CQXServerTimeoutException, CQXServerException);
QX_DECLARE_EXCEPTION(CQXConnectingDisconnect, CQXServerException);
QX_DECLARE_EXCEPTION(CInputValueException, CQXProtocolException);
QX_DECLARE_EXCEPTION(CBrokerException, CQXProtocolException);
QX_DECLARE_EXCEPTION(CBrokerResponseErrorException, CBrokerException);
QX_DECLARE_EXCEPTION(CBrokerTimeoutException, CBrokerException);
QX_DECLARE_EXCEPTION(CBrokerHTTPResponseErrorException, CBrokerException);
}  // namespace Kstn::QX::Protocol

namespace Kstn::Util {
QX_DECLARE_ROOT_EXCEPTION(CUtilException);
QX_DECLARE_EXCEPTION(CUriAnalysisFailedException, CUtilException);
}  // namespace Kstn::Util

namespace Kstn::System::Net {
QX_DECLARE_ROOT_EXCEPTION(CSocketLibException);
QX_DECLARE_EXCEPTION(CNonSSLSocketException, CSocketLibException);
QX_DECLARE_EXCEPTION(CTcpClosedException, CNonSSLSocketException);
QX_DECLARE_EXCEPTION(CProxyConnectionException, CSocketLibException);
QX_DECLARE_EXCEPTION(CProxyReturnCodeException, CProxyConnectionException);
QX_DECLARE_EXCEPTION(CProxyAuthException, CProxyConnectionException);
QX_DECLARE_EXCEPTION(CSSLSocketException, CSocketLibException);
QX_DECLARE_EXCEPTION(CSSLCertException, CSocketLibException);
QX_DECLARE_EXCEPTION(CSSLSetClntCertKeyException, CSocketLibException);

// A failed check of the server certificate, with a description of it.
class CSSLVerifyException : public CSocketLibException {
 public:
  using CSocketLibException::CSocketLibException;
  CSSLVerifyException(const char* message, int code, const CertificateInfo& info)
      : CSocketLibException(message, code), info_(info) {}
  const CertificateInfo& GetCertificateInfo() const { return info_; }

 private:
  CertificateInfo info_{};
};
}  // namespace Kstn::System::Net

#undef QX_DECLARE_ROOT_EXCEPTION
#undef QX_DECLARE_EXCEPTION
