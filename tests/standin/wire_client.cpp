#include "standin/wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qxtest {

WireClient::~WireClient() { close(); }

void WireClient::close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

bool WireClient::connect(int port, const std::string& caFile, int timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return false;
  // The receive timeout is split into seconds and microseconds; for example, 2500 ms gives {2,
  // 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An empty CA file means plain TCP, and the socket stays blocking.
  if (caFile.empty()) return true;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set1_host(ssl_, "127.0.0.1");
  bool ok = SSL_connect(ssl_) == 1;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return ok;
}

bool WireClient::send(const std::string& bytes) {
  std::size_t done = 0;
  // At most 1000 attempts, each waiting up to 100 ms for the socket to become writable. Returns
  // true only when every byte went out.
  for (int spins = 0; done < bytes.size() && spins < 1000; ++spins) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                  : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    bool again = ssl_ ? (SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE ||
                         SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                      : (errno == EAGAIN || errno == EINTR);
    if (!again) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return done == bytes.size();
}

std::string WireClient::readSome(int timeoutMs) {
  if (fd_ < 0) return {};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  while (true) {
    // Bytes OpenSSL has already decrypted are not visible to poll, so the wait is skipped while
    // any are pending.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    }
    if (ssl_) {
      // Non-blocking: a record that holds no application data (a session
      // ticket) must not leave the read waiting.
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) continue;
      eof_ = true;
      // A TLS close_notify and a TCP reset are told apart from any other end.
      closeNotify_ = e == SSL_ERROR_ZERO_RETURN;
      reset_ = e == SSL_ERROR_SYSCALL && errno == ECONNRESET;
      return {};
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    eof_ = true;
    reset_ = n < 0 && errno == ECONNRESET;
    return {};
  }
}

std::string WireClient::readUntil(const std::string& suffix, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  // Stops at the suffix, the deadline or an empty read. Each chunk is kept whole, so bytes after
  // the suffix can come back too.
  while (out.size() < suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    std::string got = readSome(static_cast<int>(left));
    if (got.empty()) break;
    out += got;
  }
  return out;
}

std::string WireClient::readExactly(std::size_t n, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    // Never read past n: what follows belongs to the next read.
    std::size_t want = std::min(sizeof buf, n - out.size());
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // On timeout, or at end of stream, fewer than n bytes are returned.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    }
    long got;
    if (ssl_) {
      got = SSL_read(ssl_, buf, static_cast<int>(want));
      if (got <= 0 && SSL_get_error(ssl_, static_cast<int>(got)) == SSL_ERROR_WANT_READ) continue;
    } else {
      got = ::recv(fd_, buf, want, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (got <= 0) {
      eof_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string WireClient::readAll(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  // Empty reads on timeout do not end the loop; only end of stream or the deadline do.
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    out += readSome(static_cast<int>(left));
  }
  return out;
}

std::string brokerRequest(const std::string& body, const std::string& path, const std::string& host) {
  // Content-Length is the body's byte count, and Connection: close asks the server to close once
  // it has answered.
  return "POST " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string pppBrokerBody(const std::string& account, const std::string& password) {
  // Account and password are inserted as given, without URL encoding.
  return "request=server.ppp&client.name=qxprotocol.dll&client.product.version=1.0.0.1"
         "&client.protocol.version=2&client.ostype=WindowsMobile&self.account.name=" +
         account + "&self.account.password=" + password;
}

std::string hubBrokerBody(const std::string& account, const std::string& password) {
  return "request=server.hub&self.account.name=" + account + "&self.account.password=" + password;
}

}  // namespace qxtest
