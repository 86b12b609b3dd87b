// The plain TCP transport on loopback: direct connections, the recv/send
// contract, host names that could inject lines, time limits, Shutdown()
// from another thread, sends that neither spin nor raise SIGPIPE, and
// SocketSet over poll.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>

#include <future>
#include <thread>

#include "lib/client/timings.h"
#include "lib/client/transport.h"
#include "tests/client/transport_test_peers.h"
#include "tests/client/transport_test_util.h"

using namespace Kstn::System::Net;
using qxtest::Fd;
using qxtest::Listener;
using qxtest::messageOf;
using qxtest::threadCpuSeconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A connected pair: the transport and the accepted server end.
struct Connected {
  Listener listener;
  CNonSSLSocket client;
  Fd server;
  Connected() {
    client.SetDestination("127.0.0.1", static_cast<std::uint16_t>(listener.port()));
    client.connect();
    server = listener.accept();
  }
};

}  // namespace

TEST(NonSSLSocket, ConnectNeedsHostAndPort) {
  CNonSSLSocket s;
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::connect : Host or Port is not set");
  s.SetDestination("127.0.0.1", 0);
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::connect : Host or Port is not set");
  EXPECT_EQ(s.recv(nullptr, 1), -1);
  EXPECT_EQ(s.send("x", 1), -1);
  EXPECT_EQ(s.GetDescriptor(), -1);
}

TEST(NonSSLSocket, DirectExchangeAndClose) {
  Connected c;
  ASSERT_GE(c.server.get(), 0);
  ASSERT_GE(c.client.GetDescriptor(), 0);
  EXPECT_EQ(c.client.send("hello", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(::recv(c.server.get(), buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");

  c.client.SetNonBlocking();
  EXPECT_EQ(c.client.recv(buf, sizeof buf), -1);  // nothing there yet
  qxtest::sendText(c.server.get(), "world");
  SocketSet set;
  set.add(&c.client);
  ASSERT_TRUE(set.wait(2).has_value());
  EXPECT_EQ(c.client.recv(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");

  c.server.reset();
  ASSERT_TRUE(set.wait(2).has_value());
  EXPECT_EQ(messageOf<CTcpClosedException>([&] { c.client.recv(buf, sizeof buf); }),
            "CNonSSLSocket::recv : It was closed");
  c.client.close();
  EXPECT_EQ(c.client.GetDescriptor(), -1);
  EXPECT_EQ(c.client.recv(buf, sizeof buf), -1);
}

TEST(NonSSLSocket, ConnectRefusedAndUnresolvable) {
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  CNonSSLSocket s;
  s.SetDestination("127.0.0.1", static_cast<std::uint16_t>(port));
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::tcpConnect : connect() error");
  s.SetDestination("no-such-host.invalid", 80);
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::tcpConnect : getaddrinfo failed");
  EXPECT_EQ(s.GetDescriptor(), -1);
}

// A host with CR, LF, a blank or another control character is refused like
// an unresolvable name, before anything reaches the proxy.
TEST(NonSSLSocket, HostWithControlCharactersIsRefused) {
  qxtest::ScriptedProxy proxy({{{"HTTP/1.1 200 Connection established\r\n\r\n"}}});
  const std::string hosts[] = {"127.0.0.1\r\nX-Injected: 1", "127.0.0.1\n", "127.0.0.1 x",
                               std::string("127.0.0.1\0x", 11), "127.0.0.1\t", "127.0.0.1\x7f"};
  for (const std::string& host : hosts) {
    CNonSSLSocket s;
    s.SetDestination(host, 443);
    s.SetProxy("127.0.0.1", static_cast<std::uint16_t>(proxy.port()), "", "");
    EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
              "CNonSSLSocket::tcpConnect : getaddrinfo failed");
  }
  // A bad proxy name is refused the same way.
  CNonSSLSocket s;
  s.SetDestination("127.0.0.1", 443);
  s.SetProxy("127.0.0.1\r\n", static_cast<std::uint16_t>(proxy.port()), "", "");
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::tcpConnect : getaddrinfo failed");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.connections(), 0);
}

namespace {

// A listener whose accept queue is full: further SYNs go unanswered, so a
// connect to it hangs until its limit.
struct Unanswering {
  Listener listener{0};
  std::vector<Fd> fillers;
  Unanswering() {
    for (int i = 0; i < 4; ++i) {
      Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
      ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(50ms);
  }
};

}  // namespace

TEST(NonSSLSocket, ConnectObeysItsTimeLimit) {
  Unanswering peer;
  Kstn::QX::Timings t;
  t.tcpConnect = 300ms;
  Kstn::QX::ScopedTimings scoped(t);
  CNonSSLSocket s;
  s.SetDestination("127.0.0.1", static_cast<std::uint16_t>(peer.listener.port()));
  const auto start = Clock::now();
  EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
            "CNonSSLSocket::tcpConnect : connect() error");
  const double took = seconds(Clock::now() - start);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);
}

// Shutdown() from another thread ends a blocking phase at once: a hanging
// connect, and a blocking recv.
TEST(NonSSLSocket, ShutdownEndsBlockingPhases) {
  {
    Unanswering peer;
    CNonSSLSocket s;  // default limit: 30 s
    s.SetDestination("127.0.0.1", static_cast<std::uint16_t>(peer.listener.port()));
    auto result = std::async(std::launch::async, [&] {
      return messageOf<CNonSSLSocketException>([&] { s.connect(); });
    });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    s.Shutdown();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_LT(seconds(Clock::now() - start), 1.0);
    EXPECT_EQ(result.get(), "CNonSSLSocket::tcpConnect : connect() error");
    // Later connects fail at once.
    EXPECT_EQ(messageOf<CNonSSLSocketException>([&] { s.connect(); }),
              "CNonSSLSocket::tcpConnect : connect() error");
  }
  {
    Connected c;
    char buf[8];
    auto result = std::async(std::launch::async, [&] {
      return messageOf<CNonSSLSocketException>([&] { c.client.recv(buf, sizeof buf); });
    });
    std::this_thread::sleep_for(100ms);
    c.client.Shutdown();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(result.get(), "CNonSSLSocket::recv : It was closed");
  }
}

// A send to a peer that does not read waits on the socket instead of
// spinning, and ends when the transport is shut down.
TEST(NonSSLSocket, BlockedSendWaitsWithoutSpinning) {
  Connected c;
  c.client.SetNonBlocking();
  std::vector<char> big(64 << 20, 'x');
  double cpu = 0;
  auto result = std::async(std::launch::async, [&] {
    const double before = threadCpuSeconds();
    auto m = messageOf<CNonSSLSocketException>([&] { c.client.send(big.data(), static_cast<int>(big.size())); });
    cpu = threadCpuSeconds() - before;
    return m;
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);  // still waiting for room
  const auto start = Clock::now();
  c.client.Shutdown();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_LT(seconds(Clock::now() - start), 1.5);  // within one wait slice
  EXPECT_EQ(result.get(), "CNonSSLSocket::send : Send Error occurred");
  EXPECT_LT(cpu, 0.5) << "the sender spun";
}

// Writing to a connection the peer has reset raises an exception, never
// SIGPIPE (whose default action would end this test process).
TEST(NonSSLSocket, SendToClosedPeerRaisesNoSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Connected c;
  linger hard{1, 0};
  ::setsockopt(c.server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  c.server.reset();  // RST
  std::this_thread::sleep_for(50ms);
  std::string message;
  for (int i = 0; i < 10 && message.empty(); ++i)
    message = messageOf<CNonSSLSocketException>([&] { c.client.send("data", 4); }, "");
  EXPECT_EQ(message, "CNonSSLSocket::send : Send Error occurred");
  // A send after Shutdown() meets EPIPE at once.
  c.client.Shutdown();
  EXPECT_THROW(c.client.send("data", 4), CNonSSLSocketException);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketSet, FirstReadyInListOrderAndTimeOut) {
  Connected a, b;
  SocketSet set;
  set.add(&a.client);
  set.add(&b.client);
  auto start = Clock::now();
  EXPECT_FALSE(set.waitFor(200).has_value());
  EXPECT_GE(seconds(Clock::now() - start), 0.15);

  qxtest::sendText(b.server.get(), "b");
  auto ready = set.wait(2);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->transport, &b.client);
  EXPECT_EQ(ready->flag, SocketSet::kReadable);

  qxtest::sendText(a.server.get(), "a");
  std::this_thread::sleep_for(50ms);
  ready = set.wait(2);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->transport, &a.client);

  SocketSet writable;
  writable.add(&a.client, SocketSet::kWritable);
  ready = writable.wait(1);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->flag, SocketSet::kWritable);

  SocketSet empty;
  EXPECT_FALSE(empty.waitFor(10).has_value());
}

// Descriptors above FD_SETSIZE work (select would write past its set).
TEST(SocketSet, DescriptorAboveFdSetSize) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1300) GTEST_SKIP() << "the descriptor limit is below 1300";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1300);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<Fd> filler;
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (true) {
    const int fd = ::fcntl(devnull, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || fd > 1100) {
      if (fd >= 0) ::close(fd);
      break;
    }
    filler.emplace_back(fd);
  }
  Connected c;
  ASSERT_GT(c.client.GetDescriptor(), FD_SETSIZE);
  SocketSet set;
  set.add(&c.client);
  EXPECT_FALSE(set.waitFor(50).has_value());
  qxtest::sendText(c.server.get(), "x");
  auto ready = set.wait(2);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->transport, &c.client);
  filler.clear();
  ::close(devnull);
  setrlimit(RLIMIT_NOFILE, &limit);
}
