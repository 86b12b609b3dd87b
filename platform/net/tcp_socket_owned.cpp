// The owning TcpSocket, the listener and accept (see tcp_socket.h). A file
// of its own, so that a program that needs only the descriptor-level calls
// (the tunnel library) links none of the listener's.
#include "platform/net/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {

int TcpSocket::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

void TcpSocket::setTimeouts(int receiveMs, int sendMs) {
  auto toTv = [](int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
  };
  timeval r = toTv(receiveMs), s = toTv(sendMs);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

ssize_t TcpSocket::sendAll(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = sendNoSignal(fd_.get(), data + done, size - done);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t TcpSocket::receiveWithin(char* buffer, size_t size, int timeoutMs) {
  // Bytes already there need no wait (a request usually comes with its
  // connection).
  const ssize_t ready = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
  if (ready >= 0 || (!wouldBlock(errno) && errno != EINTR)) return ready;
  pollfd p{fd_.get(), POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return -2;
    break;
  }
  ssize_t n = receive(fd_.get(), buffer, size);
  if (n < 0 && wouldBlock(errno)) return -2;
  return n;
}

void TcpSocket::shutdownSend() {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

bool IsIPv4Address(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

TcpSocket listenTcp(const std::string& address, int port, int backlog, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return TcpSocket();
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    errno = EINVAL;
    return fail("bad bind address");
  }
  TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.isOpen()) return fail("socket");
  setReuseAddress(s.fd());
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(s.fd(), backlog) != 0) return fail("listen");
  return s;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() {
  const uint64_t one = 1;
  if (fd_) (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() {
  uint64_t count = 0;
  if (fd_) (void)!::read(fd_.get(), &count, sizeof count);
}

TcpSocket acceptWithin(const TcpSocket* const* listeners, int n, int waitMs, int* index, int wakeFd) {
  pollfd fds[5];
  if (n <= 0 || n > 4) return TcpSocket();
  for (int i = 0; i < n; ++i) fds[i] = pollfd{listeners[i]->fd(), POLLIN, 0};
  fds[n] = pollfd{wakeFd, POLLIN, 0};
  int r = ::poll(fds, static_cast<nfds_t>(wakeFd >= 0 ? n + 1 : n), waitMs);
  if (r <= 0 || (wakeFd >= 0 && fds[n].revents != 0)) return TcpSocket();
  // Ready listeners take turns, starting after the one taken last time.
  // The phone took the last ready one every time: while clients kept the
  // public website's port (the second) queued, every slot that fell free
  // went to them and the owner's port was locked out for good.
  const int last = index && *index >= 0 && *index < n ? *index : n - 1;
  for (int k = 1; k <= n; ++k) {
    const int i = (last + k) % n;
    if (!(fds[i].revents & POLLIN)) continue;
    TcpSocket accepted(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.isOpen()) return TcpSocket();
    if (index) *index = i;
    setNoDelay(accepted.fd());
    return accepted;
  }
  return TcpSocket();
}

}  // namespace platform::net
