// A web port the node refuses while its session is up (its port 80 does
// not listen while the node's Public mode is off): slirp would pass the
// node's reset on, and the browser would see its connection reset. As the
// node service answers a browser for an offline node, the far end answers
// such a connection instead: it plays the node's side of that one
// connection towards slirp (the handshake, an HTTP 503 with a short text
// that says why, the close) and keeps the connection off the tunnel.
//
// Only a reset that refuses a SYN slirp sent (RST with ACK, acknowledging
// that SYN) counts: a connection the node accepted and later aborts is
// reset as before. IPv4 only, the packets as IP datagrams without an
// Ethernet header; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qxstandin {

class RefusalAnswers {
 public:
  using Packets = std::vector<std::vector<std::uint8_t>>;

  // nodePorts: the node's web ports whose refusals are answered.
  explicit RefusalAnswers(std::vector<std::uint16_t> nodePorts) : nodePorts_(std::move(nodePorts)) {}

  // A packet slirp sends the node. True when it belongs to an answered
  // connection: it must not reach the node, and toSlirp holds what the
  // node's side answers. A SYN to a web port is noted (false: it goes on).
  bool fromSlirp(const std::uint8_t* packet, std::size_t length, Packets& toSlirp);
  // A packet of the node's. True when it refuses a noted SYN: it must not
  // reach slirp, which gets toSlirp instead.
  bool fromNode(const std::uint8_t* packet, std::size_t length, Packets& toSlirp);

  // The answer's text for a node port.
  static std::string TextFor(std::uint16_t nodePort);

  static constexpr std::size_t kMaxTracked = 256;

 private:
  struct Segment {
    std::uint32_t source = 0, destination = 0;  // network order
    std::uint16_t sourcePort = 0, destinationPort = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    std::size_t payload = 0;
  };
  // The connection as slirp sees it: slirp's address and port, the node's.
  struct Key {
    std::uint32_t slirp = 0, node = 0;
    std::uint16_t slirpPort = 0, nodePort = 0;
    bool operator==(const Key&) const = default;
  };
  struct Answered {
    Key key;
    std::uint32_t ourStart = 0;  // our SYN's sequence number
    std::uint32_t ourNext = 0;   // after the answer and its FIN
    std::uint32_t theirNext = 0;
  };
  struct Noted {
    Key key;
    std::uint32_t synSeq = 0;
  };

  static bool Parse(const std::uint8_t* packet, std::size_t length, Segment& out);
  static std::vector<std::uint8_t> Build(const Key& key, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                         const std::string& payload);
  bool WebPort(std::uint16_t port) const;
  void Answer(const Answered& a, Packets& toSlirp) const;

  const std::vector<std::uint16_t> nodePorts_;  // host order
  std::mutex mutex_;
  std::deque<Noted> noted_;        // guarded by mutex_; SYNs the node has not answered yet, the latest last
  std::deque<Answered> answered_;  // guarded by mutex_
};

}  // namespace qxstandin
