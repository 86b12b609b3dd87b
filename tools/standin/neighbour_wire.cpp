/*
 * Recognises ICMPv6 in Ethernet frames and answers Neighbour Solicitations for a given set of
 * addresses with a ready-to-send Neighbour Advertisement frame. icmpv6Of checks the Ethernet and
 * IPv6 framing that every other entry point relies on. answerNeighbourSolicitation checks the hop
 * limit, checksum, target, options and duplicate-address rules, then builds the reply, or returns
 * an empty vector. icmpv6Checksum both verifies incoming messages and signs the reply.
 * linkLocalFromMac derives an fe80:: address from a MAC.
 */
#include "tools/standin/neighbour_wire.h"

#include <algorithm>
#include <cstring>

namespace qxstandin {

namespace {

constexpr std::size_t kEthernetHeader = 14, kIpv6Header = 40;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kSolicitation = 135, kAdvertisement = 136;
constexpr std::uint8_t kOptionSourceLinkLayer = 1, kOptionTargetLinkLayer = 2;

Ipv6Address addressAt(const std::uint8_t* p) {
  Ipv6Address a;
  std::memcpy(a.data(), p, 16);
  return a;
}

bool isUnspecified(const Ipv6Address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

bool isMulticast(const Ipv6Address& a) { return a[0] == 0xff; }

// ff02::1:ffXX:XXXX for the last three bytes of target.
bool isSolicitedNodeOf(const Ipv6Address& group, const Ipv6Address& target) {
  // For example, a target ending in cd:12:34 matches the group ff02::1:ffcd:1234.
  static const std::uint8_t prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  return std::memcmp(group.data(), prefix, 13) == 0 && std::memcmp(group.data() + 13, target.data() + 13, 3) == 0;
}

// The IPv6 header and ICMPv6 message of an Ethernet frame carrying an
// ICMPv6 message directly (no extension headers), or null.
const std::uint8_t* icmpv6Of(const std::uint8_t* frame, std::size_t length, std::size_t& messageLength) {
  // The frame needs room for both headers plus the ICMPv6 type, code and checksum.
  if (frame == nullptr || length < kEthernetHeader + kIpv6Header + 4) return nullptr;
  if ((frame[12] << 8 | frame[13]) != kEtherTypeIpv6) return nullptr;
  const std::uint8_t* ip = frame + kEthernetHeader;
  // The frame needs version 6 and a next header of ICMPv6; a frame with extension headers is
  // refused.
  if ((ip[0] >> 4) != 6 || ip[6] != kIcmpv6) return nullptr;
  const std::size_t payload = static_cast<std::size_t>(ip[4] << 8 | ip[5]);
  // The IPv6 payload length must fit in the frame; Ethernet padding beyond it is ignored.
  if (payload < 4 || payload > length - kEthernetHeader - kIpv6Header) return nullptr;
  messageLength = payload;
  return ip;
}

}  // namespace

std::uint16_t icmpv6Checksum(const Ipv6Address& source, const Ipv6Address& destination, const std::uint8_t* message,
                             std::size_t length) {
  std::uint32_t sum = 0;
  auto add = [&sum](const std::uint8_t* p, std::size_t n) {
    // The data is summed as big-endian 16-bit words, and an odd last byte is padded with a zero
    // low byte.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  };
  add(source.data(), 16);
  add(destination.data(), 16);
  // The pseudo-header carries the length as 32 bits, added here as two 16-bit halves.
  sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
  sum += kIcmpv6;
  // The message with its checksum field (bytes 2 and 3) left out.
  add(message, std::min<std::size_t>(length, 2));
  if (length > 4) add(message + 4, length - 4);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Builds a modified EUI-64 address; for example, MAC 02:00:00:00:00:01 gives fe80::ff:fe00:1.
Ipv6Address linkLocalFromMac(const MacAddress& mac) {
  Ipv6Address a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[8] = static_cast<std::uint8_t>(mac[0] ^ 0x02);
  a[9] = mac[1];
  a[10] = mac[2];
  a[11] = 0xff;
  a[12] = 0xfe;
  a[13] = mac[3];
  a[14] = mac[4];
  a[15] = mac[5];
  return a;
}

int neighbourDiscoveryType(const std::uint8_t* frame, std::size_t length) {
  std::size_t messageLength = 0;
  const std::uint8_t* ip = icmpv6Of(frame, length, messageLength);
  if (ip == nullptr) return 0;
  const int type = ip[kIpv6Header];
  // Types 133 to 137 are the Neighbour Discovery messages; any other type gives 0.
  return type >= 133 && type <= 137 ? type : 0;
}

std::vector<std::uint8_t> answerNeighbourSolicitation(const std::uint8_t* frame, std::size_t length,
                                                      const std::vector<Ipv6Address>& targets,
                                                      const MacAddress& mac) {
  std::size_t messageLength = 0;
  const std::uint8_t* ip = icmpv6Of(frame, length, messageLength);
  // The 24 bytes are type, code, checksum, 4 reserved bytes and the 16-byte target.
  if (ip == nullptr || messageLength < 24) return {};
  const std::uint8_t* ns = ip + kIpv6Header;
  // A hop limit of 255 shows the solicitation was not forwarded by a router.
  if (ns[0] != kSolicitation || ns[1] != 0 || ip[7] != 255) return {};
  const Ipv6Address source = addressAt(ip + 8), destination = addressAt(ip + 24), target = addressAt(ns + 8);
  const std::uint16_t carried = static_cast<std::uint16_t>(ns[2] << 8 | ns[3]);
  if (carried != icmpv6Checksum(source, destination, ns, messageLength)) return {};
  if (isMulticast(target)) return {};
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) return {};
  // Options: each at least 8 bytes, none of length 0.
  bool sourceLinkLayer = false;
  // Options start after the 24-byte fixed part, and each option's length counts 8-byte units; a
  // zero length would never advance, so it is refused.
  for (std::size_t at = 24; at < messageLength;) {
    if (messageLength - at < 2 || ns[at + 1] == 0) return {};
    const std::size_t optionLength = static_cast<std::size_t>(ns[at + 1]) * 8;
    if (optionLength > messageLength - at) return {};
    if (ns[at] == kOptionSourceLinkLayer) sourceLinkLayer = true;
    at += optionLength;
  }
  const bool fromUnspecified = isUnspecified(source);
  // A duplicate-address probe must go to the target's solicited-node group and carry no source
  // link-layer option.
  if (fromUnspecified && (!isSolicitedNodeOf(destination, target) || sourceLinkLayer)) return {};

  // A duplicate-address probe (unspecified source) is answered to all
  // nodes and is not solicited; any other goes back to the solicitor.
  Ipv6Address replyTo = source;
  if (fromUnspecified) replyTo = Ipv6Address{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  // 14 + 40 + 32 = 86 bytes, zero-filled so the flow label, reserved bytes and checksum field
  // start at zero.
  std::vector<std::uint8_t> reply(kEthernetHeader + kIpv6Header + 32, 0);
  std::uint8_t* eth = reply.data();
  if (fromUnspecified) {
    // 33:33 followed by the low bytes of ff02::1.
    const std::uint8_t allNodes[6] = {0x33, 0x33, 0, 0, 0, 0x01};
    std::memcpy(eth, allNodes, 6);
  } else {
    std::memcpy(eth, frame + 6, 6);  // the solicitor's own address
  }
  std::memcpy(eth + 6, mac.data(), 6);
  eth[12] = kEtherTypeIpv6 >> 8;
  eth[13] = kEtherTypeIpv6 & 0xff;
  std::uint8_t* out = eth + kEthernetHeader;
  out[0] = 0x60;
  out[5] = 32;  // payload length
  out[6] = kIcmpv6;
  out[7] = 255;
  // The advertisement is sent from the target address itself.
  std::memcpy(out + 8, target.data(), 16);
  std::memcpy(out + 24, replyTo.data(), 16);
  std::uint8_t* na = out + kIpv6Header;
  na[0] = kAdvertisement;
  // A probe answer sets only override (0x20); any other answer sets 0x60.
  na[4] = static_cast<std::uint8_t>((fromUnspecified ? 0x00 : 0x40) | 0x20);  // solicited, override
  std::memcpy(na + 8, target.data(), 16);
  na[24] = kOptionTargetLinkLayer;
  // An option length of 1 means 8 bytes: type, length and the 6-byte MAC.
  na[25] = 1;
  std::memcpy(na + 26, mac.data(), 6);
  // Computed while the checksum field is still zero, the same bytes the check at receipt sums.
  const std::uint16_t sum = icmpv6Checksum(target, replyTo, na, 32);
  na[2] = static_cast<std::uint8_t>(sum >> 8);
  na[3] = static_cast<std::uint8_t>(sum & 0xff);
  return reply;
}

}  // namespace qxstandin
