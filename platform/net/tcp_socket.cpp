// Linux implementation of the platform's TCP sockets (see tcp_socket.h).
#include "platform/net/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {

// Only the first entry from getaddrinfo is used; its address is copied out before the list is
// freed.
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
  // Rounds up, so 0.3 ms left gives 1 ms rather than 0, which would read as a time-out while time
  // is still left.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return left < cap ? left : cap;
}

ConnectResult connectWithin(int fd, const ResolvedAddress& address, Clock::time_point deadline,
                            const std::atomic<bool>* cancel, std::chrono::milliseconds slice) {
  // In non-blocking mode connect returns EINPROGRESS at once, so the wait below can watch the
  // deadline and cancel.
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
      // Each wait lasts at most slice, so cancel is checked again that often: with 2 s to the
      // deadline and the 250 ms default, up to eight waits.
      const auto left = remaining(deadline, slice);
      if (left.count() == 0) {
        result = ConnectResult::timedOut;
        break;
      }
      const int ready = waitReady(fd, POLLOUT, left);
      // A poll error leaves result failed; a slice that ran out loops back to check cancel and the
      // deadline.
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
  // A failure while cancel is set is reported as cancelled, not failed.
  if (result == ConnectResult::failed && cancel != nullptr && cancel->load())
    result = ConnectResult::cancelled;
  // Blocking mode is restored whatever the outcome; if that fails, a connection is reported as
  // failed rather than left non-blocking.
  if (!setNonBlocking(fd, false) && result == ConnectResult::connected) result = ConnectResult::failed;
  return result;
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t length) {
  ssize_t n;
  // Retried on EINTR; MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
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
  // On success the revents are returned, and they may hold POLLERR or POLLHUP besides the events
  // asked for.
  if (n <= 0) return n;
  return entry.revents;
}

int pollMany(pollfd* fds, std::size_t count, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a poll interrupted by a signal resumes with only what is left
  // of limit; the 24-hour cap in remaining keeps the int cast in range.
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

}  // namespace platform::net
