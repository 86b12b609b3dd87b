// The socket wrappers over the platform's own sockets (the local network):
// an accepted connection, and the listening half on one or two ports.
#pragma once

#include <string>

#include "app/server/output_stream.h"
#include "platform/net/tcp_socket.h"

namespace dovemark::server {

// An accepted platform connection. Reads wait at most the read time-out;
// writes give up after the same time, so a client that stops reading
// cannot hold a connection for ever.
class TSocket : public TAsyncSocket {
 public:
  TSocket(platform::net::TcpSocket socket, int timeoutMs);
  int Send(const char* data, int length) override;
  int Recv(char* buffer, int size) override;
  int RecvWithin(char* buffer, int size, std::chrono::milliseconds wait) override;
  void Close() override;
  void ShutdownSend() override;
  void Shutdown() override;

 private:
  platform::net::TcpSocket socket_;
  int timeoutMs_;
};

// Listens on the local network. A connection on the second port can be
// reported as local port 80, so that a test reaches the public website's
// rules without a privileged port.
class TSocketListener : public ConnectionSource {
 public:
  TSocketListener(std::string bindAddress, int timeoutMs, bool secondPortIsPort80);
  bool Listen(int port, int port2) override;
  int Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) override;
  void CloseListeners() override;
  void Interrupt() override { wake_.signal(); }

  // The ports actually bound (after port 0), -1 when not listening.
  int BoundPort(int index) const { return listeners_[index].isOpen() ? listeners_[index].localPort() : -1; }
  const std::string& Error() const { return error_; }

 private:
  std::string bindAddress_;
  int timeoutMs_;
  bool secondPortIsPort80_;
  platform::net::TcpSocket listeners_[2];
  int lastTaken_ = -1;  // the listener of the last accept: both ports take turns
  platform::net::WakeEvent wake_;
  std::string error_;
};

}  // namespace dovemark::server
