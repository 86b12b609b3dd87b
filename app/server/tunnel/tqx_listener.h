// The tunnel listener's listening half: SDK stream sockets on one or two
// ports of the tunnel address, one selector over them, and accepted
// connections wrapped as TQXSocket.
//
// The selector also watches a wake-up socket of its own: an SDK stream
// socket that is bound but never connects or listens (nothing from the
// tunnel reaches it). Interrupt shuts its receiving side down, which makes
// it readable and ends the selector's wait at once; the accept thread then
// replaces it with a fresh one.
#pragma once

#include <mutex>
#include <string>

#include "app/server/output_stream.h"
#include "lib/sdk/include/IQuexwaySdk.h"
#include "lib/sdk/include/IQuexwaySelector.h"
#include "lib/sdk/include/IQuexwaySocket.h"

namespace dovemark::server {

class TQXSocketListener : public ConnectionSource {
 public:
  // The last failure of Listen.
  enum Error { kNone = 0, kCreateSocket = 11, kNoSelector = 12, kListen = 18 };

  // timeoutMs: the read time-out of every accepted connection.
  TQXSocketListener(Kstn::QX::Sdk::IQuexwaySdk& sdk, int timeoutMs);
  ~TQXSocketListener() override;

  bool Listen(int port, int port2) override;
  int Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) override;
  void CloseListeners() override;
  void Interrupt() override;

  int LastError() const { return error_; }
  // What failed, with the SDK's code and its name.
  const std::string& ErrorText() const { return errorText_; }

 private:
  Kstn::QX::Sdk::IQuexwaySdk& sdk_;
  int timeoutMs_;
  // A new wake-up socket on the selector (accept thread, or Listen).
  bool ArmWake();
  void DropWake();

  Kstn::QX::Sdk::IQuexwaySocket* sockets_[2] = {nullptr, nullptr};
  Kstn::QX::Sdk::IQuexwaySelector* selector_ = nullptr;
  // Replaced by the thread that owns the selector; Interrupt reads it from
  // another thread.
  std::mutex wakeLock_;
  Kstn::QX::Sdk::IQuexwaySocket* wake_ = nullptr;  // guarded by wakeLock_
  int error_ = kNone;
  std::string errorText_;
};

}  // namespace dovemark::server
