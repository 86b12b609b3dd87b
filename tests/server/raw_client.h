// A plain TCP client for the cases curl cannot make: partial requests,
// idle connections, and bodies that stop half-way.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace servertest {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Send(const std::string& data) {
    return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Sends, then waits (up to the bound) until the server's TCP has
  // acknowledged every byte sent so far. False when the send fails, the
  // connection is reset meanwhile (the server had closed: its TCP answers
  // with a reset), or the bytes stay unacknowledged.
  bool SendAcknowledged(const std::string& data, std::chrono::milliseconds bound) {
    if (!Send(data)) return false;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
      int unacknowledged = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
      if (unacknowledged == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Everything until the peer closes or the limit passes. reset: the end
  // was a reset (ECONNRESET), not the peer's orderly close.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr, bool* reset = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    if (reset) *reset = false;
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        if (reset) *reset = n < 0 && errno == ECONNRESET;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  void ShutdownSendForTest() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace servertest
