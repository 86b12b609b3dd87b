// The socket interface every connection is served through, whichever
// listener accepted it (platform sockets on the local network, SDK
// sockets in the tunnel), and the listening half that a listener's accept
// loop drives.
#pragma once

#include <chrono>
#include <memory>

namespace dovemark::server {

// What Recv and RecvWithin return when their wait passed with nothing to
// read. Every other negative result is a failure.
constexpr int kRecvTimedOut = -2;

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual int Write(const char* data, int length) { return Send(data, length); }
  // Bytes sent (all of them), or a negative value on failure.
  virtual int Send(const char* data, int length) = 0;
  // Bytes received, 0 when the peer closed, kRecvTimedOut when the read
  // time-out passed (never before), -1 on failure.
  virtual int Recv(char* buffer, int size) = 0;
  // As Recv, but waits at most `wait` when that is shorter than the read
  // time-out (the head's own deadline). A wrapper without a wait of its
  // own reads as Recv does.
  virtual int RecvWithin(char* buffer, int size, std::chrono::milliseconds wait) {
    (void)wait;
    return Recv(buffer, size);
  }
  // Closes the connection; a second call does nothing.
  virtual void Close() = 0;
  // Ends the sending direction (the reply is complete) while reads go on.
  virtual void ShutdownSend() {}
  // Ends both directions from another thread: a read or write in progress
  // returns at once. The connection is closed later by its own thread.
  virtual void Shutdown() {}
};

// The socket wrappers' common base.
class TAsyncSocket : public OutputStream {};

// The listening half: platform sockets (TSocket) or SDK sockets (TQXSocket).
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  // Listens on port and, when not 0, on port2; true when listening.
  virtual bool Listen(int port, int port2) = 0;
  // Waits up to waitMs. 0: a new connection in out with the local port it
  // came in on; 1: none within the wait; -1: the wait failed at once (a
  // lost link), after which the loop pauses briefly.
  virtual int Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) = 0;
  virtual void CloseListeners() = 0;
  // From another thread: ends an Accept that waits, or the next one, at
  // once with 1 (none). A source that cannot be woken lets its wait run out.
  virtual void Interrupt() {}
};

}  // namespace dovemark::server
