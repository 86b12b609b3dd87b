// The SDK's name look-ups through the tunnel, against real name servers on
// the far side: dnsmasq in the network namespace of a TUN far end (the
// kernel's side of the tunnel), for an IPv4 and an IPv6 session, and a
// small responder (dns_responder.py) that answers badly on purpose. The
// SDK is one per process: the cases run one after another, the first
// before any Connect.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "lib/sdk/quexway_sdk.h"
#include "sdk_fixture.h"
#include "tests/stack/kern/pool_snapshot.h"
#include "tests/support/test_netns.h"
#include "tools/standin/tun_far_end.h"

using namespace qxsdktest;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }
// The process SDK's resolver, reached for its counters: queries sent, cached names and the server
// list.
TunnelResolver& resolver() { return Kstn::QX::Sdk::ProcessSdk().Resolver(); }

// Every case calls this; only the first of the process initialises, since the SDK is one per
// process and cases share it.
void initialiseOnce() {
  if (sdk().GetState() == QX_STATE_UNINITIALISED) {
    ASSERT_EQ(sdk().Initialise(QX_MODE_PPP), 1);
  }
}

// Polls every 10 ms until the state matches or the limit passes, then reads it once more so that a
// match landing at the deadline still counts.
bool waitState(int state, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && sdk().GetState() != state) std::this_thread::sleep_for(10ms);
  return sdk().GetState() == state;
}

// The far side: the kernel holds 198.19.0.1 and 2001:db8:ffff::1 on the
// TUN device; .53/::53 and .54/::54 on its loopback serve the responder
// and its spoofing socket. .99/::99 answer nothing.
struct FarSide {
  // ok stays false if the namespace failed or any of the four loopback addresses could not be
  // added; nodad makes the IPv6 ones usable without duplicate address detection.
  explicit FarSide(const std::string& device) : ns("qxres", device, 1500, qxtest::Ipv6Setup{true, true}) {
    if (!ns.ok()) return;
    ok = ns.exec({"ip", "addr", "add", "198.19.0.53/32", "dev", "lo"}) &&
         ns.exec({"ip", "addr", "add", "198.19.0.54/32", "dev", "lo"}) &&
         ns.exec({"ip", "-6", "addr", "add", "2001:db8:ffff::53/128", "dev", "lo", "nodad"}) &&
         ns.exec({"ip", "-6", "addr", "add", "2001:db8:ffff::54/128", "dev", "lo", "nodad"});
  }
  qxtest::TunNamespace ns;
  bool ok = false;
};

// dnsmasq listening on the kernel's tunnel addresses, started by `ip netns
// exec` (which execs it: the child's PID is dnsmasq's) and stopped by it.
class Dnsmasq {
 public:
  // Keeps references only: the namespace and the directory must outlive this object.
  Dnsmasq(qxtest::TunNamespace& ns, const qxtest::TempDir& dir) : ns_(ns), dir_(dir) {}

  // Runs dnsmasq with no config, resolv.conf or hosts file, bound to the kernel's two tunnel
  // addresses. Its records: peer.test with an A and an AAAA, four.test with an A only, multi.test
  // with two A records, and every name under wild.test answering 198.18.0.30. Returns true once
  // dig inside the namespace gets peer.test's address, false after 20 s.
  bool start() {
    qxtest::Child::Options options;
    options.stdoutFile = dir_.path() + "/dnsmasq.log";
    options.stderrFile = "=";
    child_ = qxtest::Child(
        {"ip", "netns", "exec", ns_.name(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
         "--no-hosts", "--bind-interfaces", "--listen-address=198.19.0.1", "--listen-address=2001:db8:ffff::1",
         "--port=53", "--pid-file=" + dir_.path() + "/dnsmasq.pid", "--log-facility=-", "--log-queries",
         "--host-record=peer.test,198.18.0.10,2001:2::10,300", "--host-record=four.test,198.18.0.11,300",
         "--host-record=multi.test,198.18.0.12,300", "--host-record=multi.test,198.18.0.13,300",
         "--address=/wild.test/198.18.0.30"},
        options);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // One try of at most a second per probe, so the loop retries about every second until
      // dnsmasq answers.
      auto r = ns_.inside({"dig", "+time=1", "+tries=1", "@198.19.0.1", "peer.test", "A", "+short"}, 10s);
      if (r.output.find("198.18.0.10") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Stops the child; start may be called again afterwards, which replaces child_ with a new
  // process.
  void stop() { child_.stop(); }

 private:
  qxtest::TunNamespace& ns_;
  const qxtest::TempDir& dir_;
  qxtest::Child child_;
};

// A connected SDK session whose tunnel server names `dns`.
class Session {
 public:
  // The account gets an IPv6 prefix or an IPv4 /24 by family, and each session's far end attaches
  // to the namespace's TUN device.
  Session(FarSide& far, bool ipv6, std::vector<std::string> dns) {
    qxstandin::Config config = baseConfig();
    config.account("alice").ipAddr = ipv6 ? "2001:db8:1::/64" : "198.18.0.2/24";
    config.account("alice").dns = std::move(dns);
    qxstandin::TunFarEndOptions tun{far.ns.device(), far.ns.name()};
    standIn_ = startStandIn(config, [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
    if (!standIn_) return;
    configureSdk(sdk(), *standIn_);
    connected_ = sdk().Connect() == 1;
  }
  // Disconnect runs whether or not Connect succeeded.
  ~Session() { sdk().Disconnect(); }
  bool connected() const { return connected_; }
  qxstandin::StandIn& standIn() { return *standIn_; }

 private:
  std::unique_ptr<qxstandin::StandIn> standIn_;
  bool connected_ = false;
};

// Writes the node's address as text; a family other than the two leaves "?".
std::string text(const addrinfo* node) {
  char buffer[64] = "?";
  if (node->ai_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, buffer, sizeof buffer);
  else if (node->ai_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, buffer, sizeof buffer);
  return buffer;
}

// Host-order port; any family other than AF_INET is read as sockaddr_in6.
uint16_t portOf(const addrinfo* node) {
  return ntohs(node->ai_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_port);
}

// A look-up's outcome: the addresses in order, or the error code.
struct Lookup {
  std::vector<std::string> addresses;
  std::vector<uint16_t> ports;
  // 0 on success; otherwise the SDK's last error, with both vectors empty.
  int code = 0;
};

// `nodes` receives copies of the nodes without their address blocks.
Lookup lookup(const char* name, int family, const char* service = nullptr, int socketType = 0,
              std::vector<addrinfo>* nodes = nullptr) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  addrinfo* list = nullptr;
  Lookup out;
  // A failed look-up must also leave the caller's list null, which is checked here.
  if (sdk().GetAddrInfo(name, service, &hints, &list) != 0) {
    out.code = sdk().GetLastError();
    EXPECT_EQ(list, nullptr);
    return out;
  }
  for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
    out.addresses.push_back(text(n));
    out.ports.push_back(portOf(n));
    // The copies lose ai_addr and ai_next because the list is freed before returning; only the
    // plain fields stay readable.
    if (nodes != nullptr) {
      nodes->push_back(*n);
      nodes->back().ai_addr = nullptr;
      nodes->back().ai_next = nullptr;
    }
  }
  sdk().FreeAddrInfo(list);
  return out;
}

using Addresses = std::vector<std::string>;

// The host name of an address (a pointer query), or "error CODE".
std::string nameOf(const char* address, int hostSize = 256) {
  sockaddr_storage a{};
  if (std::strchr(address, ':') != nullptr) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a6->sin6_addr);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a4->sin_addr);
  }
  // Prefilled with 'x' rather than zeros, so the returned text is only what GetNameInfo wrote up
  // to its terminator.
  std::vector<char> host(static_cast<size_t>(hostSize), 'x');
  if (sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host.data(), hostSize, nullptr, 0, 0) != 0)
    return "error " + std::to_string(sdk().GetLastError());
  return host.data();
}

std::string error(int code) { return "error " + std::to_string(code); }

// Everything that needs no server, before the first Connect of the
// process: literals, the loopback list, services, argument errors.
TEST(Resolver, BeforeTheFirstConnectNoServerIsKnown) {
  // Must be the process's first case: with no server list yet, a name look-up and a pointer query
  // both fail with NO_DNS_SERVER.
  initialiseOnce();
  ASSERT_TRUE(resolver().Servers().empty()) << "the first case of the process";
  EXPECT_EQ(lookup("peer.test", 0).code, QX_ERROR_NO_DNS_SERVER);
  EXPECT_EQ(nameOf("198.18.0.10"), error(QX_ERROR_NO_DNS_SERVER));

  struct Row {
    const char* node;
    const char* service;
    int family, socketType, flags;
    Addresses addresses;
    std::vector<uint16_t> ports;
    int code;
  };
  // With no node the loopback addresses are listed, IPv6 first for family 0. Ports wrap at 65536:
  // "-1" gives 65535 and "+65616" gives 80 (65616 - 65536). "http" as a datagram service fails,
  // being listed for tcp only; NUMERICSERV refuses a service name, and NUMERICHOST refuses a host
  // name.
  const Row rows[] = {
      {"10.0.0.1", nullptr, 0, 0, 0, {"10.0.0.1"}, {0}, 0},
      {"2001:db8::1", "8080", 0, 0, 0, {"2001:db8::1"}, {8080}, 0},
      {nullptr, "80", 0, 0, 0, {"::1", "127.0.0.1"}, {80, 80}, 0},
      {nullptr, "http", AF_INET, 0, 0, {"127.0.0.1"}, {80}, 0},
      {nullptr, "domain", AF_INET6, SOCK_DGRAM, 0, {"::1"}, {53}, 0},
      {nullptr, "http", AF_INET, SOCK_DGRAM, 0, {}, {}, QX_ERROR_NOT_SUPPORT_SOCKET},  // tcp only
      {nullptr, "-1", AF_INET, 0, 0, {"127.0.0.1"}, {65535}, 0},
      {nullptr, "+65616", AF_INET, 0, 0, {"127.0.0.1"}, {80}, 0},
      {nullptr, "no-such-service", 0, 0, 0, {}, {}, QX_ERROR_NOT_SUPPORT_SOCKET},
      {nullptr, "http", 0, 0, QX_AI_NUMERICSERV, {}, {}, QX_ERROR_INPUT_VALUE},
      {nullptr, nullptr, 0, 0, 0, {}, {}, QX_ERROR_INPUT_VALUE},
      {"10.0.0.1", nullptr, 99, 0, 0, {}, {}, QX_ERROR_OUTSIDESUPPORT_FAMILY},
      {"10.0.0.1", nullptr, 0, 3, 0, {}, {}, QX_ERROR_OUTSIDESUPPORT_SOCKET},
      {"host.example", nullptr, 0, 0, QX_AI_NUMERICHOST, {}, {}, QX_ERROR_NO_NAME},
  };
  // None of these rows may send a query; the count is compared after the last check.
  const uint64_t sent = resolver().QueriesSent();
  for (const Row& row : rows) {
    addrinfo hints{};
    hints.ai_family = row.family;
    hints.ai_socktype = row.socketType;
    hints.ai_flags = row.flags;
    addrinfo* list = nullptr;
    const int r = sdk().GetAddrInfo(row.node, row.service, &hints, &list);
    const std::string what = std::string(row.node ? row.node : "NULL") + " " + (row.service ? row.service : "NULL");
    EXPECT_EQ(r == 0 ? 0 : sdk().GetLastError(), row.code) << what;
    Addresses addresses;
    std::vector<uint16_t> ports;
    for (const addrinfo* n = list; n != nullptr; n = n->ai_next) {
      addresses.push_back(text(n));
      ports.push_back(portOf(n));
      // A socket type of 0 in the hints gives stream nodes.
      EXPECT_EQ(n->ai_socktype, row.socketType != 0 ? row.socketType : SOCK_STREAM) << what;
    }
    sdk().FreeAddrInfo(list);
    EXPECT_EQ(addresses, row.addresses) << what;
    EXPECT_EQ(ports, row.ports) << what;
  }

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  ::inet_pton(AF_INET, "192.168.1.1", &a.sin_addr);
  char host[64], service[16];
  ASSERT_EQ(sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, service, sizeof service,
                              QX_NI_NUMERICHOST | QX_NI_NUMERICSERV), 0);
  EXPECT_STREQ(host, "192.168.1.1");
  EXPECT_STREQ(service, "8080");
  EXPECT_EQ(sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, 4, nullptr, 0, QX_NI_NUMERICHOST), -1);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  a.sin_port = htons(80);
  ASSERT_EQ(sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, 0, service, sizeof service, 0), 0);
  EXPECT_STREQ(service, "http");
  // A port without a name: a failure, with an empty service text.
  a.sin_port = htons(3);
  // The 'x' fill shows that the failure writes an empty text rather than leaving the buffer as it
  // was.
  std::memset(service, 'x', sizeof service);
  ASSERT_EQ(sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, 0, service, sizeof service, 0), -1);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_SUPPORT_SOCKET);
  EXPECT_STREQ(service, "");
  // Family 99 is neither IPv4 nor IPv6.
  a.sin_family = 99;
  EXPECT_EQ(sdk().GetNameInfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, 0), -1);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_OUTSIDESUPPORT_FAMILY);
  EXPECT_EQ(resolver().QueriesSent(), sent);
}

// false runs the IPv4 session, true the IPv6 one. Members are destroyed in reverse order, so
// dnsmasq stops first, then the session disconnects, then the namespace goes, with the quick
// timings held throughout.
class ResolverDnsmasq : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (!qxtest::haveProgram("ip") || !qxtest::haveProgram("dnsmasq") || !qxtest::haveProgram("dig"))
      GTEST_SKIP() << "needs ip, dnsmasq and dig";
    // The skips come before initialising, so a skipped case leaves the SDK state untouched.
    initialiseOnce();
    ipv6_ = GetParam();
    kernel_ = ipv6_ ? "2001:db8:ffff::1" : "198.19.0.1";
    far_ = std::make_unique<FarSide>(ipv6_ ? "qxres6" : "qxres4");
    ASSERT_TRUE(far_->ok);
  }

  // A session whose tunnel server names `dns`, and dnsmasq serving.
  void connectAndServe(std::vector<std::string> dns) {
    // The session connects first; dnsmasq then starts and waits until it answers through the
    // namespace.
    session_ = std::make_unique<Session>(*far_, ipv6_, std::move(dns));
    ASSERT_TRUE(session_->connected()) << sdk().GetLastError();
    dnsmasq_ = std::make_unique<Dnsmasq>(far_->ns, dir_);
    ASSERT_TRUE(dnsmasq_->start());
  }
  // A name of this family's run under dnsmasq's wildcard domain.
  std::string wildName(const char* prefix) const { return std::string(prefix) + (ipv6_ ? "-6" : "-4") + ".wild.test"; }

  bool ipv6_ = false;
  std::string kernel_;
  // Declared before the others, so the quick timings outlive the session and the namespace.
  Kstn::QX::ScopedTimings quick_{quickTimings()};
  std::unique_ptr<FarSide> far_;
  qxtest::TempDir dir_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Dnsmasq> dnsmasq_;
};

TEST_P(ResolverDnsmasq, AddressesPointersServicesAndNameChecks) {
  ASSERT_NO_FATAL_FAILURE(connectAndServe({kernel_}));

  std::vector<addrinfo> nodes;
  // peer.test with "http": one A node on port 80, stream type, protocol 0, no canonical name.
  Lookup a = lookup("peer.test", AF_INET, "http", 0, &nodes);
  ASSERT_EQ(a.addresses, Addresses{"198.18.0.10"}) << a.code;
  EXPECT_EQ(a.ports, std::vector<uint16_t>{80});
  EXPECT_EQ(nodes[0].ai_socktype, SOCK_STREAM);
  EXPECT_EQ(nodes[0].ai_protocol, 0);
  EXPECT_EQ(nodes[0].ai_addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(nodes[0].ai_canonname, nullptr);
  nodes.clear();
  // AAAA with "domain" and datagram type: port 53, and protocol IPPROTO_IPV6 for an IPv6 node.
  Lookup aaaa = lookup("peer.test", AF_INET6, "domain", SOCK_DGRAM, &nodes);
  ASSERT_EQ(aaaa.addresses, Addresses{"2001:2::10"}) << aaaa.code;
  EXPECT_EQ(aaaa.ports, std::vector<uint16_t>{53});
  EXPECT_EQ(nodes[0].ai_socktype, SOCK_DGRAM);
  EXPECT_EQ(nodes[0].ai_protocol, IPPROTO_IPV6);
  EXPECT_EQ(nodes[0].ai_addrlen, sizeof(sockaddr_in6));
  // Family 0: the AAAA answers first, all records of both in reply order.
  EXPECT_EQ(lookup("peer.test.", 0).addresses, (Addresses{"2001:2::10", "198.18.0.10"}));
  // Only the count of the two A records is checked, not their order.
  Lookup multi = lookup("multi.test", 0);
  EXPECT_EQ(multi.addresses.size(), 2u) << multi.code;
  // four.test has no AAAA, so family 0 gives its A record alone.
  EXPECT_EQ(lookup("four.test", 0).addresses, Addresses{"198.18.0.11"});
  EXPECT_EQ(lookup("nothere.test", 0).code, QX_ERROR_NO_NAME);
  // An unknown service fails even for a name that resolves.
  EXPECT_EQ(lookup("peer.test", 0, "no-such-service").code, QX_ERROR_NOT_SUPPORT_SOCKET);

  EXPECT_EQ(nameOf("198.18.0.10"), "peer.test");
  EXPECT_EQ(nameOf("2001:2::10"), "peer.test");
  EXPECT_EQ(nameOf("198.18.0.99"), error(QX_ERROR_NO_NAME));
  EXPECT_EQ(nameOf("198.18.0.10", 9), error(QX_ERROR_INPUT_VALUE)) << "peer.test and its zero need 10 bytes";

  // Names that cannot be asked are refused before any query.
  const uint64_t sent = resolver().QueriesSent();
  // 64 characters exceed the 63-byte label limit. long254 repeats "abcdefghi." and is cut at 254
  // characters (25 whole units and "abcd"), one past the longest askable name.
  const std::string label64(64, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  long254.resize(254);
  for (const std::string& name : {label64 + ".test", std::string("a..test"), std::string(".test"), long254,
                                  std::string("."), std::string("..")}) {
    EXPECT_EQ(lookup(name.c_str(), 0).code, QX_ERROR_INPUT_VALUE) << name;
  }
  // An empty name fails with NO_NAME, not INPUT_VALUE.
  EXPECT_EQ(lookup("", 0).code, QX_ERROR_NO_NAME);
  // peer.test was looked up above, so this comes from the cache and sends nothing.
  EXPECT_EQ(lookup("peer.test", 0, nullptr, 0).code, 0) << "cached";
  EXPECT_EQ(resolver().QueriesSent(), sent);
  // The longest names that can be asked are asked.
  std::string long253 = long254.substr(0, 253);
  if (long253.back() == '.') long253.back() = 'z';
  EXPECT_EQ(lookup(long253.c_str(), AF_INET).code, QX_ERROR_NO_NAME);
  EXPECT_EQ(resolver().QueriesSent(), sent + 1);
}

// kept is asked once; with dnsmasq stopped, the same look-up must come from the cache without a
// query.
TEST_P(ResolverDnsmasq, CacheAnswersWithoutTheServerUntil257OtherNames) {
  ASSERT_NO_FATAL_FAILURE(connectAndServe({kernel_}));
  const std::string kept = wildName("kept");
  ASSERT_EQ(lookup(kept.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  dnsmasq_->stop();
  uint64_t sent = resolver().QueriesSent();
  EXPECT_EQ(lookup(kept.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  EXPECT_EQ(resolver().QueriesSent(), sent) << "answered from the cache";

  // dnsmasq restarts so that the 257 other names can be answered and fill the cache.
  ASSERT_TRUE(dnsmasq_->start());
  for (int i = 0; i < 257; ++i) {
    const std::string other = wildName(("n" + std::to_string(i)).c_str());
    ASSERT_EQ(lookup(other.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"}) << other;
  }
  // The cache is full at its limit after 257 other names, so kept no longer answers from it.
  EXPECT_EQ(resolver().CachedNames(), TunnelResolver::kCacheNames);
  sent = resolver().QueriesSent();
  EXPECT_EQ(lookup(kept.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  EXPECT_EQ(resolver().QueriesSent(), sent + 1) << "asked again";
}

TEST_P(ResolverDnsmasq, DeadAndOtherFamilyServersAreSkipped) {
  Kstn::QX::Timings t = quickTimings();
  // dnsReply is shortened to 3 s for this case, so the silent server delays the look-up only
  // briefly.
  t.dnsReply = 3s;
  Kstn::QX::ScopedTimings shorter(t);
  // The server list names one server of the other family, then one that answers nothing, then the
  // kernel's.
  const std::string otherFamily = ipv6_ ? "198.19.0.1" : "2001:db8:ffff::1";
  const std::string dead = ipv6_ ? "2001:db8:ffff::99" : "198.19.0.99";
  ASSERT_NO_FATAL_FAILURE(connectAndServe({otherFamily, dead, kernel_}));
  const uint64_t sent = resolver().QueriesSent();
  const std::string name = wildName("dead");
  EXPECT_EQ(lookup(name.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  // The other-family server is never sent a packet; the dead one is.
  EXPECT_EQ(resolver().QueriesSent(), sent + 2);
}

TEST_P(ResolverDnsmasq, AfterTheLinkIsLostOnlyCachedNamesAnswer) {
  ASSERT_NO_FATAL_FAILURE(connectAndServe({kernel_}));
  const std::string cached = wildName("lost");
  ASSERT_EQ(lookup(cached.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  EXPECT_GT(session_->standIn().dropSessions(), 0);
  ASSERT_TRUE(waitState(QX_STATE_INITIALISED, 20s));
  EXPECT_EQ(lookup(cached.c_str(), AF_INET).addresses, Addresses{"198.18.0.30"});
  EXPECT_EQ(lookup("uncached.wild.test", AF_INET).code, QX_ERROR_NO_NAME);
  EXPECT_EQ(nameOf("198.18.0.10"), error(QX_ERROR_NO_NAME));
}

// Names the two instances ipv4 and ipv6 after the parameter.
INSTANTIATE_TEST_SUITE_P(Families, ResolverDnsmasq, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) { return row.param ? "ipv6" : "ipv4"; });

// Replies the resolver must not take, from a responder that sends them
// before the genuine answer (198.18.0.77; the bad ones say 198.18.0.66).
TEST(ResolverMalformed, BadRepliesAreIgnoredAndReadWithinTheirBytes) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ip";
  initialiseOnce();
  Kstn::QX::ScopedTimings quick(quickTimings());
  FarSide far("qxresm");
  ASSERT_TRUE(far.ok);
  // The session's only server is .53, where the responder listens; .54 is given to it as its
  // second address.
  Session session(far, false, {"198.19.0.53"});
  ASSERT_TRUE(session.connected()) << sdk().GetLastError();
  qxtest::TempDir dir;
  qxtest::Child::Options options;
  options.stdoutFile = dir.path() + "/responder.log";
  options.stderrFile = "=";
  qxtest::Child responder({"ip", "netns", "exec", far.ns.name(), "/usr/bin/python3", DNS_RESPONDER_PATH,
                           "198.19.0.53", "198.19.0.54"},
                          options);
  // Waits for the responder to write "ready" to its log.
  ASSERT_TRUE(qxtest::waitForFileText(options.stdoutFile, "ready", 1, 20s)) << qxtest::readFile(options.stdoutFile);
  // Pools settle and a snapshot is taken before any query, so the final check sees only what these
  // look-ups left behind.
  kern_test::settle_pools([] {});
  const auto baseline = kern_test::pool_snapshot::take();

  const Addresses good{"198.18.0.77"};
  // For each name the responder sends a bad reply before the genuine one; the look-up must still
  // give the genuine address only.
  for (const char* name : {"wrongid.x.test", "wrongquestion.x.test", "short.x.test", "spoofed.x.test",
                           "oversize.x.test", "labelsthenpointer.x.test", "twoequal.x.test", "truncated.x.test"}) {
    EXPECT_EQ(lookup(name, AF_INET).addresses, good) << name << "\n" << qxtest::readFile(options.stdoutFile);
  }
  // With the 8 names above, these 3 pointer queries make the 11 queries the log must show.
  EXPECT_EQ(nameOf("198.51.100.1"), "named.in-addr.arpa");
  EXPECT_EQ(nameOf("198.51.100.2"), error(QX_ERROR_NO_NAME));
  EXPECT_EQ(nameOf("198.51.100.3"), error(QX_ERROR_NO_NAME));
  // One query each: nothing was asked twice.
  EXPECT_EQ(qxtest::countOccurrences(qxtest::readFile(options.stdoutFile), "query "), 8 + 3);
  // Every query socket is gone, and every datagram it was sent is freed.
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 0u);
  // Polls until the pools match the baseline; on failure both snapshots are printed.
  EXPECT_TRUE(kern_test::wait_for_pools(baseline, [] {}))
      << testing::PrintToString(kern_test::pool_snapshot::take()) << " against " << testing::PrintToString(baseline);
}

// A far end that tells when it has let go of the TUN device: a session
// can only attach once the previous one has.
class CountedFarEnd : public qxstandin::FarEnd {
 public:
  CountedFarEnd(std::unique_ptr<qxstandin::FarEnd> inner, std::atomic<int>& live)
      : inner_(std::move(inner)), live_(live) {
    live_.fetch_add(1);
  }
  ~CountedFarEnd() override { stop(); }
  bool start(ToClient toClient, std::string& error) override { return inner_->start(std::move(toClient), error); }
  void deliver(const std::uint8_t* data, std::size_t size) override { inner_->deliver(data, size); }
  void stop() override {
    inner_->stop();
    if (!stopped_.exchange(true)) live_.fetch_sub(1);
  }

 private:
  std::unique_ptr<qxstandin::FarEnd> inner_;
  std::atomic<int>& live_;
  std::atomic<bool> stopped_{false};
};

// Look-ups on several threads while Connect replaces the server list and
// the link comes and goes (for ThreadSanitizer).
TEST(ResolverThreads, LookupsWhileConnectReplacesTheServers) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ip") || !qxtest::haveProgram("dnsmasq") || !qxtest::haveProgram("dig"))
    GTEST_SKIP() << "needs ip, dnsmasq and dig";
  initialiseOnce();
  Kstn::QX::Timings t = quickTimings();
  t.dnsReply = 2s;
  Kstn::QX::ScopedTimings quick(t);
  FarSide far("qxrest");
  ASSERT_TRUE(far.ok);
  qxtest::TempDir dir;
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = "198.18.0.2/24";
  config.account("alice").dns = {"198.19.0.1"};
  qxstandin::TunFarEndOptions tun{far.ns.device(), far.ns.name()};
  std::atomic<int> farEnds{0};
  auto standIn = startStandIn(config, [tun, &farEnds](const qxstandin::SessionInfo&) {
    return std::make_unique<CountedFarEnd>(qxstandin::makeTunFarEnd(tun), farEnds);
  });
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  Dnsmasq dnsmasq(far.ns, dir);
  ASSERT_TRUE(dnsmasq.start());

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  // Four threads loop over names t<k>-<i mod 300>, asking family 0 on every third look-up. A
  // success counts only when the last address is the wildcard's. NO_NAME and NO_DNS_SERVER are
  // allowed while the link is down or the list is being replaced, and any other code counts as
  // wrong.
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string name = "t" + std::to_string(k) + "-" + std::to_string(i % 300) + ".wild.test";
        Lookup r = lookup(name.c_str(), i % 3 == 0 ? 0 : AF_INET);
        if (r.code == 0 && r.addresses.back() == "198.18.0.30") answered.fetch_add(1);
        else if (r.code != QX_ERROR_NO_NAME && r.code != QX_ERROR_NO_DNS_SERVER) wrong.fetch_add(1);
      }
    });
  }
  // Rounds alternate between a list led by a silent server and the working server alone.
  std::vector<std::vector<std::string>> lists = {{"198.19.0.99", "198.19.0.1"}, {"198.19.0.1"}};
  for (int round = 0; round < 4; ++round) {
    const auto& dns = lists[static_cast<size_t>(round) % lists.size()];
    standIn->update([&dns](qxstandin::Config& c) { c.account("alice").dns = dns; });
    // After Disconnect, waits until every far end has stopped: a new session can attach to the TUN
    // device only once the old one has let go.
    sdk().Disconnect();
    const auto released = std::chrono::steady_clock::now() + 20s;
    while (farEnds.load() > 0 && std::chrono::steady_clock::now() < released) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(farEnds.load(), 0) << "the last session still holds the TUN device";
    EXPECT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  }
  // After the last Connect, at least 20 further answers within 60 s show that look-ups work
  // against the final server list.
  const auto end = std::chrono::steady_clock::now() + 60s;
  const int before = answered.load();
  while (answered.load() < before + 20 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // The flag stops the loops; every thread is joined before the counters are read.
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GE(answered.load(), before + 20);
  EXPECT_EQ(wrong.load(), 0);
  // The last session's server answers names not asked before.
  EXPECT_EQ(lookup("final.wild.test", AF_INET).addresses, Addresses{"198.18.0.30"});
  // Ends the session so that the process holds none when the case returns.
  sdk().Disconnect();
}

}  // namespace
