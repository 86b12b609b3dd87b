/*
 * Opens loopback TCP listeners, loads a server TLS context, and wraps one non-blocking socket in a
 * Connection that may carry an OpenSSL session. That session uses a BIO which sends without
 * raising SIGPIPE. Every handshake, read, write and pause polls the socket together with the stop
 * descriptor, so a readable stop descriptor ends any wait early. mu_ serialises use of ssl_ and
 * changes to fd_. read releases it while polling, so write, close, reset and requestEnd from other
 * threads can proceed, while write keeps it across its polls. read and write choose TLS or plain
 * I/O by whether ssl_ is set.
 */
#include "tools/standin/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

#include "tools/standin/standin_limits.h"

namespace qxstandin {
namespace {

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL. The descriptor lives
// in the BIO's data pointer and stays owned by the Connection.
int bioWrite(BIO* bio, const char* data, int size) {
  // Stale retry flags from an earlier call are dropped first, so OpenSSL never retries after a
  // real success or error.
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t r = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // Only would-block and interrupted failures are marked retryable, which makes SSL_write report
  // SSL_ERROR_WANT_WRITE; any other error has no retry flag and surfaces as a failure.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // A recv result of 0 at the peer's FIN is passed back unchanged, and OpenSSL treats it as end of
  // file.
  ssize_t r = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, static_cast<int>(std::strlen(text))); }

// Writes go straight to the socket, so a flush has nothing to do and succeeds; every other control
// command returns 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // The BIO is usable at once; acceptTls attaches its descriptor afterwards with BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* noSigpipeSocket() {
  // Built once on first use. If BIO_meth_new fails, the null result is kept for every later call,
  // and acceptTls checks for it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qx-standin socket");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

unique_fd openListener(int port, bool listen, std::string& error, int backlog) {
  // The socket is non-blocking and close-on-exec from the moment it is created.
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The comma expression stores the reason in error and returns an empty unique_fd, so callers
  // test the returned descriptor.
  if (fd.get() < 0) return error = std::string("socket: ") + strerror(errno), unique_fd();
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Binding only the loopback address keeps the port unreachable from other hosts.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return error = "bind 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno), unique_fd();
  if (listen && ::listen(fd.get(), backlog) < 0) return error = std::string("listen: ") + strerror(errno), unique_fd();
  return fd;
}

int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Returns 0 on failure; after openListener with port 0, this reads back the port the kernel
  // chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin_port);
}

std::string takeTlsErrors() {
  std::string out;
  char buf[256];
  // ERR_get_error pops entries oldest first and returns 0 when the queue is empty, so this drains
  // the thread's queue. An empty queue yields "".
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::unique_ptr<TlsContext> TlsContext::load(const std::string& certFile, const std::string& keyFile,
                                             const std::string& ciphers, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return error = "SSL_CTX_new: " + takeTlsErrors(), nullptr;
  // Ownership is taken before any configuration, so every early return frees the context through
  // ~TlsContext.
  std::unique_ptr<TlsContext> owner(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Lets a retried SSL_write be given the same bytes at a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With this option, a peer that closes without close_notify is reported as
  // SSL_ERROR_ZERO_RETURN, which read maps to kClosed.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An empty cipher string keeps the library's default list.
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)
    return error = "cipher list " + ciphers + ": " + takeTlsErrors(), nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return error = "certificate " + certFile + ": " + takeTlsErrors(), nullptr;
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return error = "key " + keyFile + ": " + takeTlsErrors(), nullptr;
  if (SSL_CTX_check_private_key(ctx) != 1) return error = "key does not match the certificate", nullptr;
  return owner;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Connection::Connection(unique_fd fd, int stopFd) : fd_(std::move(fd)), stopFd_(stopFd) {
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // peerPort_ stays 0 when getpeername fails.
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) peerPort_ = ntohs(sa.sin_port);
}

Connection::~Connection() {
  // SSL_free also releases the BIO handed over by SSL_set_bio; the socket itself stays with fd_,
  // because the BIO holds only its number.
  if (ssl_) SSL_free(ssl_);
}

// The descriptor is read under the lock, but the poll runs without it. Returns false on time-out,
// on a poll error, or when stopFd_ is readable; a stop wins even if the socket is also ready.
// After EINTR the poll restarts with the full timeout.
bool Connection::waitFor(short events, int timeoutMs) const {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_.get();
  }
  if (fd < 0) return false;
  pollfd p[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
  int r;
  do r = ::poll(p, 2, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r <= 0 || (p[1].revents & POLLIN)) return false;
  return true;
}

// The remaining time is recomputed on each pass, so an interrupted poll does not stretch the
// pause. Example: with ms=500, an interruption after 200 ms leads to a second poll of about 300
// ms.
bool Connection::pause(int ms) const {
  pollfd p{stopFd_, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return false;
  }
}

bool Connection::acceptTls(SSL_CTX* ctx, int timeoutMs, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ssl_ = SSL_new(ctx);
    // A failed BIO method is reported under the SSL_new label as well.
    if (!ssl_ || !noSigpipeSocket()) return error = "SSL_new: " + takeTlsErrors(), false;
    BIO* bio = BIO_new(noSigpipeSocket());
    if (!bio) return error = "BIO_new: " + takeTlsErrors(), false;
    // The descriptor number is stored in the BIO's data pointer; SSL_set_bio then gives ssl_
    // ownership of the BIO for both directions.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
    SSL_set_bio(ssl_, bio, bio);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int r, e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Clearing the queue means takeTlsErrors after a failure reports only this attempt.
      ERR_clear_error();
      r = SSL_accept(ssl_);
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return true;
    // WANT_READ and WANT_WRITE only mean the non-blocking socket must become ready first; any
    // other result ends the handshake.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      std::string why = takeTlsErrors();
      return error = "TLS handshake failed" + (why.empty() ? std::string() : ": " + why), false;
    }
    // The deadline is fixed before the loop, so timeoutMs bounds all handshake rounds together,
    // not each one.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return error = "TLS handshake timed out", false;
    if (!waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left)))
      return error = "TLS handshake timed out or stopped", false;
  }
}

long Connection::read(void* buf, std::size_t size, int timeoutMs) {
  // A negative timeout means no limit: wait stays -1 below, and end is then never consulted.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked first on every pass, so once requestEnd has run, even buffered data is no longer
      // returned.
      if (endRequested_) return kEndRequested;
      if (fd_.get() < 0) return kFailed;
      if (ssl_) {
        ERR_clear_error();
        // Zeroing errno lets an SSL_ERROR_SYSCALL with errno still 0 be read as a plain EOF
        // instead of a socket error.
        errno = 0;
        int r = SSL_read(ssl_, buf, static_cast<int>(size));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return kClosed;
        // An EOF without close-notify is a normal close too.
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
          ERR_clear_error();
          // Example: a peer reset leaves errno at ECONNRESET and gives kFailed.
          return errno == 0 || e == SSL_ERROR_SSL ? kClosed : kFailed;
        }
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kFailed;
      } else {
        ssize_t r = ::recv(fd_.get(), buf, size, 0);
        if (r > 0) return static_cast<long>(r);
        // A zero-byte recv is the peer's FIN; kClosed is 0, so callers see a count of 0.
        if (r == 0) return kClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kFailed;
      }
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return kTimeout;
      wait = static_cast<int>(left);
    }
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd = fd_.get();
    }
    if (fd < 0) return kFailed;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // No lock is held here. requestEnd's SHUT_RD makes the socket readable, which wakes this poll,
    // and the next pass returns kEndRequested.
    int r = ::poll(p, 2, wait);
    if (r < 0 && errno != EINTR) return kFailed;
    // A stop takes precedence over data that is ready.
    if (p[1].revents & POLLIN) return kStopped;
    // On readiness or EINTR the loop reads again. A partial TLS record can yield WANT_READ once
    // more and cost another pass.
    if (r == 0) return kTimeout;
  }
}

bool Connection::write(const void* data, std::size_t size) {
  // Because the lock covers the polls too, a reader trying to take it can wait up to
  // kWriteTimeoutMs.
  std::unique_lock<std::mutex> lock(mu_);
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  // One deadline covers the whole buffer. If it passes after some bytes were sent, the call
  // returns false without saying how many went out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits::kWriteTimeoutMs);
  while (left > 0) {
    if (fd_.get() < 0) return false;
    short want = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(left));
      if (r > 0) {
        p += r;
        left -= static_cast<std::size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      // TLS can need to read before it can write, so the wait is for POLLIN instead of POLLOUT.
      if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else if (e != SSL_ERROR_WANT_WRITE) return ERR_clear_error(), false;
    } else {
      ssize_t r = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        left -= static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    // The lock stays held: a second writer must not slip into the middle.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (ms <= 0) return false;
    pollfd pf[2] = {{fd_.get(), want, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(pf, 2, static_cast<int>(ms));
    // EINTR loops back and retries the write; a time-out (0) or any other poll error fails.
    if (r <= 0 && !(r < 0 && errno == EINTR)) return false;
    if (pf[1].revents & POLLIN) return false;
  }
  return true;
}

void Connection::close(bool closeNotify) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_.get() < 0) return;
  if (ssl_ && closeNotify) {
    ERR_clear_error();
    // A single SSL_shutdown sends close_notify without waiting for the peer's. Clearing the queue
    // on both sides keeps its errors out of later reports.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  // From here on, closed() is true, and read and write return failure.
  fd_.reset();
}

void Connection::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_.get() < 0) return;
  // Linger enabled with a zero time makes the close send RST and discard unsent data; no
  // close_notify is sent.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

// Only records the request and wakes the reader; the reading thread performs the actual close or
// reset.
void Connection::requestEnd(End how) {
  std::lock_guard<std::mutex> lock(mu_);
  endRequested_ = true;
  end_ = how;
  // Wakes the reader's poll without sending anything to the peer.
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RD);
}

Connection::End Connection::requestedEnd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_.get() < 0;
}

}  // namespace qxstandin
