// Sockets of the stand-in: listeners on 127.0.0.1, the
// server-side TLS context, and a connection (plain or TLS) whose reads
// and writes wake up when the stand-in stops.
//
// One thread reads a connection and may close or reset it; any thread may
// write (writes are serialised, so a frame is never interleaved).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

namespace qxstandin {

using platform::unique_fd;

// A TCP socket bound to 127.0.0.1:port (0: any free port), non-blocking;
// listening unless listen is false (then connections to it are refused).
unique_fd openListener(int port, bool listen, std::string& error, int backlog = 64);
int localPort(int fd);

class TlsContext {
 public:
  // Loads the certificate chain and key; nullptr with the reason on failure.
  static std::unique_ptr<TlsContext> load(const std::string& certFile, const std::string& keyFile,
                                          const std::string& ciphers, std::string& error);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The OpenSSL error queue as text (and emptied).
std::string takeTlsErrors();

class Connection {
 public:
  // fd is non-blocking; stopFd becomes readable when the stand-in stops.
  Connection(unique_fd fd, int stopFd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Server side of a TLS handshake; false with the reason.
  bool acceptTls(SSL_CTX* ctx, int timeoutMs, std::string& error);
  bool isTls() const { return ssl_ != nullptr; }
  int peerPort() const { return peerPort_; }

  enum : long { kClosed = 0, kFailed = -1, kTimeout = -2, kStopped = -3, kEndRequested = -4 };
  enum class End { Close, Reset };
  // Waits up to timeoutMs (-1: no limit) for bytes: the count, or one of
  // the values above. Only the owning thread reads.
  long read(void* buf, std::size_t size, int timeoutMs);
  // Sends everything in one TLS record or one send(); false on failure.
  bool write(const void* data, std::size_t size);
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  // Pauses up to ms, returning early (false) when the stand-in stops.
  bool pause(int ms) const;
  // Orderly end: close-notify (TLS, when asked), then FIN.
  void close(bool closeNotify = true);
  // Abortive end: RST.
  void reset();
  // Asks the reading thread (from any other thread) to end the connection
  // this way: its read returns kEndRequested and it calls close or reset.
  void requestEnd(End how);
  End requestedEnd() const;
  bool closed() const;

 private:
  bool waitFor(short events, int timeoutMs) const;  // false on time-out or stop
  mutable std::mutex mu_;  // guards ssl_ use, fd_ changes
  unique_fd fd_;
  SSL* ssl_ = nullptr;
  int stopFd_;
  int peerPort_ = 0;
  bool endRequested_ = false;  // guarded by mu_
  End end_ = End::Close;       // guarded by mu_
};

}  // namespace qxstandin
