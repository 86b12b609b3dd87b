/*
 * Adapts platform TCP sockets to the server's socket and listener interfaces. TSocket sends whole
 * buffers and receives under a deadline, turning the platform's wait results into byte counts, -1
 * or kRecvTimedOut. TSocketListener binds one or two ports and accepts from whichever is ready. A
 * wake event lets Interrupt cut a pending accept short.
 */
#include "app/server/local_socket.h"

#include "app/server/server_limits.h"
#include "app/server/socket_wait.h"

namespace dovemark::server {

namespace net = platform::net;

TSocket::TSocket(net::TcpSocket socket, int timeoutMs) : socket_(std::move(socket)), timeoutMs_(timeoutMs) {
  // Reads take their limit per call in RecvWithin instead.
  socket_.setTimeouts(0, timeoutMs_);
}

int TSocket::Send(const char* data, int length) {
  if (!socket_.isOpen() || length < 0) return -1;
  return static_cast<int>(socket_.sendAll(data, static_cast<size_t>(length)));
}

int TSocket::Recv(char* buffer, int size) { return RecvWithin(buffer, size, std::chrono::milliseconds(timeoutMs_)); }

// The deadline comes from the fixed time-out and the caller's wait together, and it holds across
// retries. A -2 from the platform is a wait that ended with nothing to read; it is retried while
// time remains and becomes kRecvTimedOut once none is left.
int TSocket::RecvWithin(char* buffer, int size, std::chrono::milliseconds wait) {
  if (!socket_.isOpen() || size <= 0) return -1;
  const WaitClock::time_point deadline = ReadDeadline(timeoutMs_, wait);
  for (;;) {
    const ssize_t n = socket_.receiveWithin(buffer, static_cast<size_t>(size), MsLeft(deadline));
    // Zero is returned as is, distinct from the time-out value.
    if (n >= 0) return static_cast<int>(n);
    if (n != -2) return -1;
    // A wake-up with nothing to read is no time-out while time is left.
    if (MsLeft(deadline) == 0) return kRecvTimedOut;
  }
}

void TSocket::Close() { socket_.close(); }

void TSocket::ShutdownSend() { socket_.shutdownSend(); }

void TSocket::Shutdown() { net::shutdownSocket(socket_.fd()); }

TSocketListener::TSocketListener(std::string bindAddress, int timeoutMs, bool secondPortIsPort80)
    : bindAddress_(std::move(bindAddress)), timeoutMs_(timeoutMs), secondPortIsPort80_(secondPortIsPort80) {}

// The second port is opened when one is asked for, or whenever it stands in for port 80; a
// negative port2 becomes 0, so the platform picks a free port. If the second bind fails, the first
// is closed too and error_ keeps the reason.
bool TSocketListener::Listen(int port, int port2) {
  CloseListeners();
  listeners_[0] = net::listenTcp(bindAddress_, port, kLocalListenBacklog, &error_);
  if (!listeners_[0].isOpen()) return false;
  if (port2 != 0 || secondPortIsPort80_) {
    if (port2 < 0) port2 = 0;
    listeners_[1] = net::listenTcp(bindAddress_, port2, kLocalListenBacklog, &error_);
    if (!listeners_[1].isOpen()) {
      CloseListeners();
      return false;
    }
  }
  return true;
}

// Returns -1 with no open listener, 1 when nothing was accepted (the wait ran out or Interrupt
// woke it) and 0 with out and localPort set.
int TSocketListener::Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) {
  const net::TcpSocket* open[2];
  int n = 0;
  for (auto& l : listeners_)
    if (l.isOpen()) open[n++] = &l;
  if (n == 0) return -1;
  // Passing lastTaken_ back lets the platform alternate between the two ports, so a busy one
  // cannot starve the other.
  net::TcpSocket s = net::acceptWithin(open, n, waitMs, &lastTaken_, wake_.fd());
  if (!s.isOpen()) {
    wake_.clear();  // a stop request, if that was it, is the loop's to see
    return 1;
  }
  const int which = lastTaken_;
  // The index is into open, which matches listeners_ only while the first listener is open, as
  // Listen ensures.
  localPort = (which == 1 && secondPortIsPort80_) ? 80 : open[which]->localPort();
  out = std::make_unique<TSocket>(std::move(s), timeoutMs_);
  return 0;
}

void TSocketListener::CloseListeners() {
  for (auto& l : listeners_) l.close();
}

}  // namespace dovemark::server
