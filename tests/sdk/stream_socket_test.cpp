// SDK stream sockets against the Linux kernel at the far end of the
// tunnel (a TUN device in a network namespace; needs root), in both
// families: connects that succeed and are refused, blocking and not, the
// peer's name, receiving on a stream with room for a source address, and
// a selector that carries a refused connect's error, keeps a socket added
// for reading and then for writing, and drops a socket closed under it;
// Listen held in its window while the kernel connects, SendTo on a stream,
// and a reset that the selector carries to the socket.
// A connect is held in progress by a listener whose queue is full (the
// kernel drops the SYNs) until the test makes room or closes the port.
// The SDK is one per process, so the cases run one after another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/sdk/quexway_sdk.h"
#include "lib/stack/tcp/tcp_records.h"
#include "sdk_fixture.h"

using namespace qxsdktest;
namespace net = Kstn::System::Net;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

// A socket of the kernel inside the namespace: made on a thread of its own
// that moves there, so that no other thread changes namespace.
int socketInside(const std::string& ns, int family, int type) {
  int fd = -1;
  std::thread([&] {
    const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (there >= 0 && ::setns(there, CLONE_NEWNET) == 0) fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (there >= 0) ::close(there);
  }).join();
  return fd;
}

struct Family {
  const char* name;
  const char* ipAddr;  // the account's IPADDR
  bool ipv6;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The kernel's address inside the namespace (or, with `node`, the node's
// address in the tunnel) with a port, in the platform layout the SDK takes.
struct Far {
  sockaddr_storage address{};
  int length = 0;
  Far(bool ipv6, uint16_t port, bool node = false) {
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, node ? "2001:db8:1::1" : "2001:db8:ffff::1", &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, node ? "198.18.0.2" : "198.19.0.1", &a->sin_addr);
      length = sizeof *a;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// A kernel socket bound to the far address; listening when asked.
int farSocket(const std::string& ns, bool ipv6, bool listening, uint16_t& port) {
  const int fd = socketInside(ns, ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  Far far(ipv6, 0);
  if (::bind(fd, far.get(), static_cast<socklen_t>(far.length)) != 0 || (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
  port = ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port);
  return fd;
}

// Fills the queue of a listener made with a backlog of 0: a kernel
// connection from inside that waits, not accepted. Returns its socket.
int fillQueue(const std::string& ns, bool ipv6, int listener, const Far& to) {
  const int fd = socketInside(ns, ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  pollfd p{listener, POLLIN, 0};
  if (::connect(fd, to.get(), static_cast<socklen_t>(to.length)) != 0 || ::poll(&p, 1, 20000) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection, waiting for it with a generous bound.
int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "";
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A non-blocking stream socket whose connect to `to` would block (the
// kernel drops its SYNs), registered on the selector for writing; null
// (with the test failed) otherwise.
IQuexwaySocket* connectInProgress(IQuexwaySelector* selector, const Far& to) {
  IQuexwaySocket* s = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
  EXPECT_NE(s, nullptr) << sdk().GetLastError();
  if (s == nullptr) return nullptr;
  s->SetNonBlocking(true);
  EXPECT_EQ(s->Connect(to.get(), to.length), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_WOULDBLOCK);
  EXPECT_EQ(selector->AddSocket(s, QX_EVENT_WRITE), 1) << selector->GetLastError();
  return s;
}

// One Select with a bound generous enough for a loaded machine.
IQuexwaySocket* selectOne(IQuexwaySelector* selector, int& events) {
  events = 0;
  return selector->Select(&events, 20000);
}

class SdkStreamTun : public testing::TestWithParam<Family> {};

TEST_P(SdkStreamTun, SocketsAndSelectorAgainstTheKernel) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ip";
  const Family& c = GetParam();
  const std::string device = std::string("qxstream") + (c.ipv6 ? "6" : "4");
  qxtest::TunNamespace ns("qxstream", device, 1500, qxtest::Ipv6Setup{c.ipv6, true});
  ASSERT_TRUE(ns.ok());
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startTunStandIn(ns, c.ipAddr);
  ASSERT_TRUE(standIn);
  ASSERT_TRUE(connectSdk(sdk(), *standIn));

  uint16_t openPort = 0, closedPort = 0;
  const int listener = farSocket(ns.name(), c.ipv6, true, openPort);
  const int closed = farSocket(ns.name(), c.ipv6, false, closedPort);
  ASSERT_GE(listener, 0);
  ASSERT_GE(closed, 0);
  const Far open(c.ipv6, openPort), refusing(c.ipv6, closedPort);
  const int minimum = c.ipv6 ? 28 : 16;

  // A blocking connect that succeeds; the peer's name before and after.
  IQuexwaySocket* s = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
  ASSERT_NE(s, nullptr) << sdk().GetLastError();
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  EXPECT_EQ(s->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &peerLength), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_NO_CONNECT);
  ASSERT_EQ(s->Connect(open.get(), open.length), 0) << s->GetLastError();
  const int k = acceptOne(listener);
  ASSERT_GE(k, 0);
  peerLength = sizeof peer;
  ASSERT_EQ(s->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &peerLength), 0) << s->GetLastError();
  EXPECT_EQ(peerLength, minimum);
  EXPECT_EQ(std::memcmp(&peer, &open.address, static_cast<size_t>(minimum)), 0);
  peerLength = minimum - 1;
  EXPECT_EQ(s->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &peerLength), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_INPUT_VALUE);

  // Receiving on a stream with room for a source: a stream has none, so
  // nothing is written into the room (exactly the family's size, so that
  // the address sanitizer sees a write past it) and its length becomes 0.
  ASSERT_EQ(::send(k, "hello", 5, MSG_NOSIGNAL), 5);
  {
    std::vector<uint8_t> room(static_cast<size_t>(minimum), 0xAA);
    int roomLength = minimum;
    char buffer[16] = {};
    ASSERT_EQ(s->RecvFrom(buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(room.data()), &roomLength), 5)
        << s->GetLastError();
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(roomLength, 0);
    EXPECT_EQ(room, std::vector<uint8_t>(static_cast<size_t>(minimum), 0xAA));
  }
  ASSERT_EQ(s->Send("world", 5, 0), 5) << s->GetLastError();
  EXPECT_EQ(readSome(k), "world");

  // Non-blocking: a receive with nothing there would block.
  s->SetNonBlocking(true);
  EXPECT_TRUE(s->IsNonBlocking());
  char byte = 0;
  EXPECT_EQ(s->Recv(&byte, 1, 0), -1);
  EXPECT_EQ(s->GetLastError(), QX_ERROR_WOULDBLOCK);

  IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
  ASSERT_NE(selector, nullptr);
  int events = 0;

  // Added for reading, then for writing: one entry with both; withdrawing
  // the writing keeps the reading.
  ASSERT_EQ(selector->AddSocket(s, QX_EVENT_READ), 1) << selector->GetLastError();
  ASSERT_EQ(selector->AddSocket(s, QX_EVENT_WRITE), 1) << selector->GetLastError();
  ASSERT_EQ(selector->RemoveSocket(s, QX_EVENT_WRITE), 1) << selector->GetLastError();
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_TIMEOUT);
  ASSERT_EQ(::send(k, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(selectOne(selector, events), s) << selector->GetLastError();
  EXPECT_EQ(events, QX_EVENT_READ);
  EXPECT_EQ(s->Recv(&byte, 1, 0), 1);
  ASSERT_EQ(selector->RemoveSocket(s, QX_EVENT_READ), 1);
  EXPECT_EQ(selector->RemoveSocket(s, QX_EVENT_READ), 0);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_INVALIDSOCKET);

  // A blocking connect refused by the kernel.
  {
    IQuexwaySocket* r = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
    ASSERT_NE(r, nullptr) << sdk().GetLastError();
    EXPECT_EQ(r->Connect(refusing.get(), refusing.length), -1);
    EXPECT_EQ(r->GetLastError(), QX_ERROR_CONREFUSED);
    delete r;
  }

  // A listener whose queue is full drops the SYNs that come: a
  // non-blocking connect to it stays in progress until there is room.
  uint16_t fullPort = 0;
  int full = farSocket(ns.name(), c.ipv6, false, fullPort);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::listen(full, 0), 0);
  const Far crowded(c.ipv6, fullPort);
  int filler = fillQueue(ns.name(), c.ipv6, full, crowded);
  ASSERT_GE(filler, 0);

  // A non-blocking connect would block; the selector tells when it is up.
  IQuexwaySocket* w = connectInProgress(selector, crowded);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_TIMEOUT);
  ::close(acceptOne(full));  // room again: the next SYN gets in
  ::close(filler);
  EXPECT_EQ(selectOne(selector, events), w) << selector->GetLastError();
  EXPECT_EQ(events, QX_EVENT_WRITE);
  ASSERT_EQ(selector->RemoveSocket(w, QX_EVENT_WRITE), 1);
  const int k2 = acceptOne(full);
  ASSERT_GE(k2, 0);
  peerLength = sizeof peer;
  EXPECT_EQ(w->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &peerLength), 0) << w->GetLastError();

  // A non-blocking connect refused once it is under way: the event carries
  // the error to the socket, and the selector itself reports nothing.
  {
    filler = fillQueue(ns.name(), c.ipv6, full, crowded);
    ASSERT_GE(filler, 0);
    IQuexwaySocket* f = connectInProgress(selector, crowded);
    ASSERT_NE(f, nullptr);
    ::close(full);  // the port is closed now: the next SYN is refused
    full = -1;
    EXPECT_EQ(selectOne(selector, events), f) << selector->GetLastError();
    EXPECT_EQ(selector->GetLastError(), QX_ERROR_SUCCESS);
    EXPECT_EQ(f->GetLastError(), QX_ERROR_CONREFUSED);
    delete f;
    ::close(filler);
  }

  // A socket closed while registered, with data waiting for it, is dropped
  // by the next Select and never returned.
  ASSERT_EQ(selector->AddSocket(w, QX_EVENT_READ), 1) << selector->GetLastError();
  ASSERT_EQ(::send(k2, "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(selectOne(selector, events), w) << selector->GetLastError();
  EXPECT_EQ(events, QX_EVENT_READ);
  w->Close();
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_TIMEOUT);
  delete w;
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 1u);

  delete selector;
  delete s;
  ::close(k);
  ::close(k2);
  ::close(listener);
  if (full >= 0) ::close(full);
  ::close(closed);
  sdk().Disconnect();
}

// Listen held between its protocol's listen request and setting the queue
// limit while a connection from the kernel arrives: TCP input reads the
// limit of a socket that already listens, and the thread sanitizer sees no
// race with Listen's write. The connection is accepted once Listen returns;
// SendTo on the accepted stream goes to its peer whatever destination it
// names; a reset from the peer reaches the socket through the selector as
// an error the SDK has no code of its own for.
TEST_P(SdkStreamTun, ListenWhileAConnectionArrives) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ip";
  const Family& c = GetParam();
  const std::string device = std::string("qxlisten") + (c.ipv6 ? "6" : "4");
  qxtest::TunNamespace ns("qxlisten", device, 1500, qxtest::Ipv6Setup{c.ipv6, true});
  ASSERT_TRUE(ns.ok());
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startTunStandIn(ns, c.ipAddr);
  ASSERT_TRUE(standIn);
  ASSERT_TRUE(connectSdk(sdk(), *standIn));

  IQuexwaySocket* listener = sdk().CreateSocket(QX_SOCKET_STREAM, 8080);
  ASSERT_NE(listener, nullptr) << sdk().GetLastError();
  Kstn::QX::Sdk::QuexwaySdk& internal = Kstn::QX::Sdk::ProcessSdk();
  std::atomic<bool> inside{false}, release{false};
  internal.SetInsideListenForTests([&] {
    inside = true;
    EXPECT_TRUE(qxtest::waitUntil([&] { return release.load(); }, 30s));
  });
  int listened = -1;
  std::thread listening([&] { listened = listener->Listen(4); });
  ASSERT_TRUE(qxtest::waitUntil([&] { return inside.load(); }, 20s));

  // The kernel connects to the node's port 8080; its SYN reaches the
  // listener while Listen is held. That is seen through a counter that
  // orders nothing, so that the thread sanitizer judges Listen's write and
  // TCP input's read as they are.
  const uint32_t synsTaken = net::tcpstat.syncache_added.load(std::memory_order_relaxed);
  const int k = socketInside(ns.name(), c.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(k, 0);
  const Far node(c.ipv6, 8080, true);
  EXPECT_EQ(::connect(k, node.get(), static_cast<socklen_t>(node.length)), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  EXPECT_TRUE(qxtest::waitUntil(
      [&] { return net::tcpstat.syncache_added.load(std::memory_order_relaxed) != synsTaken; }, 20s));
  release = true;
  listening.join();
  internal.SetInsideListenForTests(nullptr);
  EXPECT_EQ(listened, 0) << listener->GetLastError();

  IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
  ASSERT_NE(selector, nullptr);
  int events = 0;
  ASSERT_EQ(selector->AddSocket(listener, QX_EVENT_READ), 1) << selector->GetLastError();
  EXPECT_EQ(selectOne(selector, events), listener) << selector->GetLastError();
  IQuexwaySocket* a = listener->Accept(nullptr, nullptr);
  ASSERT_NE(a, nullptr) << listener->GetLastError();
  pollfd p{k, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);

  // A stream's SendTo ignores the destination it is given.
  const Far elsewhere(c.ipv6, 9);
  EXPECT_EQ(a->SendTo("via", 3, 0, elsewhere.get(), elsewhere.length), 3) << a->GetLastError();
  EXPECT_EQ(readSome(k), "via");

  // The peer resets the connection: the socket comes back readable with an
  // error (connection reset) that maps to QX_ERROR_UNKNOWN.
  ASSERT_EQ(selector->RemoveSocket(listener, QX_EVENT_READ), 1);
  ASSERT_EQ(selector->AddSocket(a, QX_EVENT_READ), 1) << selector->GetLastError();
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(k, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(k);
  EXPECT_EQ(selectOne(selector, events), a) << selector->GetLastError();
  EXPECT_EQ(events, QX_EVENT_READ);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_SUCCESS);
  EXPECT_EQ(a->GetLastError(), QX_ERROR_UNKNOWN);

  delete selector;
  delete a;
  delete listener;
  sdk().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Families, SdkStreamTun,
                         testing::Values(Family{"ipv4", "198.18.0.2/24", false},
                                         Family{"ipv6", "2001:db8:1::/64", true}),
                         [](const testing::TestParamInfo<Family>& row) { return std::string(row.param.name); });

}  // namespace
