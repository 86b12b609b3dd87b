// SDK datagram sockets through the stand-in: an SDK echo on the node
// serves clients on the far side of the tunnel, in both families, through
// a TUN far end in a network namespace (the kernel's own UDP as the
// client; root) and through the libslirp far end's UDP host forwards (no
// root). The calls a datagram socket refuses, destinations of the wrong
// length or family, and the link's loss closing the socket under its
// owner. The SDK is one per process, so the cases run one after another.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "lib/sdk/quexway_sdk.h"
#include "sdk_fixture.h"
#include "tests/support/test_netns.h"
#include "tools/standin/slirp_far_end.h"

using namespace qxsdktest;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

constexpr uint16_t kEchoPort = 7007;

bool waitState(int state, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && sdk().GetState() != state) std::this_thread::sleep_for(10ms);
  return sdk().GetState() == state;
}

void initialiseOnce() {
  if (sdk().GetState() == QX_STATE_UNINITIALISED) {
    ASSERT_EQ(sdk().Initialise(QX_MODE_PPP), 1);
  }
}

// A datagram socket on the node that sends every datagram back to its
// source, until the socket stops working.
class SdkEcho {
 public:
  explicit SdkEcho(IQuexwaySocket* socket) : socket_(socket) {
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      for (;;) {
        sockaddr_storage from{};
        int fromLength = sizeof from;
        const int n = socket_->RecvFrom(buffer.data(), static_cast<int>(buffer.size()), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
          endCode_ = socket_->GetLastError();
          return;
        }
        if (socket_->SendTo(buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&from), fromLength) != n) {
          endCode_ = socket_->GetLastError();
          return;
        }
        echoed_.fetch_add(1);
      }
    });
  }
  ~SdkEcho() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the echo to end (the socket was closed underneath it).
  void join() { thread_.join(); }
  int endCode() const { return endCode_.load(); }
  int echoed() const { return echoed_.load(); }

 private:
  IQuexwaySocket* socket_;
  std::thread thread_;
  std::atomic<int> endCode_{-1};
  std::atomic<int> echoed_{0};
};

// The calls a datagram socket refuses, and destinations it cannot use.
void expectRefusals(IQuexwaySocket* s, bool ipv6Tunnel) {
  EXPECT_EQ(s->Listen(5), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_NOTSUPPORTED);
  EXPECT_EQ(s->Accept(nullptr, nullptr), nullptr);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_NOTSUPPORTED);
  sockaddr_storage to{};
  EXPECT_EQ(s->SendTo("x", 1, 0, reinterpret_cast<sockaddr*>(&to), 8), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_INPUT_VALUE);
  // Long enough, but of the other family: its bytes would be misread.
  to.ss_family = ipv6Tunnel ? AF_INET : AF_INET6;
  reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(9);
  EXPECT_EQ(s->SendTo("x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in6)), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_INPUT_VALUE);
  EXPECT_EQ(s->Connect(reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in6)), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_INPUT_VALUE);
}

// After the link went: the echo saw its socket closed, the SDK's table is
// empty, and the object still answers.
void expectClosedByLinkLoss(IQuexwaySocket* s, SdkEcho& echo) {
  ASSERT_TRUE(waitState(QX_STATE_INITIALISED, 20s));
  echo.join();
  EXPECT_EQ(echo.endCode(), QX_ERROR_SOCKETCLOSED);
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 0u);
  EXPECT_EQ(s->SendTo("x", 1, 0, nullptr, 0), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_SOCKETCLOSED);
  s->Close();
}

// The client's side: datagrams of each size to the echo, each answered
// with the same bytes from the echo's address. Returns "" or what failed.
std::string clientExchange(int family, const sockaddr_storage& echo, socklen_t echoLength,
                           const std::vector<size_t>& sizes) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string failure;
  for (size_t size : sizes) {
    std::string sent(size, 0);
    for (size_t k = 0; k < size; ++k) sent[k] = static_cast<char>(k * 13 + size);
    if (::sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<const sockaddr*>(&echo), echoLength) !=
        static_cast<ssize_t>(size)) {
      failure = "send " + std::to_string(size);
      break;
    }
    std::vector<char> buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n != static_cast<ssize_t>(size) || std::string(buffer.data(), static_cast<size_t>(n)) != sent) {
      failure = "echo of " + std::to_string(size) + " bytes: got " + std::to_string(n);
      break;
    }
  }
  ::close(fd);
  return failure;
}

// The same client inside a network namespace (the kernel at the TUN far
// end), as a small program of its own.
qxtest::CommandResult clientInside(qxtest::TunNamespace& ns, const std::string& host, const std::vector<size_t>& sizes) {
  std::string list;
  for (size_t s : sizes) list += (list.empty() ? "" : ",") + std::to_string(s);
  const std::string script =
      "import socket,sys\n"
      "host,port=sys.argv[1],int(sys.argv[2])\n"
      "s=socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(10)\n"
      "for n in [" + list + "]:\n"
      "  data=bytes((k*13+n)&255 for k in range(n))\n"
      "  s.sendto(data,(host,port))\n"
      "  got,src=s.recvfrom(65536)\n"
      "  assert got==data,(n,len(got))\n"
      "  assert src[0]==host and src[1]==port,src\n"
      "print('echoed',len([" + list + "]))\n";
  return ns.inside({"/usr/bin/python3", "-c", script, host, std::to_string(kEchoPort)}, 60s);
}

struct TunCase {
  const char* name;
  const char* ipAddr;   // the account's IPADDR
  const char* node;     // the node's address that results
  bool ipv6;
  size_t largest;       // fills the link's MTU exactly
};

void PrintTo(const TunCase& c, std::ostream* os) { *os << c.name; }

class SdkDatagramTun : public testing::TestWithParam<TunCase> {};

TEST_P(SdkDatagramTun, EchoServesAKernelClient) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ip";
  const TunCase& c = GetParam();
  const std::string device = std::string("qxdg") + (c.ipv6 ? "6" : "4");
  qxtest::TunNamespace ns("qxdgram", device, 1500, qxtest::Ipv6Setup{c.ipv6, true});
  ASSERT_TRUE(ns.ok());
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startTunStandIn(ns, c.ipAddr);
  ASSERT_TRUE(standIn);
  ASSERT_TRUE(connectSdk(sdk(), *standIn));
  IQuexwaySocket* s = sdk().CreateSocket(QX_SOCKET_DGRAM, kEchoPort);
  ASSERT_NE(s, nullptr) << sdk().GetLastError();
  sockaddr_storage own{};
  int ownLength = sizeof own;
  ASSERT_EQ(s->GetSockName(reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
  EXPECT_EQ(own.ss_family, c.ipv6 ? AF_INET6 : AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port), kEchoPort);
  expectRefusals(s, c.ipv6);
  {
    SdkEcho echo(s);
    auto r = clientInside(ns, c.node, {0, 1, c.largest, 8000});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(echo.echoed(), 4);
    EXPECT_GT(standIn->dropSessions(), 0);
    expectClosedByLinkLoss(s, echo);
  }
  delete s;
  sdk().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Families, SdkDatagramTun,
                         testing::Values(TunCase{"ipv4", "198.18.0.2/24", "198.18.0.2", false, 1472},
                                         TunCase{"ipv6", "2001:db8:1::/64", "2001:db8:1::1", true, 1452}),
                         [](const testing::TestParamInfo<TunCase>& row) { return std::string(row.param.name); });

struct SlirpCase {
  const char* name;
  const char* ipAddr;
  bool ipv6;
};

void PrintTo(const SlirpCase& c, std::ostream* os) { *os << c.name; }

class SdkDatagramSlirp : public testing::TestWithParam<SlirpCase> {};

TEST_P(SdkDatagramSlirp, EchoThroughAUdpHostForward) {
  const SlirpCase& c = GetParam();
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = c.ipAddr;  // inside slirp's network
  std::string error;
  auto forward = qxstandin::HostForward::open(0, kEchoPort, error, c.ipv6, true);
  ASSERT_TRUE(forward) << error;
  qxstandin::SlirpFarEndOptions slirp;
  if (c.ipv6) slirp.nodeAddress6 = "fec0::1";
  slirp.forwards = {forward};
  auto standIn =
      startStandIn(config, [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);
  initialiseOnce();
  configureSdk(sdk(), *standIn);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  IQuexwaySocket* s = sdk().CreateSocket(QX_SOCKET_DGRAM, kEchoPort);
  ASSERT_NE(s, nullptr) << sdk().GetLastError();
  expectRefusals(s, c.ipv6);
  {
    SdkEcho echo(s);
    sockaddr_storage to{};
    socklen_t toLength;
    if (c.ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(forward->hostPort()));
      toLength = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(forward->hostPort()));
      toLength = sizeof *a;
    }
    // libslirp does not fragment IPv6 packets towards the node: over IPv6
    // only what fits the link goes through it.
    std::vector<size_t> sizes = {0, 1, 1400};
    if (!c.ipv6) sizes.push_back(8000);
    EXPECT_EQ(clientExchange(c.ipv6 ? AF_INET6 : AF_INET, to, toLength, sizes), "");
    EXPECT_GT(standIn->dropSessions(), 0);
    expectClosedByLinkLoss(s, echo);
  }
  delete s;
  sdk().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Families, SdkDatagramSlirp,
                         testing::Values(SlirpCase{"ipv4", "10.0.2.15/24", false},
                                         SlirpCase{"ipv6", "fec0::/64", true}),
                         [](const testing::TestParamInfo<SlirpCase>& row) { return std::string(row.param.name); });

}  // namespace
