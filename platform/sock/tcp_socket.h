// Platform TCP sockets for the local listener: an owned descriptor,
// listening with SO_REUSEADDR, accepting with a bounded poll wait, and
// reads and writes that never block for ever and never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::sock {

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // The port this socket is bound to, or -1.
  int LocalPort() const;

  // Send and receive time-outs (milliseconds, 0 = none).
  void SetTimeouts(int receiveMs, int sendMs);

  // Sends everything; the byte count, or -1 when a send fails or times out.
  ssize_t SendAll(const char* data, size_t size);
  // Waits up to timeoutMs for data: bytes read, 0 when the peer closed,
  // -1 on failure, -2 on time-out.
  ssize_t ReceiveWithin(char* buffer, size_t size, int timeoutMs);
  // Stops sending (FIN) while the receive side stays open.
  void ShutdownSend();

 private:
  int fd_ = -1;
};

// A listening IPv4 socket on address:port (port 0 picks one). Returns a
// closed socket and fills error on failure.
TcpSocket ListenTcp(const std::string& address, int port, int backlog, std::string* error);

// Waits up to waitMs for a connection on one of the listening sockets
// (n of them). Returns the accepted socket and the index of the listener
// it came from; a closed socket when none came or accept failed.
TcpSocket AcceptWithin(const TcpSocket* const* listeners, int n, int waitMs, int* index);

}  // namespace platform::sock
