/*
 * Plays the node's side of a TCP connection that the node refused, so that slirp sees an HTTP 503
 * instead of a reset. fromSlirp notes each bare SYN to a web port in noted_. When fromNode then
 * sees the node's RST+ACK for exactly that SYN, the entry moves to answered_ and a SYN+ACK plus
 * one segment carrying the answer and FIN go back to slirp. Later slirp segments of that
 * connection are absorbed and acknowledged here. One mutex guards both deques, and each holds at
 * most kMaxTracked entries, the oldest dropped first.
 */
#include "tools/standin/refusal_answer.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace qxstandin {

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// Big-endian read, as TCP carries its sequence and acknowledgement numbers.
std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void Write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void Write32(std::uint8_t* p, std::uint32_t v) {
  Write16(p, static_cast<std::uint16_t>(v >> 16));
  Write16(p + 2, static_cast<std::uint16_t>(v));
}

// Ones'-complement sum of big-endian 16-bit words; an odd last byte counts as the high byte of a
// word padded with zero. sum lets the pseudo-header's sum be carried into the segment's.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

// Folds carries back in, then complements. Example: 0x1ffff becomes 0xffff + 1 = 0x10000, then
// 0x0001, and the result is 0xfffe.
std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A fixed value stands in when RAND_bytes fails, so an answer still goes out.
std::uint32_t RandomStart() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0x2f6e8a11;
  return value;
}

// Whether a comes after b in sequence space.
bool After(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

// Port 80 gets its own text; any other port is named in the sentence.
std::string RefusalAnswers::TextFor(std::uint16_t nodePort) {
  if (nodePort == 80) return "The node publishes no public website.\n";
  return "The node does not serve on its port " + std::to_string(nodePort) + ".\n";
}

bool RefusalAnswers::Parse(const std::uint8_t* p, std::size_t length, Segment& out) {
  // Fewer than 20 bytes, not version 4, or not protocol 6 (TCP) is not parsed.
  if (length < 20 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = (p[0] & 15u) * 4u;
  const std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
  // A fragment is left alone: what is answered here fits in one datagram.
  if (ihl < 20 || total < ihl + 20 || total > length || ((p[6] & 0x3f) | p[7]) != 0) return false;
  const std::uint8_t* t = p + ihl;
  const std::size_t offset = (t[12] >> 4) * 4u;
  if (offset < 20 || ihl + offset > total) return false;
  // Addresses are copied as raw bytes and stay in network order, as Key compares them.
  std::memcpy(&out.source, p + 12, 4);
  std::memcpy(&out.destination, p + 16, 4);
  out.sourcePort = static_cast<std::uint16_t>(t[0] << 8 | t[1]);
  out.destinationPort = static_cast<std::uint16_t>(t[2] << 8 | t[3]);
  out.seq = Read32(t + 4);
  out.ack = Read32(t + 8);
  out.flags = t[13];
  // TCP payload length, from the IP total length rather than from length, so Ethernet padding
  // after the datagram is not counted.
  out.payload = total - ihl - offset;
  return true;
}

// Builds a datagram from the node to slirp: a 20-byte IPv4 header and a 20-byte TCP header without
// options, then payload.
std::vector<std::uint8_t> RefusalAnswers::Build(const Key& key, std::uint32_t seq, std::uint32_t ack,
                                                std::uint8_t flags, const std::string& payload) {
  const std::size_t tcpLength = 20 + payload.size();
  std::vector<std::uint8_t> p(20 + tcpLength, 0);
  p[0] = 0x45;
  Write16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], &key.node, 4);
  std::memcpy(&p[16], &key.slirp, 4);
  // The header checksum is computed once every header field is set; its own field is still zero
  // from the vector's initialisation.
  Write16(&p[10], Fold(Sum(p.data(), 20)));
  std::uint8_t* t = &p[20];
  Write16(t, key.nodePort);
  Write16(t + 2, key.slirpPort);
  Write32(t + 4, seq);
  Write32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  Write16(t + 14, 65535);
  std::memcpy(t + 20, payload.data(), payload.size());
  // Pseudo-header: source, destination, a zero byte, protocol 6, and the TCP length.
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &key.node, 4);
  std::memcpy(pseudo + 4, &key.slirp, 4);
  pseudo[9] = 6;
  Write16(pseudo + 10, static_cast<std::uint16_t>(tcpLength));
  Write16(t + 16, Fold(Sum(t, tcpLength, Sum(pseudo, sizeof pseudo))));
  return p;
}

bool RefusalAnswers::WebPort(std::uint16_t port) const {
  return std::find(nodePorts_.begin(), nodePorts_.end(), port) != nodePorts_.end();
}

// Our SYN+ACK takes ourStart, so the answer's bytes start at ourStart + 1.
void RefusalAnswers::Answer(const Answered& a, Packets& toSlirp) const {
  const std::string text = TextFor(a.key.nodePort);
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  toSlirp.push_back(Build(a.key, a.ourStart, a.theirNext, kSyn | kAck, ""));
  // The answer goes out at once, before the request has come (as for an
  // offline node), and the node's side closes after it.
  toSlirp.push_back(Build(a.key, a.ourStart + 1, a.theirNext, kPsh | kAck | kFin, answer));
}

// Returns false, letting the packet go on to the node, for anything not addressed to a web port
// and for anything of a connection not yet answered.
bool RefusalAnswers::fromSlirp(const std::uint8_t* packet, std::size_t length, Packets& toSlirp) {
  Segment s;
  if (!Parse(packet, length, s) || !WebPort(s.destinationPort)) return false;
  const Key key{s.source, s.destination, s.sourcePort, s.destinationPort};
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(answered_.begin(), answered_.end(), [&](const Answered& a) { return a.key == key; });
  if (it != answered_.end()) {
    if (s.flags & kRst) {
      answered_.erase(it);
    } else if (s.flags & kSyn) {
      // A repeated SYN means our SYN+ACK was lost; the whole answer is sent again from the same
      // sequence numbers.
      Answer(*it, toSlirp);  // slirp did not get the first
    } else {
      // Sequence space slirp used: payload bytes plus one for a FIN. A bare ACK uses none and is
      // absorbed without a reply.
      const std::uint32_t taken = static_cast<std::uint32_t>(s.payload) + ((s.flags & kFin) ? 1 : 0);
      if (taken != 0) {
        // After keeps theirNext from moving back when a segment is retransmitted.
        if (After(s.seq + taken, it->theirNext)) it->theirNext = s.seq + taken;
        toSlirp.push_back(Build(key, it->ourNext, it->theirNext, kAck, ""));
      }
      // Slirp's FIN closes the second half of the connection, so the entry is removed once that
      // FIN is acknowledged.
      if (s.flags & kFin) answered_.erase(it);
    }
    return true;
  }
  // Only a SYN without ACK or RST is noted. A repeated SYN replaces its older entry, so it moves
  // to the back with the latest sequence number.
  if ((s.flags & (kSyn | kAck | kRst)) == kSyn) {
    noted_.erase(std::remove_if(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.key == key; }),
                 noted_.end());
    noted_.push_back({key, s.seq});
    if (noted_.size() > kMaxTracked) noted_.pop_front();
  }
  return false;
}

bool RefusalAnswers::fromNode(const std::uint8_t* packet, std::size_t length, Packets& toSlirp) {
  Segment s;
  if (!Parse(packet, length, s) || !WebPort(s.sourcePort)) return false;
  // The node's source is slirp's destination, so the key is built with the two swapped to match
  // what fromSlirp noted.
  const Key key{s.destination, s.source, s.destinationPort, s.sourcePort};
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.key == key; });
  if (it == noted_.end()) return false;
  // Only a refusal of that very SYN counts: RST with ACK acknowledging synSeq + 1. Any other reply
  // ends the note.
  if ((s.flags & (kRst | kAck)) == (kRst | kAck) && s.ack == it->synSeq + 1) {
    Answered a;
    a.key = key;
    a.ourStart = RandomStart();
    a.theirNext = it->synSeq + 1;
    noted_.erase(it);
    Answer(a, toSlirp);
    // Sequence space taken by the answer (its bytes) and by its FIN.
    a.ourNext = a.ourStart + 1 + static_cast<std::uint32_t>(toSlirp.back().size() - 40) + 1;
    answered_.push_back(a);
    if (answered_.size() > kMaxTracked) answered_.pop_front();
    return true;
  }
  // The node took the connection (or answered otherwise): nothing to do.
  noted_.erase(it);
  return false;
}

}  // namespace qxstandin
