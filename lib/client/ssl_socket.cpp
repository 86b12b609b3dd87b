// The TLS transport over OpenSSL 3 (see ssl_socket.h for the order of
// calls). The server checks run after the handshake, the way the tunnel
// protocol defines them; the handshake itself does not verify.
#include "lib/client/ssl_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/client/timings.h"
#include "lib/client/util.h"
#include "platform/net/tcp_socket.h"

namespace Kstn::System::Net {

namespace net = platform::net;

namespace {

// ---- a socket BIO whose writes never raise SIGPIPE ----

int bioDescriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = net::sendNoSignal(bioDescriptor(bio), data, static_cast<std::size_t>(length));
  if (n < 0 && net::wouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = net::receive(bioDescriptor(bio), buffer, static_cast<std::size_t>(length));
  if (n < 0 && net::wouldBlock(errno)) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long bioControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = bioDescriptor(bio);
      return bioDescriptor(bio);
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }  // the descriptor belongs to CNonSSLSocket

// Made on first use and kept until the library's unload frees it: OpenSSL
// outlives the library, and a method left behind would be lost there.
std::mutex bioMethodLock;           // trivially destructible
BIO_METHOD* bioMethod = nullptr;    // guarded by bioMethodLock

const BIO_METHOD* noSignalSocketMethod() {
  std::lock_guard<std::mutex> guard(bioMethodLock);
  if (bioMethod == nullptr) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr) return nullptr;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    bioMethod = m;
  }
  return bioMethod;
}

// ---- small owners and helpers ----

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Pass-phrase callback: never prompts on a terminal; an encrypted key fails.
int noPassphrase(char*, int, int, void*) { return 0; }

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether the PEM reading ended at the end of the text, not at damage.
bool endedCleanly() {
  const unsigned long last = ERR_peek_last_error();
  return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

std::mutex& anchorFileLock() {
  static std::mutex lock;
  return lock;
}
std::string& anchorFile() {  // guarded by anchorFileLock()
  static std::string path;
  return path;
}

std::string entryText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::string();
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

CertificateName describeName(const X509_NAME* name) {
  CertificateName out;
  if (name == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const std::string value = entryText(X509_NAME_ENTRY_get_data(entry));
    switch (OBJ_obj2nid(object)) {
      case NID_commonName: out.commonName = value; break;
      case NID_countryName: out.country = value; break;
      case NID_localityName: out.locality = value; break;
      case NID_stateOrProvinceName: out.stateOrProvince = value; break;
      case NID_organizationName: out.organization = value; break;
      case NID_organizationalUnitName: out.organizationalUnit = value; break;
      case NID_pkcs9_emailAddress: out.emailAddress = value; break;
      default: {
        const int nid = OBJ_obj2nid(object);
        const char* shortName = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        char oid[128] = {0};
        if (shortName == nullptr) OBJ_obj2txt(oid, sizeof oid, object, 1);
        out.others += std::string(shortName != nullptr ? shortName : oid) + "=" + value + ";";
      }
    }
  }
  return out;
}

CertificateInfo describeCertificate(X509* peer, const SSL_CIPHER* cipher) {
  CertificateInfo info;
  info.subject = describeName(X509_get_subject_name(peer));
  info.issuer = describeName(X509_get_issuer_name(peer));
  const ASN1_TIME* notBefore = X509_get0_notBefore(peer);
  if (notBefore == nullptr)
    throw CSSLCertException("OpenSSL::X509_get_notBefore : X509_get_notBefore failed",
                            static_cast<int>(ERR_get_error()));
  info.notBefore = readCertificateTime(notBefore, "OpenSSL::X509_get_notBefore : format failed");
  const ASN1_TIME* notAfter = X509_get0_notAfter(peer);
  if (notAfter == nullptr)
    throw CSSLCertException("OpenSSL::X509_get_notAfter : X509_get_notAfter failed",
                            static_cast<int>(ERR_get_error()));
  info.notAfter = readCertificateTime(notAfter, "OpenSSL::X509_get_notAfter : format failed");
  const EVP_MD* digest = nullptr;
  if (cipher != nullptr) {
    const int nid = SSL_CIPHER_get_digest_nid(cipher);
    if (nid == NID_md5) digest = EVP_md5();
    else if (nid == NID_sha1) digest = EVP_sha1();
  }
  if (digest != nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(peer, digest, md, &size) == 1)
      std::memcpy(info.fingerprint.data(), md, std::min<std::size_t>(size, info.fingerprint.size()));
  }
  return info;
}

// Whether the verify result concerns only the validity period.
bool isValidityResult(long result) {
  return result == X509_V_ERR_CERT_NOT_YET_VALID || result == X509_V_ERR_CERT_HAS_EXPIRED ||
         result == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD ||
         result == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

}  // namespace

int legacyHandshakeCode(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return 0;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_NO_CIPHERS_AVAILABLE: return kSslNoCiphersAvailable;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE: return kSslAlertHandshakeFailure;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return kSslAlertUnknownCa;
    default: return 0;
  }
}

CertificateTime readCertificateTime(const ASN1_TIME* time, const char* formatFailedMessage) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) throw CSSLCertException(formatFailedMessage);
  CertificateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  return out;
}

void setTrustAnchorFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(anchorFileLock());
  anchorFile() = path;
}

std::string trustAnchorFile() {
  std::lock_guard<std::mutex> guard(anchorFileLock());
  return anchorFile();
}

// ---- CSSLSocket ----

CSSLSocket::CSSLSocket() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw CSSLSocketException("CSSLSocket: SSL_CTX_new() error.");
  context_.reset(ctx, CtxFree());
  caStore_ = X509_STORE_new();
  if (caStore_ == nullptr) throw CSSLSocketException("CSSLSocket: SSL_CTX_new() error.");
  SSL_CTX_set_cert_store(ctx, caStore_);  // the context owns the store now
  // Any version from TLS 1.2 on rather than TLS 1.0 alone, which OpenSSL 3
  // refuses at its default security level and servers no longer speak.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that just closes the TCP connection ends the stream like a
  // close-notify would; the tunnel and broker servers do that.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  if (SSL_CTX_set_cipher_list(ctx, "ALL") != 1)
    throw CSSLSocketException("CSSLSocket::InitSslCtx : SSL_CTX_set_cipher_list fail");
  ERR_clear_error();
}

CSSLSocket::~CSSLSocket() {
  close();
  X509_free(clientCert_);
  EVP_PKEY_free(clientKey_);
}

void CSSLSocket::SetDestination(const std::string& host, std::uint16_t port) {
  expectedName_ = host;
  plain_.SetDestination(host, port);
}

void CSSLSocket::SetProxy(const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& password) {
  plain_.SetProxy(host, port, user, password);
}

bool CSSLSocket::SetCipher(const std::string& cipherList) {
  // Tried on a scratch context first: a list that selects nothing would
  // otherwise leave the real context half-changed. TLS 1.3 suites do not
  // count, since the list does not govern them.
  bool usable = false;
  {
    std::unique_ptr<SSL_CTX, CtxFree> scratch(SSL_CTX_new(TLS_client_method()));
    if (scratch && SSL_CTX_set_min_proto_version(scratch.get(), TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_cipher_list(scratch.get(), cipherList.c_str()) == 1) {
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(scratch.get()));
      if (ssl) {
        STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl.get());
        for (int i = 0; offered != nullptr && i < sk_SSL_CIPHER_num(offered); ++i)
          if (std::strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(offered, i)), "TLSv1.3") != 0)
            usable = true;
        sk_SSL_CIPHER_free(offered);
      }
    }
  }
  ERR_clear_error();
  if (!usable) throw CSSLSocketException("CSSLSocket::SetCipher : CheckCipher fail");
  if (SSL_CTX_set_cipher_list(context_.get(), cipherList.c_str()) != 1) {
    ERR_clear_error();
    throw CSSLSocketException("CSSLSocket::SetCipher : SSL_CTX_set_cipher_list fail");
  }
  return true;
}

bool CSSLSocket::SetCACertString(const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  int count = 0;
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(caStore_, cert.get()) != 1) {
      ERR_clear_error();
      throw CSSLCertException("CSSLSocket::SetCACertString : X509_STORE_add_cert fail");
    }
    ++count;
  }
  const bool clean = count > 0 && endedCleanly();
  ERR_clear_error();
  if (!clean) throw CSSLCertException("CSSLSocket::SetCACertString : PEM_read_bio_X509 fail");
  caTextSet_ = true;
  return true;
}

bool CSSLSocket::SetClientCertString(const std::string& pem) {
  auto fail = [this](const char* message) {
    ERR_clear_error();
    X509_free(clientCert_);
    clientCert_ = nullptr;
    throw CSSLSetClntCertKeyException(message);
  };
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  X509* first = bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
  X509_free(clientCert_);
  clientCert_ = first;
  if (first == nullptr) fail("CSSLSocket::SetClientCertString : PEM_read_bio_X509 fail");
  if (SSL_CTX_use_certificate(context_.get(), first) != 1)
    fail("CSSLSocket::SetClientCertString : SSL_CTX_use_certificate fail");
  // A key given before the certificate must belong to it: OpenSSL would
  // otherwise drop it, or keep it beside a certificate of another type,
  // and the handshake would go on without client authentication.
  if (clientKey_ != nullptr && X509_check_private_key(first, clientKey_) != 1)
    fail("CSSLSocket::SetClientCertString : SSL_CTX_use_certificate fail");
  SSL_CTX_clear_extra_chain_certs(context_.get());
  for (;;) {
    X509* extra = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(context_.get(), extra) != 1) {  // takes it on success
      X509_free(extra);
      fail("CSSLSocket::SetClientCertString : SSL_CTX_add_extra_chain_cert fail");
    }
  }
  if (!endedCleanly()) fail("CSSLSocket::SetClientCertString : SSL_CTX_add_extra_chain_cert fail");
  ERR_clear_error();
  return true;
}

bool CSSLSocket::SetClientKeyString(const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    throw CSSLSetClntCertKeyException("CSSLSocket::SetClientKeyString : PEM_read_bio_PrivateKey fail");
  }
  EVP_PKEY_free(clientKey_);
  clientKey_ = key;
  // OpenSSL refuses a key that does not match a certificate of its own
  // type, but takes a key of another type (an EC key beside an RSA
  // certificate) into a slot of its own; the handshake would then send no
  // certificate. Either mismatch is refused here.
  if (SSL_CTX_use_PrivateKey(context_.get(), key) != 1 ||
      (clientCert_ != nullptr && X509_check_private_key(clientCert_, key) != 1)) {
    ERR_clear_error();
    throw CSSLSetClntCertKeyException("CSSLSocket::SetClientKeyString : SSL_CTX_use_PrivateKey fail");
  }
  return true;
}

void CSSLSocket::SetSkipVerify(bool skip) { skipVerify_ = skip; }
void CSSLSocket::SetReservedFlag(bool flag) { reservedFlag_ = flag; }
void CSSLSocket::SetIgnoreValidity(bool ignore) { ignoreValidity_ = ignore; }

void CSSLSocket::loadDefaultTrustAnchors() {
  if (caTextSet_ || defaultAnchorsLoaded_) return;
  defaultAnchorsLoaded_ = true;
  const std::string file = trustAnchorFile();
  if (!file.empty()) X509_STORE_load_file(caStore_, file.c_str());
  else X509_STORE_set_default_paths(caStore_);
  // A missing file leaves the store empty: verification then fails, as it should.
  ERR_clear_error();
}

void CSSLSocket::connect() {
  close();
  plain_.connect();
  try {
    loadDefaultTrustAnchors();
    SSL* ssl = SSL_new(context_.get());
    if (ssl == nullptr) throw CSSLSocketException("OpenSSL::connect : SSL_new fail");
    {
      std::lock_guard<std::mutex> guard(lock_);
      connection_ = ssl;
    }
    BIO* bio = BIO_new(noSignalSocketMethod());
    if (bio == nullptr) throw CSSLSocketException("OpenSSL::connect : SSL_set_fd fail");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(plain_.GetDescriptor())));
    SSL_set_bio(ssl, bio, bio);
    // Names go out as SNI; an address literal may not.
    if (!Kstn::Util::isIPv4Literal(expectedName_.c_str()) &&
        !Kstn::Util::isIPv6Literal(expectedName_.c_str()))
      SSL_set_tlsext_host_name(ssl, expectedName_.c_str());
    if (ignoreValidity_)
      X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_NO_CHECK_TIME);
    handshake();
    if (SSL_get_current_cipher(ssl) == nullptr)
      throw CSSLSocketException("OpenSSL::connect : SSL_get_current_cipher fail");
    if (!skipVerify_) verifyServer();
  } catch (...) {
    ERR_clear_error();
    releaseConnection();
    plain_.close();
    throw;
  }
}

void CSSLSocket::handshake() {
  SSL* ssl = connection_;
  const int fd = plain_.GetDescriptor();
  const auto timings = Kstn::QX::currentTimings();
  const auto deadline = net::Clock::now() + timings.tlsHandshake;
  // Non-blocking for the handshake, so that the limit and a shut-down hold.
  net::setNonBlocking(fd, true);
  struct RestoreBlocking {
    int fd;
    ~RestoreBlocking() { net::setNonBlocking(fd, false); }
  } restore{fd};
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) return;
    const int error = SSL_get_error(ssl, result);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && !plain_.IsShutDown()) {
      const auto left = net::remaining(deadline, timings.sendWaitSlice);
      if (left.count() > 0 &&
          net::waitReady(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left) >= 0)
        continue;
      if (net::remaining(deadline).count() > 0 && !plain_.IsShutDown()) continue;
      throw CSSLSocketException("OpenSSL::connect : SSL_connect fail", 0);
    }
    // The first of the queued errors that the SDK tells apart, else the first.
    unsigned long first = 0;
    int legacy = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
      if (first == 0) first = e;
      if (legacy == 0) legacy = legacyHandshakeCode(e);
    }
    if (legacy != 0) throw CSSLCertException("OpenSSL::connect : SSL_connect cert fail", legacy);
    throw CSSLSocketException("OpenSSL::connect : SSL_connect fail", static_cast<int>(first));
  }
}

void CSSLSocket::verifyServer() {
  X509Ptr peer(SSL_get1_peer_certificate(connection_));
  if (!peer)
    throw CSSLCertException("OpenSSL::SSL_get_peer_certificate : SSL_get_peer_certificate failed",
                            static_cast<int>(ERR_get_error()));
  const CertificateInfo info = describeCertificate(peer.get(), SSL_get_current_cipher(connection_));
  if (!Kstn::Util::equalsNoCase(info.subject.commonName, expectedName_))
    throw CSSLVerifyException("OpenSSL::CN check : CommonName don't match", 2, info);
  const long result = SSL_get_verify_result(connection_);
  if (result == X509_V_OK) return;
  if (isValidityResult(result)) {
    if (ignoreValidity_) return;
    throw CSSLVerifyException("OpenSSL::connect : SSL_get_verify_result fail", 1, info);
  }
  throw CSSLVerifyException("OpenSSL::connect : SSL_get_verify_result fail", 0, info);
}

void CSSLSocket::releaseConnection() {
  std::lock_guard<std::mutex> guard(lock_);
  if (connection_ == nullptr) return;
  // A close-notify only after a finished handshake and while the socket is
  // usable, and never waiting for room: the socket is closed right after.
  if (SSL_is_init_finished(connection_) && !plain_.IsShutDown()) {
    net::setNonBlocking(plain_.GetDescriptor(), true);
    SSL_shutdown(connection_);
  }
  SSL_free(connection_);
  connection_ = nullptr;
  ERR_clear_error();
}

void CSSLSocket::close() {
  releaseConnection();
  plain_.close();
}

int CSSLSocket::recv(void* buffer, int length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (connection_ == nullptr || length <= 0) return -1;
  ERR_clear_error();
  const int n = SSL_read(connection_, buffer, length);
  if (n > 0) return n;
  const int error = SSL_get_error(connection_, n);
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      throw CTcpClosedException("CSSLSocket::recv : It was closed");
    case SSL_ERROR_SYSCALL:
      // End of stream without close-notify and without a socket error.
      if (ERR_peek_error() == 0 && (n == 0 || errno == 0))
        throw CTcpClosedException("CSSLSocket::recv : It was closed");
      break;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        throw CTcpClosedException("CSSLSocket::recv : It was closed");
      break;
    default:
      break;
  }
  ERR_clear_error();
  throw CSSLSocketException("CSSLSocket::recv : Recv Error occurred", error);
}

int CSSLSocket::send(const void* buffer, int length) {
  const auto* data = static_cast<const char*>(buffer);
  const auto slice = Kstn::QX::currentTimings().sendWaitSlice;
  int done = 0;
  while (done < length) {
    int error;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (connection_ == nullptr) return -1;
      ERR_clear_error();
      const int n = SSL_write(connection_, data + done, length - done);
      if (n > 0) {
        done += n;
        continue;
      }
      error = SSL_get_error(connection_, n);
      ERR_clear_error();
    }
    // Wait outside the lock for the direction OpenSSL asks for, a slice at
    // a time, so that the reader can go on and a shut-down is noticed.
    // Anything else, SSL_write returning 0 included, is a failure.
    const bool wantsRead = error == SSL_ERROR_WANT_READ;
    if ((wantsRead || error == SSL_ERROR_WANT_WRITE) && !plain_.IsShutDown() &&
        net::waitReady(plain_.GetDescriptor(), wantsRead ? POLLIN : POLLOUT, slice) >= 0)
      continue;
    throw CSSLSocketException("", error);
  }
  if (length <= 0) {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ == nullptr ? -1 : 0;
  }
  return length;
}

int CSSLSocket::GetDescriptor() const { return plain_.GetDescriptor(); }

void CSSLSocket::CleanupThreadState() { OPENSSL_thread_stop(); }

void CSSLSocket::SetNonBlocking() { plain_.SetNonBlocking(); }

void CSSLSocket::Shutdown() { plain_.Shutdown(); }

bool CSSLSocket::HasPendingData() {
  std::lock_guard<std::mutex> guard(lock_);
  return connection_ != nullptr && SSL_pending(connection_) > 0;
}

void ReleaseTlsBioMethod() {
  std::lock_guard<std::mutex> guard(bioMethodLock);
  BIO_meth_free(bioMethod);
  bioMethod = nullptr;
}

}  // namespace Kstn::System::Net
