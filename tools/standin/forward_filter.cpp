/*
 * Decides which IP packets from the node may reach slirp. fromSlirp records, in a bounded
 * most-recent list, the address and port of each sender of a UDP datagram slirp hands over for a
 * forward port. nodeMayPass admits TCP segments other than a bare SYN, and UDP from a forward port
 * to a recorded sender. It remembers the fragment ids of passed datagrams so their later pieces
 * follow. One parser serves both, storing IPv4 addresses in the last four bytes of the 16-byte
 * arrays; one mutex guards both lists.
 */
#include "tools/standin/forward_filter.h"

#include <algorithm>
#include <cstring>

namespace qxstandin {

namespace {

constexpr int kTcp = 6, kUdp = 17, kFragment = 44;
constexpr size_t kMaxPeers = 256, kMaxFragmentIds = 64;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

template <typename T>
void remember(std::deque<T>& list, const T& value, size_t limit) {
  // A duplicate is neither added again nor moved. Past the limit the oldest entry goes: the 257th
  // distinct peer evicts the first.
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(value);
  if (list.size() > limit) list.pop_front();
}

}  // namespace

bool ForwardFilter::parse(const uint8_t* p, size_t n, Parsed* out) {
  if (n < 20) return false;
  if ((p[0] >> 4) == 4) {
    // The header length counts 32-bit words: 5 gives 20 bytes.
    const size_t hl = static_cast<size_t>(p[0] & 15) * 4;
    if (hl < 20 || n < hl) return false;
    out->protocol = p[9];
    std::memcpy(out->source.data() + 12, p + 12, 4);
    std::memcpy(out->destination.data() + 12, p + 16, 4);
    const uint16_t fragment = load16(p + 6);
    // 0x3fff covers the more-fragments flag and the offset, so a first piece also counts as a
    // fragment; only offset 0 carries the transport header.
    out->fragment = (fragment & 0x3fff) != 0;
    out->fragmentId = load16(p + 4);
    if ((fragment & 0x1fff) == 0) {
      out->transport = p + hl;
      out->transportLength = n - hl;
    }
    return true;
  }
  if ((p[0] >> 4) != 6 || n < 40) return false;
  std::memcpy(out->source.data(), p + 8, 16);
  std::memcpy(out->destination.data(), p + 24, 16);
  out->protocol = p[6];
  size_t at = 40;
  if (out->protocol == kFragment) {
    if (n < 48) return false;
    out->protocol = p[40];
    out->fragment = true;
    out->fragmentId = static_cast<uint32_t>(p[44]) << 24 | p[45] << 16 | p[46] << 8 | p[47];
    at = 48;
    // A nonzero offset in the fragment header means a later piece.
    if ((load16(p + 42) & 0xfff8) != 0) return true;  // a later piece: no transport header
  }
  out->transport = p + at;
  out->transportLength = n - at;
  return true;
}

bool ForwardFilter::forwardPort(uint16_t port) const {
  return std::find(udpNodePorts_.begin(), udpNodePorts_.end(), port) != udpNodePorts_.end();
}

void ForwardFilter::fromSlirp(const uint8_t* packet, size_t length) {
  Parsed p;
  if (!parse(packet, length, &p) || p.protocol != kUdp || !p.transport || p.transportLength < 8) return;
  uint16_t sport, dport;
  // Ports are copied as raw bytes in network order, matching udpNodePorts_ and Peer::port.
  std::memcpy(&sport, p.transport, 2);
  std::memcpy(&dport, p.transport + 2, 2);
  if (!forwardPort(dport)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  remember(peers_, Peer{p.source, sport}, kMaxPeers);
}

bool ForwardFilter::nodeMayPass(const uint8_t* packet, size_t length) {
  Parsed p;
  if (!parse(packet, length, &p)) return false;
  if (p.protocol == kTcp) {
    // The node's stack never fragments a segment: a piece without its
    // header is nothing slirp needs.
    if (!p.transport || p.transportLength < 14) return false;
    const uint8_t flags = p.transport[13];
    return !((flags & 0x02) && !(flags & 0x10));  // no bare SYN: the node opens nothing
  }
  if (p.protocol != kUdp) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A piece without its transport header passes only if its datagram's first piece passed. IPv4
  // ids (16 bits) and IPv6 ids (32 bits) share this list.
  if (!p.transport) return std::find(fragmentIds_.begin(), fragmentIds_.end(), p.fragmentId) != fragmentIds_.end();
  if (p.transportLength < 8) return false;
  uint16_t sport, dport;
  std::memcpy(&sport, p.transport, 2);
  std::memcpy(&dport, p.transport + 2, 2);
  // The reply must come from a forward port and go to an address and port that fromSlirp recorded
  // for it.
  if (!forwardPort(sport) ||
      std::find(peers_.begin(), peers_.end(), Peer{p.destination, dport}) == peers_.end())
    return false;
  if (p.fragment) remember(fragmentIds_, p.fragmentId, kMaxFragmentIds);
  return true;
}

}  // namespace qxstandin
