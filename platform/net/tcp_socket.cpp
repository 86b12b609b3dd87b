// Linux implementation of the platform's TCP sockets (see tcp_socket.h).
#include "platform/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {

std::optional<ResolvedAddress> resolveFirst(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return {};
  ResolvedAddress out;
  out.family = list->ai_family;
  out.socketType = list->ai_socktype;
  out.protocol = list->ai_protocol;
  out.length = static_cast<socklen_t>(list->ai_addrlen);
  std::memcpy(&out.address, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  return out;
}

int openSocket(const ResolvedAddress& address) {
  return ::socket(address.family, address.socketType | SOCK_CLOEXEC, address.protocol);
}

bool setNoDelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool setReuseAddress(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

std::chrono::milliseconds remaining(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return left < cap ? left : cap;
}

ConnectResult connectWithin(int fd, const ResolvedAddress& address, Clock::time_point deadline,
                            const std::atomic<bool>* cancel, std::chrono::milliseconds slice) {
  if (!setNonBlocking(fd, true)) return ConnectResult::failed;
  ConnectResult result = ConnectResult::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    result = ConnectResult::connected;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    for (;;) {
      if (cancel != nullptr && cancel->load()) {
        result = ConnectResult::cancelled;
        break;
      }
      const auto left = remaining(deadline, slice);
      if (left.count() == 0) {
        result = ConnectResult::timedOut;
        break;
      }
      const int ready = waitReady(fd, POLLOUT, left);
      if (ready < 0) break;
      if (ready == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) break;
      // A shut-down socket in the middle of connecting reports writable
      // without an error; only a peer address proves the connection.
      sockaddr_storage peer{};
      socklen_t peerSize = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) break;
      result = ConnectResult::connected;
      break;
    }
  }
  if (result == ConnectResult::failed && cancel != nullptr && cancel->load())
    result = ConnectResult::cancelled;
  if (!setNonBlocking(fd, false) && result == ConnectResult::connected) result = ConnectResult::failed;
  return result;
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t length) {
  ssize_t n;
  do {
    n = ::send(fd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t receive(int fd, void* buffer, std::size_t length, bool peek) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, length, peek ? MSG_PEEK : 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

int waitReady(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  const int n = pollMany(&entry, 1, limit);
  if (n <= 0) return n;
  return entry.revents;
}

int pollMany(pollfd* fds, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int n = ::poll(fds, count, static_cast<int>(remaining(deadline).count()));
    if (n >= 0 || errno != EINTR) return n;
  }
}

void shutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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

TcpSocket acceptWithin(const TcpSocket* const* listeners, int n, int waitMs, int* index) {
  pollfd fds[4];
  if (n <= 0 || n > 4) return TcpSocket();
  for (int i = 0; i < n; ++i) fds[i] = pollfd{listeners[i]->fd(), POLLIN, 0};
  int r = ::poll(fds, static_cast<nfds_t>(n), waitMs);
  if (r <= 0) return TcpSocket();
  // The last ready listener wins, as on the phone.
  for (int i = n - 1; i >= 0; --i) {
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
