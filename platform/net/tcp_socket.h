// The platform's TCP sockets as the tunnel client's transports need them:
// resolve a host and port, create a TCP socket, no-delay and address reuse,
// connect within a time limit, non-blocking mode, send without SIGPIPE,
// receive, wait for readiness (poll, so any descriptor number works),
// shut down, close, and the would-block test.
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

}  // namespace platform::net
