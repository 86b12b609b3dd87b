#include "app/server/local_socket.h"

#include "app/server/server_limits.h"

namespace dovemark::server {

namespace sock = platform::sock;

TSocket::TSocket(sock::TcpSocket socket, int timeoutMs) : socket_(std::move(socket)), timeoutMs_(timeoutMs) {
  socket_.SetTimeouts(0, timeoutMs_);
}

int TSocket::Send(const char* data, int length) {
  if (!socket_.IsOpen() || length < 0) return -1;
  return static_cast<int>(socket_.SendAll(data, static_cast<size_t>(length)));
}

int TSocket::Recv(char* buffer, int size) {
  if (!socket_.IsOpen() || size <= 0) return -1;
  ssize_t n = socket_.ReceiveWithin(buffer, static_cast<size_t>(size), timeoutMs_);
  return n < 0 ? -1 : static_cast<int>(n);
}

void TSocket::Close() { socket_.Close(); }

void TSocket::ShutdownSend() { socket_.ShutdownSend(); }

TSocketListener::TSocketListener(std::string bindAddress, int timeoutMs, bool secondPortIsPort80)
    : bindAddress_(std::move(bindAddress)), timeoutMs_(timeoutMs), secondPortIsPort80_(secondPortIsPort80) {}

bool TSocketListener::Listen(int port, int port2) {
  CloseListeners();
  listeners_[0] = sock::ListenTcp(bindAddress_, port, kLocalListenBacklog, &error_);
  if (!listeners_[0].IsOpen()) return false;
  if (port2 != 0 || secondPortIsPort80_) {
    if (port2 < 0) port2 = 0;
    listeners_[1] = sock::ListenTcp(bindAddress_, port2, kLocalListenBacklog, &error_);
    if (!listeners_[1].IsOpen()) {
      CloseListeners();
      return false;
    }
  }
  return true;
}

int TSocketListener::Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) {
  const sock::TcpSocket* open[2];
  int n = 0, which = 0;
  for (auto& l : listeners_)
    if (l.IsOpen()) open[n++] = &l;
  if (n == 0) return -1;
  sock::TcpSocket s = sock::AcceptWithin(open, n, waitMs, &which);
  if (!s.IsOpen()) return 1;
  localPort = (which == 1 && secondPortIsPort80_) ? 80 : open[which]->LocalPort();
  out = std::make_unique<TSocket>(std::move(s), timeoutMs_);
  return 0;
}

void TSocketListener::CloseListeners() {
  for (auto& l : listeners_) l.Close();
}

}  // namespace dovemark::server
