// What the node may send into libslirp when the far end runs slirp without
// its restricted mode (which would drop every answer to a UDP host
// forward): a TCP segment that does not open a connection (slirp's TCP
// forwards are opened from the host's side), and a UDP datagram from a
// UDP forward's node port back to a sender slirp delivered from on that
// forward (its fragments included). Everything else the node sends is
// dropped, so that, as in restricted mode, nothing the node starts leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qxstandin {

class ForwardFilter {
 public:
  explicit ForwardFilter(std::vector<uint16_t> udpNodePorts) : udpNodePorts_(std::move(udpNodePorts)) {}

  // An IP packet slirp hands to the node: a datagram to a forward's port
  // makes its sender one the node may answer.
  void fromSlirp(const uint8_t* packet, size_t length);
  // Whether an IP packet of the node's may go to slirp.
  bool nodeMayPass(const uint8_t* packet, size_t length);

 private:
  struct Peer {
    std::array<uint8_t, 16> address;
    uint16_t port;  // network order
    bool operator==(const Peer&) const = default;
  };
  // The transport header of a packet and what it needs to find it: 0 when
  // the packet is not IPv4 or IPv6, or too short.
  struct Parsed {
    int protocol = -1;
    const uint8_t* transport = nullptr;  // null for a fragment without it
    size_t transportLength = 0;
    std::array<uint8_t, 16> source{}, destination{};
    bool fragment = false;   // a piece of a larger datagram
    uint32_t fragmentId = 0;
  };
  static bool parse(const uint8_t* packet, size_t length, Parsed* out);
  bool forwardPort(uint16_t port) const;

  const std::vector<uint16_t> udpNodePorts_;  // network order
  std::mutex mutex_;
  std::deque<Peer> peers_;            // guarded by mutex_; the most recent last
  std::deque<uint32_t> fragmentIds_;  // guarded by mutex_; datagrams whose first piece passed
};

}  // namespace qxstandin
