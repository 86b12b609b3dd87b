// IPv6 neighbour discovery at the libslirp far end: the solicitation ->
// advertisement wire rules on crafted frames, and libslirp itself asking
// for the node (an echo to slirp's address comes back only once the far
// end has answered), with restricted mode holding for IPv6 as for IPv4.
// And the far end's host forwards: which session a connection reaches,
// and the answer for an offline node while none holds the forward.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/standin/neighbour_wire.h"
#include "tools/standin/refusal_answer.h"
#include "tools/standin/slirp_far_end.h"

using namespace qxstandin;
using namespace std::chrono_literals;

namespace {

Ipv6Address v6(const char* text) {
  Ipv6Address a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

const MacAddress kSolicitorMac = {0x52, 0x56, 0x00, 0x00, 0x00, 0x02};
const MacAddress kNodeMac = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x02};

// Ones'-complement sum over an IPv6 pseudo-header and a message, checksum
// included: 0xffff when the checksum is right. Written apart from the
// code under test.
uint16_t foldWithPseudoHeader(const Ipv6Address& source, const Ipv6Address& destination, uint8_t next,
                              const uint8_t* message, size_t length) {
  std::vector<uint8_t> all(source.begin(), source.end());
  all.insert(all.end(), destination.begin(), destination.end());
  const uint8_t lengthAndNext[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                    static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, next};
  all.insert(all.end(), lengthAndNext, lengthAndNext + 8);
  all.insert(all.end(), message, message + length);
  if (all.size() % 2) all.push_back(0);
  uint32_t sum = 0;
  for (size_t i = 0; i < all.size(); i += 2) sum += static_cast<uint32_t>(all[i] << 8 | all[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// A transport checksum over the IPv6 pseudo-header (TCP, UDP, ICMPv6).
uint16_t checksumFor(const Ipv6Address& source, const Ipv6Address& destination, uint8_t next,
                     std::vector<uint8_t> message, size_t checksumAt) {
  message[checksumAt] = message[checksumAt + 1] = 0;
  return static_cast<uint16_t>(~foldWithPseudoHeader(source, destination, next, message.data(), message.size()));
}

// An IPv6 packet (no Ethernet header).
std::vector<uint8_t> ipv6Packet(const Ipv6Address& source, const Ipv6Address& destination, uint8_t next,
                                uint8_t hopLimit, std::vector<uint8_t> payload, size_t checksumAt) {
  const uint16_t sum = checksumFor(source, destination, next, payload, checksumAt);
  payload[checksumAt] = static_cast<uint8_t>(sum >> 8);
  payload[checksumAt + 1] = static_cast<uint8_t>(sum);
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = next;
  p[7] = hopLimit;
  std::memcpy(&p[8], source.data(), 16);
  std::memcpy(&p[24], destination.data(), 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct Solicitation {
  Ipv6Address source = v6("fec0::2");
  Ipv6Address destination = v6("ff02::1:ff00:15");
  Ipv6Address target = v6("fec0::15");
  uint8_t hopLimit = 255;
  uint8_t code = 0;
  bool sourceLinkLayer = true;
  int optionUnits = 1;  // the option's length in 8-byte units
  bool breakChecksum = false;
  size_t dropTail = 0;  // bytes cut off the frame's end

  std::vector<uint8_t> frame() const {
    std::vector<uint8_t> ns(24);
    ns[0] = 135;
    ns[1] = code;
    std::memcpy(&ns[8], target.data(), 16);
    if (sourceLinkLayer) {
      const size_t at = ns.size();
      ns.resize(at + 8 * static_cast<size_t>(optionUnits ? optionUnits : 1));
      ns[at] = 1;
      ns[at + 1] = static_cast<uint8_t>(optionUnits);
      std::memcpy(&ns[at + 2], kSolicitorMac.data(), 6);
    }
    std::vector<uint8_t> ip = ipv6Packet(source, destination, 58, hopLimit, ns, 2);
    if (breakChecksum) ip[40 + 2] ^= 0x01;
    std::vector<uint8_t> f(14);
    const uint8_t multicast[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x15};
    std::memcpy(f.data(), multicast, 6);
    std::memcpy(&f[6], kSolicitorMac.data(), 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    f.insert(f.end(), ip.begin(), ip.end());
    f.resize(f.size() - dropTail);
    return f;
  }
};

std::vector<uint8_t> answer(const Solicitation& s, const std::vector<Ipv6Address>& targets = {v6("fec0::15")}) {
  const std::vector<uint8_t> f = s.frame();
  return answerNeighbourSolicitation(f.data(), f.size(), targets, kNodeMac);
}

TEST(NeighbourWire, AdvertisementAnswersSolicitation) {
  const Solicitation s;
  const std::vector<uint8_t> na = answer(s);
  ASSERT_EQ(na.size(), 14u + 40 + 32);
  EXPECT_EQ(0, std::memcmp(&na[0], kSolicitorMac.data(), 6)) << "to the solicitor";
  EXPECT_EQ(0, std::memcmp(&na[6], kNodeMac.data(), 6));
  EXPECT_EQ(na[12], 0x86);
  EXPECT_EQ(na[13], 0xdd);
  const uint8_t* ip = &na[14];
  EXPECT_EQ(ip[0], 0x60);
  EXPECT_EQ(ip[1] | ip[2] | ip[3], 0) << "traffic class and flow label";
  EXPECT_EQ(ip[4] << 8 | ip[5], 32);
  EXPECT_EQ(ip[6], 58);
  EXPECT_EQ(ip[7], 255);
  EXPECT_EQ(0, std::memcmp(ip + 8, s.target.data(), 16)) << "from the target";
  EXPECT_EQ(0, std::memcmp(ip + 24, s.source.data(), 16)) << "to the solicitor";
  const uint8_t* icmp = ip + 40;
  EXPECT_EQ(icmp[0], 136);
  EXPECT_EQ(icmp[1], 0);
  EXPECT_EQ(icmp[4], 0x60) << "solicited and override, not a router";
  EXPECT_EQ(icmp[5] | icmp[6] | icmp[7], 0);
  EXPECT_EQ(0, std::memcmp(icmp + 8, s.target.data(), 16));
  EXPECT_EQ(icmp[24], 2) << "target link-layer address option";
  EXPECT_EQ(icmp[25], 1);
  EXPECT_EQ(0, std::memcmp(icmp + 26, kNodeMac.data(), 6));
  EXPECT_EQ(foldWithPseudoHeader(s.target, s.source, 58, icmp, 32), 0xffff) << "checksum";
  EXPECT_EQ(icmpv6Checksum(s.target, s.source, icmp, 32), icmp[2] << 8 | icmp[3]);
}

// A duplicate-address probe (unspecified source) is answered to all nodes,
// not marked solicited.
TEST(NeighbourWire, ProbeFromUnspecifiedAnsweredToAllNodes) {
  Solicitation s;
  s.source = Ipv6Address{};
  s.sourceLinkLayer = false;
  const std::vector<uint8_t> na = answer(s);
  ASSERT_EQ(na.size(), 14u + 40 + 32);
  const uint8_t allNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(&na[0], allNodesMac, 6));
  const Ipv6Address allNodes = v6("ff02::1");
  EXPECT_EQ(0, std::memcmp(&na[14 + 24], allNodes.data(), 16));
  EXPECT_EQ(na[14 + 40 + 4], 0x20) << "override only";
  EXPECT_EQ(foldWithPseudoHeader(s.target, allNodes, 58, &na[14 + 40], 32), 0xffff);
}

TEST(NeighbourWire, InvalidOrForeignSolicitationsUnanswered) {
  struct Case {
    const char* what;
    Solicitation s;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* what, auto change) {
    Solicitation s;
    change(s);
    cases.push_back({what, s});
  };
  add("not one of the node's addresses", [](Solicitation& s) { s.target = v6("fec0::16"); });
  add("hop limit below 255 (routed from elsewhere)", [](Solicitation& s) { s.hopLimit = 64; });
  add("code not 0", [](Solicitation& s) { s.code = 1; });
  add("bad checksum", [](Solicitation& s) { s.breakChecksum = true; });
  add("multicast target", [](Solicitation& s) { s.target = v6("ff02::1"); });
  add("option of length 0", [](Solicitation& s) { s.optionUnits = 0; });
  add("frame shorter than the payload length", [](Solicitation& s) { s.dropTail = 4; });
  add("unspecified source to a group that is not the target's",
      [](Solicitation& s) { s.source = Ipv6Address{}; s.sourceLinkLayer = false; s.destination = v6("ff02::1"); });
  add("unspecified source with a source link-layer option", [](Solicitation& s) { s.source = Ipv6Address{}; });
  for (const Case& c : cases) EXPECT_TRUE(answer(c.s).empty()) << c.what;

  // Not a solicitation at all: an echo request, and a UDP packet.
  for (uint8_t next : {uint8_t{58}, uint8_t{17}}) {
    std::vector<uint8_t> body(24, 0);
    body[0] = next == 58 ? 128 : 0;
    std::vector<uint8_t> ip = ipv6Packet(v6("fec0::2"), v6("fec0::15"), next, 255, body, next == 58 ? 2 : 6);
    std::vector<uint8_t> f(14, 0);
    f[12] = 0x86;
    f[13] = 0xdd;
    f.insert(f.end(), ip.begin(), ip.end());
    EXPECT_TRUE(answerNeighbourSolicitation(f.data(), f.size(), {v6("fec0::15")}, kNodeMac).empty());
    EXPECT_EQ(neighbourDiscoveryType(f.data(), f.size()), 0);
  }
  const std::vector<uint8_t> ns = Solicitation{}.frame();
  EXPECT_EQ(neighbourDiscoveryType(ns.data(), ns.size()), 135);
  for (size_t n = 0; n < ns.size(); ++n) EXPECT_TRUE(answerNeighbourSolicitation(ns.data(), n, {v6("fec0::15")}, kNodeMac).empty());
}

TEST(NeighbourWire, LinkLocalFromMac) {
  EXPECT_EQ(linkLocalFromMac(kNodeMac), v6("fe80::5eff:fe00:2"));
}

// --- The far end with libslirp (no root).

class SlirpLink {
 public:
  explicit SlirpLink(const SlirpFarEndOptions& options) : farEnd_(makeSlirpFarEnd(options)) {
    std::string error;
    started_ = farEnd_->start(
        [this](const uint8_t* data, size_t size, bool) {
          std::lock_guard<std::mutex> lock(mutex_);
          packets_.emplace_back(data, data + size);
          arrived_.notify_all();
        },
        error);
    EXPECT_TRUE(started_) << error;
  }
  ~SlirpLink() { farEnd_->stop(); }
  bool started() const { return started_; }
  void send(const std::vector<uint8_t>& packet) { farEnd_->deliver(packet.data(), packet.size()); }
  // The first packet to the node that matches, waiting up to limit.
  template <typename Match>
  std::vector<uint8_t> waitFor(Match match, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& p : packets_)
        if (match(p)) return p;
      if (arrived_.wait_until(lock, end) == std::cv_status::timeout) return {};
    }
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::unique_ptr<FarEnd> farEnd_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<uint8_t>> packets_;
};

std::vector<uint8_t> echoRequest(const Ipv6Address& from, const Ipv6Address& to, uint16_t id) {
  std::vector<uint8_t> body = {128, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>('a' + i));
  return ipv6Packet(from, to, 58, 64, body, 2);
}

bool isEchoReply(const std::vector<uint8_t>& p, const Ipv6Address& to, uint16_t id) {
  return p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129 &&
         std::memcmp(&p[24], to.data(), 16) == 0 && (p[44] << 8 | p[45]) == id;
}

// slirp answers an echo to its own address only once it knows the node's
// link-layer address: it solicits it, and the far end answers, for the
// configured address and for one the node merely sent from. None of
// slirp's neighbour discovery reaches the node.
TEST(SlirpNeighbours, EchoToSlirpNeedsTheAdvertisement) {
  SlirpFarEndOptions options;
  options.nodeAddress6 = "fec0::15";
  SlirpLink link(options);
  ASSERT_TRUE(link.started());
  uint16_t id = 0x4242;
  for (const char* node : {"fec0::15", "fec0::1:99"}) {
    const Ipv6Address from = v6(node);
    link.send(echoRequest(from, v6("fec0::2"), ++id));
    const auto reply = link.waitFor([&](const std::vector<uint8_t>& p) { return isEchoReply(p, from, id); }, 5s);
    ASSERT_FALSE(reply.empty()) << "no echo reply to " << node;
    EXPECT_EQ(foldWithPseudoHeader(v6("fec0::2"), from, 58, &reply[40], reply.size() - 40), 0xffff);
  }
  for (const auto& p : link.packets()) {
    if ((p[0] >> 4) == 6 && p.size() > 40 && p[6] == 58) {
      EXPECT_FALSE(p[40] >= 133 && p[40] <= 137) << "neighbour discovery type " << int(p[40]) << " reached the node";
    }
  }
}

// Restricted mode holds for IPv6: a connection or datagram the node starts
// towards slirp's host address (which slirp would map to the host's
// loopback) never reaches a listener there; likewise over IPv4.
TEST(SlirpNeighbours, RestrictedModeHoldsForBothFamilies) {
  SlirpFarEndOptions options;
  options.nodeAddress6 = "fec0::15";
  SlirpLink link(options);
  ASSERT_TRUE(link.started());

  struct Listener {
    int family;
    int tcp = -1, udp = -1;
    int port = 0;
    ~Listener() {
      if (tcp >= 0) ::close(tcp);
      if (udp >= 0) ::close(udp);
    }
  };
  auto open = [](int family) {
    auto l = std::make_unique<Listener>();
    l->family = family;
    l->tcp = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    l->udp = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_loopback;
      length = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *s;
    }
    if (::bind(l->tcp, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(l->tcp, 4) != 0) return l;
    socklen_t n = sizeof a;
    ::getsockname(l->tcp, reinterpret_cast<sockaddr*>(&a), &n);
    l->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (::bind(l->udp, reinterpret_cast<sockaddr*>(&a), length) != 0) l->port = 0;
    return l;
  };
  auto v6Listener = open(AF_INET6);
  if (v6Listener->port == 0) GTEST_SKIP() << "no IPv6 loopback with a free port for both TCP and UDP";
  auto v4Listener = open(AF_INET);
  ASSERT_NE(v4Listener->port, 0);

  auto segment = [](int port, bool syn) {
    std::vector<uint8_t> t(20, 0);
    t[0] = 0x9c;  // source port 40000
    t[1] = 0x40;
    t[2] = static_cast<uint8_t>(port >> 8);
    t[3] = static_cast<uint8_t>(port);
    t[7] = 1;  // sequence 1
    t[12] = 0x50;
    t[13] = syn ? 0x02 : 0x00;
    t[14] = 0xff;  // window
    return t;
  };
  auto datagram = [](int port) {
    std::vector<uint8_t> u = {0x9c, 0x41, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 13, 0, 0,
                              'o', 'u', 't', '!', '!'};
    return u;
  };
  const Ipv6Address node6 = v6("fec0::15"), host6 = v6("fec0::2");
  link.send(ipv6Packet(node6, host6, 6, 64, segment(v6Listener->port, true), 16));
  link.send(ipv6Packet(node6, host6, 17, 64, datagram(v6Listener->port), 6));

  // IPv4: 10.0.2.15 -> 10.0.2.2, checksums over the IPv4 pseudo-header.
  auto ipv4Packet = [](uint8_t protocol, std::vector<uint8_t> payload, size_t checksumAt) {
    const uint8_t src[4] = {10, 0, 2, 15}, dst[4] = {10, 0, 2, 2};
    std::vector<uint8_t> pseudo(src, src + 4);
    pseudo.insert(pseudo.end(), dst, dst + 4);
    pseudo.push_back(0);
    pseudo.push_back(protocol);
    pseudo.push_back(static_cast<uint8_t>(payload.size() >> 8));
    pseudo.push_back(static_cast<uint8_t>(payload.size()));
    pseudo.insert(pseudo.end(), payload.begin(), payload.end());
    if (pseudo.size() % 2) pseudo.push_back(0);
    uint32_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    payload[checksumAt] = static_cast<uint8_t>(~sum >> 8);
    payload[checksumAt + 1] = static_cast<uint8_t>(~sum);
    std::vector<uint8_t> ip = {0x45, 0, 0, static_cast<uint8_t>(20 + payload.size()), 0, 1, 0, 0, 64, protocol, 0, 0};
    ip.insert(ip.end(), src, src + 4);
    ip.insert(ip.end(), dst, dst + 4);
    uint32_t h = 0;
    for (size_t i = 0; i < 20; i += 2) h += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (h >> 16) h = (h & 0xffff) + (h >> 16);
    ip[10] = static_cast<uint8_t>(~h >> 8);
    ip[11] = static_cast<uint8_t>(~h);
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
  };
  link.send(ipv4Packet(6, segment(v4Listener->port, true), 16));
  link.send(ipv4Packet(17, datagram(v4Listener->port), 6));

  // Either family's SYN is refused with a reset, and nothing reaches the
  // host: no connection to accept, no datagram to read.
  const auto reset6 = link.waitFor(
      [](const std::vector<uint8_t>& p) { return p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6 && (p[53] & 0x04); },
      3s);
  EXPECT_FALSE(reset6.empty()) << "no reset for the node's IPv6 SYN";
  std::this_thread::sleep_for(300ms);
  for (Listener* l : {v6Listener.get(), v4Listener.get()}) {
    pollfd p[2] = {{l->tcp, POLLIN, 0}, {l->udp, POLLIN, 0}};
    EXPECT_EQ(::poll(p, 2, 200), 0) << (l->family == AF_INET6 ? "IPv6" : "IPv4") << " traffic left the far end";
  }
}

// --- Host forwards.

// The TCP source port of an IPv4 SYN towards the node, or -1.
int synSourcePort(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return -1;
  const size_t ihl = (p[0] & 15u) * 4;
  if (p.size() < ihl + 20 || (p[ihl + 13] & 0x12) != 0x02) return -1;
  return p[ihl] << 8 | p[ihl + 1];
}

// A connection to the forward, from a port of its own.
struct Client {
  explicit Client(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t size = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
    localPort = ntohs(sa.sin_port);
  }
  ~Client() { ::close(fd); }
  void send(const std::string& text) const { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
  // What the forward sends until it closes; "(no end)" when it has not
  // closed within limit.
  std::string answer(std::chrono::milliseconds limit) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "(no end)";
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  int fd;
  bool connected = false;
  int localPort = 0;
};

// The session that started last holds a forward: connections reach its
// node only. One that arrives while no session holds it is answered at
// once, and one its client gave up on then never reaches the next session.
TEST(SlirpForwards, TheLatestSessionHoldsTheForward) {
  std::string error;
  auto forward = HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  SlirpFarEndOptions options;
  options.forwards = {forward};
  auto synFrom = [](const Client& c) { return [&c](const std::vector<uint8_t>& p) { return synSourcePort(p) == c.localPort; }; };

  auto first = std::make_unique<SlirpLink>(options);
  ASSERT_TRUE(first->started());
  Client one(forward->hostPort());
  ASSERT_TRUE(one.connected);
  EXPECT_FALSE(first->waitFor(synFrom(one), 10s).empty()) << "the first session's node got no SYN";

  auto second = std::make_unique<SlirpLink>(options);
  ASSERT_TRUE(second->started());
  Client two(forward->hostPort());
  ASSERT_TRUE(two.connected);
  EXPECT_FALSE(second->waitFor(synFrom(two), 10s).empty()) << "the second session's node got no SYN";
  for (const auto& p : first->packets()) EXPECT_NE(synSourcePort(p), two.localPort) << "the first node got it too";
  first.reset();
  Client three(forward->hostPort());
  EXPECT_FALSE(second->waitFor(synFrom(three), 10s).empty()) << "the first session's end took the forward along";

  second.reset();
  auto abandoned = std::make_unique<Client>(forward->hostPort());
  ASSERT_TRUE(abandoned->connected);
  const int abandonedPort = abandoned->localPort;
  abandoned->send("GET /MyStorage/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  abandoned.reset();  // its client gave up
  Client meanwhile(forward->hostPort());
  ASSERT_TRUE(meanwhile.connected);
  meanwhile.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(meanwhile.answer(10s).substr(0, 12), "HTTP/1.1 503") << "no answer while no session held the forward";

  SlirpLink third(options);
  ASSERT_TRUE(third.started());
  Client fresh(forward->hostPort());
  EXPECT_FALSE(third.waitFor(synFrom(fresh), 10s).empty()) << "the next session did not take the forward";
  for (const auto& p : third.packets()) EXPECT_NE(synSourcePort(p), abandonedPort) << "the abandoned request was carried over";
}

// A client may use the tunnel as soon as the session's LINK reply reaches
// it, before the session's far end has taken the forward: what reaches the
// forward meanwhile waits for that far end rather than being answered as
// for an offline node; if the session fails instead, it is answered then.
TEST(SlirpForwards, WhatArrivesWhileASessionStartsWaitsForIt) {
  std::string error;
  auto forward = HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  SlirpFarEndOptions options;
  options.forwards = {forward};
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::unique_ptr<Client> early;
  std::unique_ptr<SlirpLink> session;
  {
    const HostForward::SessionStarting starting;  // its LINK reply is out
    early = std::make_unique<Client>(forward->hostPort());
    ASSERT_TRUE(early->connected);
    early->send(request);
    EXPECT_EQ(early->answer(300ms), "(no end)") << "answered as offline while its session started";
    session = std::make_unique<SlirpLink>(options);  // the far end takes the forward
    ASSERT_TRUE(session->started());
  }
  const int port = early->localPort;
  EXPECT_FALSE(session->waitFor([port](const std::vector<uint8_t>& p) { return synSourcePort(p) == port; }, 10s).empty())
      << "the starting session's node got no SYN";
  session.reset();

  std::unique_ptr<Client> waiting;
  {
    const HostForward::SessionStarting failing;  // a session that never takes the forward
    waiting = std::make_unique<Client>(forward->hostPort());
    ASSERT_TRUE(waiting->connected);
    waiting->send(request);
  }
  EXPECT_EQ(waiting->answer(10s).substr(0, 12), "HTTP/1.1 503") << "left waiting after the session failed";
}

// While no session holds a forward, a forward to the node's web ports
// answers as the node service does for an offline node; any other closes
// the connection at once.
TEST(SlirpForwards, AnOfflineNodeIsAnsweredAtOnce) {
  struct Case {
    int nodePort;
    const char* request;
    std::string answer;  // its start; "" for a bare close
  } cases[] = {
      {8080, "GET /MyStorage/ HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
      {80, "HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
      {80, "", "HTTP/1.1 503 Service Unavailable\r\n"},  // before the client has sent anything
      {22, "SSH-2.0-test\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodePort) + " " + c.request);
    std::string error;
    auto forward = HostForward::open(0, c.nodePort, error);
    ASSERT_TRUE(forward) << error;
    {
      // A session came and went: the forward is no one's again.
      SlirpFarEndOptions options;
      options.forwards = {forward};
      SlirpLink gone(options);
      ASSERT_TRUE(gone.started());
    }
    Client client(forward->hostPort());
    ASSERT_TRUE(client.connected);
    if (*c.request) client.send(c.request);
    const std::string got = client.answer(10s);
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    EXPECT_NE(got.find("Content-Type: text/plain"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n" + std::string(HostForward::kOfflineText)), std::string::npos) << got;
  }
}


// A TCP segment of the node's (10.0.2.15) to slirp, answering a SYN it got.
std::vector<uint8_t> nodeSegment(const std::vector<uint8_t>& syn, uint32_t seq, uint32_t ack, uint8_t flags) {
  const size_t ihl = (syn[0] & 15u) * 4;
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], &syn[16], 4);  // from the SYN's destination, the node
  std::memcpy(&p[16], &syn[12], 4);  // to its source, slirp
  auto sum = [](const uint8_t* b, size_t n, uint32_t start) {
    for (size_t i = 0; i + 1 < n; i += 2) start += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (start >> 16) start = (start & 0xffff) + (start >> 16);
    return start;
  };
  const uint16_t ipSum = static_cast<uint16_t>(~sum(p.data(), 20, 0));
  p[10] = static_cast<uint8_t>(ipSum >> 8);
  p[11] = static_cast<uint8_t>(ipSum);
  uint8_t* t = &p[20];
  std::memcpy(t, &syn[ihl + 2], 2);  // ports swapped
  std::memcpy(t + 2, &syn[ihl], 2);
  for (int k = 0; k < 4; ++k) {
    t[4 + k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
    t[8 + k] = static_cast<uint8_t>(ack >> (24 - 8 * k));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = t[15] = 0xff;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &p[12], 8);
  pseudo[9] = 6;
  pseudo[11] = 20;
  const uint16_t tcpSum = static_cast<uint16_t>(~sum(t, 20, sum(pseudo, 12, 0)));
  t[16] = static_cast<uint8_t>(tcpSum >> 8);
  t[17] = static_cast<uint8_t>(tcpSum);
  return p;
}

uint32_t synSeq(const std::vector<uint8_t>& syn) {
  const size_t ihl = (syn[0] & 15u) * 4;
  return static_cast<uint32_t>(syn[ihl + 4]) << 24 | static_cast<uint32_t>(syn[ihl + 5]) << 16 |
         static_cast<uint32_t>(syn[ihl + 6]) << 8 | syn[ihl + 7];
}

// While a session is up, a web port the node refuses (its port 80 while
// its Public mode is off) is answered as for an offline node, saying why,
// and nothing more of that connection reaches the node; a connection the
// node took and then resets is reset for the browser as before.
TEST(SlirpForwards, AWebPortTheNodeRefusesIsAnswered) {
  for (const int nodePort : {80, 8080}) {
    SCOPED_TRACE(nodePort);
    std::string error;
    auto forward = HostForward::open(0, nodePort, error);
    ASSERT_TRUE(forward) << error;
    SlirpFarEndOptions options;
    options.forwards = {forward};
    SlirpLink link(options);
    ASSERT_TRUE(link.started());

    Client refused(forward->hostPort());
    ASSERT_TRUE(refused.connected);
    refused.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const int port = refused.localPort;
    const auto syn = link.waitFor([port](const std::vector<uint8_t>& p) { return synSourcePort(p) == port; }, 10s);
    ASSERT_FALSE(syn.empty()) << "the node got no SYN";
    link.send(nodeSegment(syn, 0, synSeq(syn) + 1, 0x14));  // RST, ACK: nothing listens
    const std::string got = refused.answer(10s);
    EXPECT_EQ(got.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << got;
    EXPECT_NE(got.find("\r\n\r\n" + RefusalAnswers::TextFor(static_cast<uint16_t>(nodePort))), std::string::npos)
        << got;
    if (nodePort == 80) {
      EXPECT_NE(got.find("publishes no public website"), std::string::npos) << got;
    }
    for (const auto& p : link.packets()) {
      const size_t ihl = p.size() >= 20 ? (p[0] & 15u) * 4 : 0;
      if (ihl == 0 || p[9] != 6 || p.size() < ihl + 20 || (p[ihl] << 8 | p[ihl + 1]) != port) continue;
      EXPECT_TRUE(p[ihl + 13] & 0x02) << "more of the refused connection reached the node";
    }

    Client taken(forward->hostPort());
    ASSERT_TRUE(taken.connected);
    const int takenPort = taken.localPort;
    const auto takenSyn =
        link.waitFor([takenPort](const std::vector<uint8_t>& p) { return synSourcePort(p) == takenPort; }, 10s);
    ASSERT_FALSE(takenSyn.empty());
    link.send(nodeSegment(takenSyn, 1000, synSeq(takenSyn) + 1, 0x12));  // SYN, ACK
    link.send(nodeSegment(takenSyn, 1001, synSeq(takenSyn) + 1, 0x14));  // then RST, ACK
    const std::string reset = taken.answer(10s);
    EXPECT_EQ(reset.find("HTTP/1.1 503"), std::string::npos) << "a connection the node took was answered";
    EXPECT_EQ(reset.find("(no end)"), std::string::npos) << "the node's reset did not reach the browser";
  }
}

}  // namespace
