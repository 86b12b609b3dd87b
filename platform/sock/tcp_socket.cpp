/*
 * TcpSocket owns one descriptor, closing it on destruction and handing it over on move, so only
 * one object closes it. ListenTcp builds a bound, listening IPv4 socket. AcceptWithin polls up to
 * four of them and returns the connection with Nagle's delay off. SendAll and ReceiveWithin serve
 * each connection.
 */
#include "platform/sock/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::sock {

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    // The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TcpSocket::Close() {
  // fd_ is set to -1 before close, so a second Close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int TcpSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

void TcpSocket::SetTimeouts(int receiveMs, int sendMs) {
  auto toTv = [](int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // Example: 1500 ms gives 1 s and 500000 µs.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
  };
  timeval r = toTv(receiveMs), s = toTv(sendMs);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

ssize_t TcpSocket::SendAll(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 bytes is treated as failure, so the loop cannot spin.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t TcpSocket::ReceiveWithin(char* buffer, size_t size, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A poll time-out reports -2 before any recv.
    if (r == 0) return -2;
    break;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN from the receive time-out set by SetTimeouts also maps to -2.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n;
  }
}

void TcpSocket::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

TcpSocket ListenTcp(const std::string& address, int port, int backlog, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return TcpSocket();
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    // inet_pton sets no errno when the text is not an address, so EINVAL is set for fail's
    // message.
    errno = EINVAL;
    return fail("bad bind address");
  }
  TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) return fail("socket");
  int one = 1;
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // fail returns a new closed socket. The descriptor in s is closed by its destructor.
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(s.Fd(), backlog) != 0) return fail("listen");
  return s;
}

TcpSocket AcceptWithin(const TcpSocket* const* listeners, int n, int waitMs, int* index) {
  pollfd fds[4];
  // n is bounded by the fixed array of four.
  if (n <= 0 || n > 4) return TcpSocket();
  for (int i = 0; i < n; ++i) fds[i] = pollfd{listeners[i]->Fd(), POLLIN, 0};
  int r = ::poll(fds, static_cast<nfds_t>(n), waitMs);
  // A time-out and a poll error both give a closed socket.
  if (r <= 0) return TcpSocket();
  // The last ready listener wins, as on the phone.
  for (int i = n - 1; i >= 0; --i) {
    if (!(fds[i].revents & POLLIN)) continue;
    int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept returns at once, without trying other ready listeners.
    if (fd < 0) return TcpSocket();
    if (index) *index = i;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TcpSocket(fd);
  }
  return TcpSocket();
}

}  // namespace platform::sock
