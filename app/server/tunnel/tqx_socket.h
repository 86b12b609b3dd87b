// An accepted connection on the tunnel: the SDK socket behind the common
// socket interface. Each connection waits on a selector of its own, so
// that every read is bounded by the read time-out and ends at once when
// the tunnel is lost. The wrapper owns the SDK socket and the selector.
#pragma once

#include "app/server/output_stream.h"
#include "lib/sdk/include/IQuexwaySelector.h"
#include "lib/sdk/include/IQuexwaySocket.h"

namespace dovemark::server {

class TQXSocket : public TAsyncSocket {
 public:
  explicit TQXSocket(int timeoutMs) : timeoutMs_(timeoutMs) {}
  ~TQXSocket() override;
  TQXSocket(const TQXSocket&) = delete;
  TQXSocket& operator=(const TQXSocket&) = delete;

  // Takes ownership of an accepted socket and watches it for reading on a
  // new selector. False (the socket destroyed) when no selector can be made.
  bool Attach(Kstn::QX::Sdk::IQuexwaySocket* socket);

  int Send(const char* data, int length) override;
  // Waits up to the read time-out; -1 when it passed or the tunnel is lost.
  int Recv(char* buffer, int size) override;
  void Close() override;
  void ShutdownSend() override;

 private:
  int timeoutMs_;
  Kstn::QX::Sdk::IQuexwaySocket* socket_ = nullptr;
  Kstn::QX::Sdk::IQuexwaySelector* selector_ = nullptr;
  bool closed_ = false;
};

}  // namespace dovemark::server
