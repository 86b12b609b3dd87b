// The filter that stands in for slirp's restricted mode when the far end
// has UDP forwards: what the node may send into slirp.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/standin/forward_filter.h"

namespace {

using bytes = std::vector<uint8_t>;

// An IPv4 packet: header (fragment field given), then the transport bytes.
bytes ipv4(int protocol, const uint8_t src[4], const uint8_t dst[4], const bytes& transport, uint16_t id = 1,
           uint16_t fragment = 0) {
  // The IPv4 header is 20 bytes without options: 0x45 gives version 4 and 5 header words. The
  // total length, id and fragment field go in big-endian order, TTL is 64, and the checksum stays
  // zero. Addresses go at bytes 12 and 16.
  bytes p(20 + transport.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>((20 + transport.size()) >> 8);
  p[3] = static_cast<uint8_t>(20 + transport.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(fragment >> 8);
  p[7] = static_cast<uint8_t>(fragment);
  p[8] = 64;
  p[9] = static_cast<uint8_t>(protocol);
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  std::copy(transport.begin(), transport.end(), p.begin() + 20);
  return p;
}

// The UDP header's length of 9 covers 8 header bytes plus the single 'x', and its checksum is
// zero.
bytes udp(uint16_t sport, uint16_t dport) {
  return {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
          static_cast<uint8_t>(dport), 0, 9, 0, 0, 'x'};
}

// 0x50 sets a data offset of 5 words. flags 0x02 is a bare SYN and 0x12 is SYN plus ACK.
bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  bytes t(20);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  t[12] = 0x50;
  t[13] = flags;
  return t;
}

const uint8_t node[4] = {10, 0, 2, 15}, host[4] = {10, 0, 2, 2}, outside[4] = {192, 0, 2, 7};

TEST(ForwardFilter, NodeAnswersOnlyWhoWroteToItsForward) {
  // The forward port is given in network byte order, the same order as the bytes in the packets.
  qxstandin::ForwardFilter filter(std::vector<uint16_t>{htons(7007)});
  const bytes answer = ipv4(17, node, host, udp(7007, 40000));
  EXPECT_FALSE(filter.nodeMayPass(answer.data(), answer.size())) << "nobody wrote yet";
  const bytes question = ipv4(17, host, node, udp(40000, 7007));
  // A packet from slirp, host:40000 to node:7007, records who wrote to the forward. After it, the
  // reverse node:7007 to host:40000 passes.
  filter.fromSlirp(question.data(), question.size());
  EXPECT_TRUE(filter.nodeMayPass(answer.data(), answer.size()));
  struct row {
    const char* what;
    bytes packet;
  };
  // Each row differs from the allowed answer in one respect, or is no answer at all. The last row
  // is 12 bytes, shorter than an IPv4 header.
  for (const row& r : {row{"another port of the node", ipv4(17, node, host, udp(7008, 40000))},
                       row{"another port of the sender", ipv4(17, node, host, udp(7007, 40001))},
                       row{"another address", ipv4(17, node, outside, udp(7007, 40000))},
                       row{"ICMP", ipv4(1, node, outside, bytes(8))},
                       row{"a connection the node opens", ipv4(6, node, outside, tcp(8080, 80, 0x02))},
                       row{"a short packet", bytes(12, 0x45)}})
    EXPECT_FALSE(filter.nodeMayPass(r.packet.data(), r.packet.size())) << r.what;
  // A TCP segment with ACK from the node passes with no recorded exchange. Only the bare SYN above
  // was refused.
  const bytes synAck = ipv4(6, node, host, tcp(8080, 50000, 0x12));
  EXPECT_TRUE(filter.nodeMayPass(synAck.data(), synAck.size())) << "TCP that answers";
}

TEST(ForwardFilter, PiecesOfAnAnswerFollowTheirFirst) {
  qxstandin::ForwardFilter filter(std::vector<uint16_t>{htons(7007)});
  const bytes question = ipv4(17, host, node, udp(40000, 7007));
  filter.fromSlirp(question.data(), question.size());
  // 0x0002 is a fragment offset of 2 units of 8 bytes (16 bytes) with no more-fragments flag.
  // Without UDP ports it cannot be matched by itself.
  const bytes later = ipv4(17, node, host, bytes(16, 'y'), 77, 0x0002);  // offset 16, last
  EXPECT_FALSE(filter.nodeMayPass(later.data(), later.size()));
  // 0x2000 is more-fragments at offset 0. This piece carries the UDP header, and its ports match
  // the recorded question.
  const bytes first = ipv4(17, node, host, udp(7007, 40000), 77, 0x2000);  // more fragments
  EXPECT_TRUE(filter.nodeMayPass(first.data(), first.size()));
  // Once the first piece of id 77 has passed, the later piece of that id passes too.
  EXPECT_TRUE(filter.nodeMayPass(later.data(), later.size()));
  const bytes stranger = ipv4(17, node, outside, bytes(16, 'z'), 78, 0x0002);
  // No first piece of id 78 has passed, and it goes to another address.
  EXPECT_FALSE(filter.nodeMayPass(stranger.data(), stranger.size()));
}

}  // namespace
