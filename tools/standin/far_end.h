// The far end of a tunnel session: where the client's packets go and
// where packets for the client come from. One far end per session; the
// stand-in starts it after the LINK reply and stops it when the session
// ends. Echo reflects every packet; a TUN device or libslirp plug in
// behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/standin/config.h"

namespace qxstandin {

struct SessionInfo {
  int number = 0;            // the stand-in's session number, from 1
  std::string account;
  Mode mode = Mode::Ppp;
  int protocolVersion = 0;   // PPP: the version in the frame headers
  std::string ipAddr;        // the IPADDR line given to the client
};

class FarEnd {
 public:
  // Sends one packet (PPP) or Ethernet frame (hub) to the client as a data
  // frame; may be called from any thread until stop() returns. Packets
  // of 0 or more than 4095 bytes are dropped and counted in the transcript.
  // `more`: further packets follow at once from the same thread (the last
  // of them comes with false); the stand-in may then write them together.
  using ToClient = std::function<void(const std::uint8_t* data, std::size_t size, bool more)>;

  virtual ~FarEnd() = default;
  // false refuses the session (the reason goes to the transcript).
  virtual bool start(ToClient toClient, std::string& error) = 0;
  // A packet from the client; called on the session's reader thread.
  virtual void deliver(const std::uint8_t* data, std::size_t size) = 0;
  // After this returns, toClient is not called again.
  virtual void stop() = 0;
};

using FarEndFactory = std::function<std::unique_ptr<FarEnd>(const SessionInfo&)>;

// Reflects every packet back to the client.
std::unique_ptr<FarEnd> makeEchoFarEnd();

}  // namespace qxstandin
