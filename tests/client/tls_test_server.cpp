// The in-test TLS server (see tls_test_server.h).
#include "tests/client/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <stdexcept>

namespace qxtest {

namespace {

// Parses one PEM certificate from the BIO, with no password callback; returns null if the text
// holds no certificate.
X509* readCert(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

// Waits up to ms milliseconds for the events on fd and reports whether any arrived; a timeout or a
// poll error both give false.
bool waitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(options_.certPem.data(), static_cast<int>(options_.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(options_.keyPem.data(), static_cast<int>(options_.keyPem.size()));
  X509* cert = readCert(certBio);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The && chain stops at the first failure, so the context only receives the certificate and key
  // after both have parsed.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // ones are freed on both paths; freeing null is a no-op.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) throw std::runtime_error("test TLS server: bad certificate or key");
  // A peer that closes without close-notify is then read as a plain end of stream instead of an
  // SSL error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (options_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!options_.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, options_.cipherList.c_str());
  if (!options_.clientCaPem.empty()) {
    BIO* caBio = BIO_new_mem_buf(options_.clientCaPem.data(), static_cast<int>(options_.clientCaPem.size()));
    X509* ca = readCert(caBio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    BIO_free(caBio);
    // Peer verification uses the store filled above. A client that sends no certificate fails the
    // handshake instead of being let through.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  context_ = ctx;
  // The thread starts only after context_ is set, because run() uses it from the first accept.
  thread_ = std::thread([this] {
    // The server writes with OpenSSL's own socket BIO; a client that has
    // gone must not kill the test process, whose SIGPIPE disposition some
    // tests set to the default to prove that the client never raises it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    run();
  });
}

// The order matters: the thread is stopped and joined before the context it uses is freed.
TlsTestServer::~TlsTestServer() {
  stop_ = true;
  thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsTestServer::run() {
  while (!stop_) {
    // The 20 ms accept limit lets the loop see stop_ within about 20 ms while idle.
    Fd c = listener_.accept(std::chrono::milliseconds(20));
    if (c.get() < 0) continue;
    serve(c.get());
    OPENSSL_thread_stop();
  }
}

void TlsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // Non-blocking, so that stop_ is noticed whatever the client does.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto pump = [&](int result) {
    const int e = SSL_get_error(ssl, result);
    // The comma operator throws away the wait result and returns true, so a timed-out wait simply
    // retries the SSL call.
    if (e == SSL_ERROR_WANT_READ) return waitFd(fd, POLLIN, 20), true;
    if (e == SSL_ERROR_WANT_WRITE) return waitFd(fd, POLLOUT, 20), true;
    return false;
  };
  bool up = false;
  // A client that stalls the handshake gives up this one-at-a-time server after 10 s, not forever.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < limit) {
    const int r = SSL_accept(ssl);
    if (r == 1) {
      up = true;
      break;
    }
    if (!pump(r)) break;
  }
  // Only completed handshakes are counted, so tests can tell a rejected client from an accepted
  // one.
  if (up) ++handshakes_;
  auto writeAll = [&](const std::string& text) {
    std::size_t done = 0;
    while (!stop_ && done < text.size()) {
      const int n = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (!pump(n)) return;
    }
  };
  if (up) {
    switch (options_.behaviour) {
      case Behaviour::echo:
        while (!stop_) {
          // The buffer is 16384 bytes, the largest plaintext one TLS record carries.
          char buf[16384];
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) writeAll(std::string(buf, static_cast<std::size_t>(n)));
          else if (!pump(n)) break;
        }
        break;
      case Behaviour::replyThenEof:
        writeAll(options_.reply);
        break;  // ::close below, no SSL_shutdown
      case Behaviour::reset: {
        // An on linger with zero time makes the close send a TCP reset instead of a FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Behaviour::hold: {
        const auto at = std::chrono::steady_clock::now() + options_.replyDelay;
        // An empty reply counts as already sent, so the connection is only held.
        bool sent = options_.reply.empty();
        while (!stop_) {
          if (!sent && std::chrono::steady_clock::now() >= at) {
            writeAll(options_.reply);
            sent = true;
          }
          // poll ignores a negative descriptor, so this is a 10 ms sleep that keeps the stop_
          // check frequent.
          waitFd(-1, 0, 10);
        }
        break;
      }
    }
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue so errors from one connection do not show up in
  // SSL_get_error for the next.
  ERR_clear_error();
}

}  // namespace qxtest
