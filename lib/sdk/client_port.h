// The stack's view of the session client: frames for the tunnel output,
// taken from the client's pool without waiting.
#pragma once

#include <mutex>
#include <vector>

#include "lib/client/client.h"
#include "lib/stack/if/tunnel_glue.h"

namespace Kstn::QX::Sdk {

class ClientFramePort : public Kstn::System::Net::tunnel_client_port {
 public:
  explicit ClientFramePort(Kstn::QX::Protocol::CQXClient* client) : client_(client) {}

  void* try_alloc_frame(uint8_t** payload) override;
  void queue_frame(void* frame, int length) override;
  void release_frame(void* frame) override;

 private:
  Kstn::QX::Protocol::CQXClient* const client_;  // outlives every published reference
  // Frames taken and not used; handed out again first. The client has no
  // way to take a frame back other than sending it.
  std::mutex spareLock_;
  std::vector<Kstn::QX::Protocol::TunnelFrame*> spare_;  // guarded by spareLock_
};

}  // namespace Kstn::QX::Sdk
