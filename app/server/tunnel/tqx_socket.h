// An accepted connection on the tunnel: the SDK socket behind the common
// socket interface. The socket is non-blocking and each connection waits
// on selectors of its own, so that every read, and every write that makes
// no progress, is bounded by the read time-out (a client that stops
// reading cannot hold a connection for ever) and ends at once when the
// tunnel is lost. The wrapper owns the SDK socket and its selectors.
#pragma once

#include <functional>

#include "app/server/output_stream.h"
#include "lib/sdk/include/IQuexwaySelector.h"
#include "lib/sdk/include/IQuexwaySocket.h"

namespace dovemark::server {

class TQXSocket : public TAsyncSocket {
 public:
  // Where the wrapper's selectors come from: the SDK's creator, or a
  // test's selector that wakes as the stack's may.
  using SelectorMaker = std::function<Kstn::QX::Sdk::IQuexwaySelector*()>;

  explicit TQXSocket(int timeoutMs);
  TQXSocket(int timeoutMs, SelectorMaker makeSelector);
  ~TQXSocket() override;
  TQXSocket(const TQXSocket&) = delete;
  TQXSocket& operator=(const TQXSocket&) = delete;

  // Takes ownership of an accepted socket and watches it for reading on a
  // new selector. False (the socket destroyed) when no selector can be made.
  bool Attach(Kstn::QX::Sdk::IQuexwaySocket* socket);

  // All of the bytes, or -1 when the time-out passed without progress.
  int Send(const char* data, int length) override;
  // Waits up to the read time-out: kRecvTimedOut once it has passed, -1
  // when the tunnel is lost.
  int Recv(char* buffer, int size) override;
  int RecvWithin(char* buffer, int size, std::chrono::milliseconds wait) override;
  void Close() override;
  void ShutdownSend() override;
  void Shutdown() override;

 private:
  int timeoutMs_;
  SelectorMaker makeSelector_;
  Kstn::QX::Sdk::IQuexwaySocket* socket_ = nullptr;
  Kstn::QX::Sdk::IQuexwaySelector* selector_ = nullptr;       // reading
  Kstn::QX::Sdk::IQuexwaySelector* writeSelector_ = nullptr;  // made at the first full send buffer
  bool closed_ = false;
};

}  // namespace dovemark::server
