// CSSLSocket: the TLS transport of the tunnel client (OpenSSL 3). It owns a
// CNonSSLSocket for the TCP connection and the proxy CONNECT, and runs a TLS
// client over it: TLS 1.2 at least, a cipher list, trusted CA certificates,
// an optional client certificate chain and key, all given as PEM text, and
// three flags for the server checks.
//
// connect: plain connect -> handshake (within Timings::tlsHandshake) ->
// server checks unless SkipVerify: a peer certificate, its common name
// equal to the destination host (ignoring case), the verify result of the
// chain (the validity period is forgiven with IgnoreValidity).
//
// Settings notes:
// - SetCipher governs TLS 1.2 and below only; TLS 1.3 suites stay OpenSSL's
//   defaults. A list without any TLS 1.2 suite is refused and the previous
//   list kept.
// - Against a TLS 1.3 server that refuses the client certificate, the
//   handshake completes and the refusal arrives at the first recv (as a
//   CSSLSocketException).
// - Without a CA text the trust anchors are the file named by
//   setTrustAnchorFile(), or else the system's default store.
//
// Writes go through a socket BIO that sends with MSG_NOSIGNAL. A blocked
// send waits for the direction OpenSSL asks for outside the TLS lock, so the
// reader can proceed meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/client/certificate_info.h"
#include "lib/client/transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct asn1_string_st ASN1_TIME;

namespace Kstn::System::Net {

// Legacy packed codes of the three handshake failures the SDK tells apart.
constexpr int kSslNoCiphersAvailable = 0x140830B5;
constexpr int kSslAlertHandshakeFailure = 0x14094410;
constexpr int kSslAlertUnknownCa = 0x14094418;

// The legacy code above for an OpenSSL 3 error code of one of these three
// failures (recognised by library and reason), 0 for any other.
int legacyHandshakeCode(unsigned long opensslError);

// Reads a certificate time (UTCTime or GeneralizedTime, so years after
// 2049 work); throws CSSLCertException "... : format failed" when it cannot.
CertificateTime readCertificateTime(const ASN1_TIME* time, const char* formatFailedMessage);

// The CA file used as trust anchors when no CA text is set; empty (the
// default) means the system's default store. Process-wide, thread-safe;
// not part of the SDK interface.
void setTrustAnchorFile(const std::string& path);
std::string trustAnchorFile();

class CSSLSocket : public CSocketInterface {
 public:
  CSSLSocket();
  ~CSSLSocket() override;
  CSSLSocket(const CSSLSocket&) = delete;
  CSSLSocket& operator=(const CSSLSocket&) = delete;

  void SetDestination(const std::string& host, std::uint16_t port) override;
  void SetProxy(const std::string& host, std::uint16_t port, const std::string& user,
                const std::string& password) override;
  bool SetCipher(const std::string& cipherList) override;
  bool SetCACertString(const std::string& pem) override;
  bool SetClientCertString(const std::string& pem) override;
  bool SetClientKeyString(const std::string& pem) override;
  void SetSkipVerify(bool skip) override;
  void SetReservedFlag(bool flag) override;
  void SetIgnoreValidity(bool ignore) override;
  void connect() override;
  void close() override;
  int recv(void* buffer, int length) override;
  int send(const void* buffer, int length) override;
  int GetDescriptor() const override;
  // Releases the calling thread's OpenSSL state (OPENSSL_thread_stop); the
  // process-wide configuration stays loaded.
  void CleanupThreadState() override;
  void SetNonBlocking() override;
  void Shutdown() override;

  // Whether decrypted bytes wait in the TLS layer (readable without the
  // socket being readable).
  bool HasPendingData();

 private:
  void handshake();
  void verifyServer();
  void loadDefaultTrustAnchors();
  void releaseConnection();

  CNonSSLSocket plain_;
  std::string expectedName_;
  std::shared_ptr<SSL_CTX> context_;
  SSL* connection_ = nullptr;   // guarded by lock_ once connected
  X509_STORE* caStore_ = nullptr;  // owned by context_
  X509* clientCert_ = nullptr;
  EVP_PKEY* clientKey_ = nullptr;
  bool skipVerify_ = false;
  bool reservedFlag_ = false;
  bool ignoreValidity_ = false;
  bool caTextSet_ = false;
  bool defaultAnchorsLoaded_ = false;
  // Serialises SSL_read, SSL_write and SSL_shutdown on connection_. In
  // non-blocking mode (the session's) never held while waiting for the
  // socket; a blocking socket blocks its holder, so only one thread may use
  // the transport before SetNonBlocking.
  std::mutex lock_;
};

// Frees the BIO method that every TLS transport's socket BIO shares; for
// the library's unload, once no transport is left. The next transport
// makes it again.
void ReleaseTlsBioMethod();

}  // namespace Kstn::System::Net
