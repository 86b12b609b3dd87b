// The platform's TCP sockets, in one module around one owning type.
//
// TcpSocket owns its descriptor (the local listener, its accepted
// connections): listening with address reuse, accepting with a bounded
// wait, sends and receives that never block for ever and never raise
// SIGPIPE.
//
// The descriptor-level calls below serve the tunnel client's transports,
// which keep their descriptor in an atomic so that another thread can shut
// it down while a call blocks: resolve a host and port, create a socket,
// no-delay and address reuse, connect within a time limit, non-blocking
// mode, send without SIGPIPE, receive, wait for readiness (poll, so any
// descriptor number works), shut down, close, and the would-block test.
// TcpSocket is built on the same calls.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform::net {

using Clock = std::chrono::steady_clock;

struct ResolvedAddress {
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The first stream address of host and port (family unspecified); none when
// the name does not resolve.
std::optional<ResolvedAddress> resolveFirst(const std::string& host, std::uint16_t port);

// A new socket for the address, or -1.
int openSocket(const ResolvedAddress& address);
bool setNoDelay(int fd);
bool setReuseAddress(int fd);
bool setNonBlocking(int fd, bool nonBlocking);

enum class ConnectResult { connected, failed, timedOut, cancelled };

// Connects a blocking socket, giving up at the deadline or when *cancel
// becomes true (checked at least every `slice`). The socket is blocking
// again afterwards.
ConnectResult connectWithin(int fd, const ResolvedAddress& address, Clock::time_point deadline,
                            const std::atomic<bool>* cancel,
                            std::chrono::milliseconds slice = std::chrono::milliseconds(250));

// send() with MSG_NOSIGNAL; like send(2), errno on -1.
ssize_t sendNoSignal(int fd, const void* data, std::size_t length);
// recv(2); errno on -1. With `peek` the bytes stay queued (MSG_PEEK).
ssize_t receive(int fd, void* buffer, std::size_t length, bool peek = false);

// Waits until fd has one of `events` (POLLIN, POLLOUT) or an error/hang-up:
// the revents (> 0), 0 on time-out, -1 on error.
int waitReady(int fd, short events, std::chrono::milliseconds limit);

// poll(2) over an array; the number of ready entries, 0 on time-out, -1 on error.
int pollMany(pollfd* fds, std::size_t count, std::chrono::milliseconds limit);

// Milliseconds from now to the deadline (0 when past), at most `cap`.
std::chrono::milliseconds remaining(Clock::time_point deadline,
                                    std::chrono::milliseconds cap = std::chrono::hours(24));

void shutdownSocket(int fd);
void closeSocket(int fd);

// Whether the errno value means "would block, try again later".
bool wouldBlock(int error);

// An owned TCP socket.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool isOpen() const { return static_cast<bool>(fd_); }
  void close() { fd_.reset(); }

  // The port this socket is bound to, or -1.
  int localPort() const;

  // Send and receive time-outs (milliseconds, 0 = none).
  void setTimeouts(int receiveMs, int sendMs);

  // Sends everything; the byte count, or -1 when a send fails or times out.
  ssize_t sendAll(const char* data, size_t size);
  // Waits up to timeoutMs for data: bytes read, 0 when the peer closed,
  // -1 on failure, -2 on time-out.
  ssize_t receiveWithin(char* buffer, size_t size, int timeoutMs);
  // Stops sending (FIN) while the receive side stays open.
  void shutdownSend();

 private:
  unique_fd fd_;
};

// Whether text is an address listenTcp takes: a dotted IPv4 address of
// four numbers 0 to 255.
bool IsIPv4Address(const std::string& text);

// A listening IPv4 socket on address:port (port 0 picks one). Returns a
// closed socket and fills error on failure.
TcpSocket listenTcp(const std::string& address, int port, int backlog, std::string* error);

// A descriptor that ends a wait from another thread: signal() makes it
// readable until clear() (both thread-safe; a signal before the wait
// ends the next wait at once).
class WakeEvent {
 public:
  WakeEvent();
  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void signal();
  void clear();

 private:
  unique_fd fd_;
};

// Waits up to waitMs for a connection on one of the listening sockets
// (n of them), or until wakeFd (when not -1) becomes readable. When more
// than one is ready they take turns: *index names the listener taken last
// time (-1 or no index: none yet), and the scan starts after it. Returns
// the accepted socket and sets *index to the listener it came from; a
// closed socket (*index unchanged) when none came, accept failed or the
// wait was woken.
TcpSocket acceptWithin(const TcpSocket* const* listeners, int n, int waitMs, int* index, int wakeFd = -1);

}  // namespace platform::net
