// The HTTP proxy CONNECT exchange: real proxies (squid with Basic, Digest
// and a deny rule; tinyproxy with Basic) and a scripted proxy for what real
// ones will not do (a status split over reads, silence, odd challenges,
// over-long headers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "lib/client/exceptions.h"
#include "lib/client/ssl_socket.h"
#include "lib/client/timings.h"
#include "lib/client/transport.h"
#include "lib/client/util.h"
#include "tests/client/tls_test_server.h"
#include "tests/client/transport_test_peers.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_squid.h"
#include "tests/support/test_support.h"

using namespace Kstn::System::Net;
using Kstn::Util::md5Hex;
using qxtest::Fd;
using qxtest::Listener;
using qxtest::ScriptedProxy;
using qxtest::Step;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The message every refusal in the squid and tinyproxy tables is expected to carry, whether the
// exception caught is the return-code one or the auth one; the scripted "second 407" and 503 cases
// expect it too.
const char kReturnError[] = "CNonSSLSocket::proxyConnect : Return error status code from proxy";

// The class, message and code of what connect() throws.
struct Outcome {
  // One of "ok", "auth", "returncode", "connection", "nonssl" or "util", as set by connectOutcome;
  // the tables compare it as a plain string.
  std::string kind;
  std::string message;
  int code = 0;
};

// Runs connect() and turns success, or the exception caught, into an Outcome. C++ takes the first
// handler that matches, so an exception that would fit several of these types gets the label of
// the earliest. An exception of any other type propagates out of the test.
Outcome connectOutcome(CNonSSLSocket& s) {
  try {
    s.connect();
    // Success carries an empty message and code 0, which the Tinyproxy table's "ok" row compares
    // against.
    return {"ok", "", 0};
  } catch (const CProxyAuthException& e) {
    return {"auth", e.GetMessage(), e.GetCode()};
  } catch (const CProxyReturnCodeException& e) {
    return {"returncode", e.GetMessage(), e.GetCode()};
  } catch (const CProxyConnectionException& e) {
    return {"connection", e.GetMessage(), e.GetCode()};
  } catch (const CNonSSLSocketException& e) {
    return {"nonssl", e.GetMessage(), e.GetCode()};
  } catch (const Kstn::Util::CUtilException& e) {
    return {"util", e.GetMessage(), e.GetCode()};
  }
}

// A TCP echo server: the far end of the tunnels.
class EchoServer {
 public:
  // The thread is started in the initializer list. thread_ is declared after listener_ and stop_,
  // so both already exist when run() begins.
  EchoServer() : thread_([this] { run(); }) {}
  // run() checks stop_ only between polls of at most 20 ms, so destruction can wait about that
  // long before join() returns.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  // A single thread serves the listener and every accepted connection. p[0] is the listener and
  // p[i] belongs to conns[i - 1], because p is rebuilt in the same order on each pass.
  void run() {
    std::vector<Fd> conns;
    while (!stop_) {
      std::vector<pollfd> p{{listener_.fd(), POLLIN, 0}};
      for (auto& c : conns) p.push_back({c.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      // A failed accept stores -1, and the erase_if below drops it on the same pass.
      if (p[0].revents) conns.emplace_back(::accept(listener_.fd(), nullptr, nullptr));
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        // Whatever recv returns is sent straight back. MSG_NOSIGNAL keeps a peer that has gone
        // from raising SIGPIPE in the test process. A zero or negative result closes that
        // connection.
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0) ::send(p[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        else conns[i - 1].reset();
      }
      // Closed connections are removed only after the loop, so the i - 1 mapping into conns stays
      // valid while p is being walked.
      std::erase_if(conns, [](const Fd& f) { return f.get() < 0; });
    }
  }
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends a line through the tunnel and expects it back from the echo server.
void expectEcho(CNonSSLSocket& s) {
  // The 5 bytes are the length of "ping\n".
  ASSERT_EQ(s.send("ping\n", 5), 5);
  std::string got;
  // Replies may arrive in pieces, so bytes are gathered until all 5 are in or 5 s have passed.
  // Each round polls for 100 ms.
  const auto end = Clock::now() + 5s;
  char buf[16];
  while (got.size() < 5 && Clock::now() < end) {
    pollfd p{s.GetDescriptor(), POLLIN, 0};
    ::poll(&p, 1, 100);
    if (p.revents) {
      const int n = s.recv(buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(got, "ping\n");
}

using qxtest::Squid;
using qxtest::SquidAuth;

// Squid with a rule that refuses CONNECT to ports below 1024 (403).
const char* const kDenyLowPorts = "acl denied_port port 1-1023\nhttp_access deny denied_port\n";

// Skips the test when the executable is missing. It expands to an unbraced if, so it has to stand
// as a statement of its own.
#define REQUIRE_PROGRAM(path) \
  if (::access(path, X_OK) != 0) GTEST_SKIP() << path << " is not installed"

}  // namespace

// Parameterized by the squid auth scheme; instantiated below for Basic and Digest.
class SquidProxy : public ::testing::TestWithParam<SquidAuth> {};

// Good credentials open a working tunnel (the Digest 407 header is longer
// than 499 bytes); wrong ones end with the second 407; no user ends with
// CProxyAuthException; the deny rule gives 403.
TEST_P(SquidProxy, ConnectAuthenticateAndRefuse) {
  REQUIRE_PROGRAM("/usr/sbin/squid");
  Squid squid(GetParam(), kDenyLowPorts);
  // On a failed start, squid's log is printed with the failure.
  ASSERT_TRUE(squid.ready()) << squid.log();
  EchoServer echo;
  const auto echoPort = static_cast<std::uint16_t>(echo.port());

  CNonSSLSocket good;
  good.SetDestination("127.0.0.1", echoPort);
  // "u"/"p" are the credentials this squid accepts, as the "ok" expectation requires. The table
  // below varies them.
  good.SetProxy("127.0.0.1", squid.port(), "u", "p");
  const Outcome ok = connectOutcome(good);
  ASSERT_EQ(ok.kind, "ok") << ok.message;
  expectEcho(good);

  // TLS through the tunnel, with the server checks.
  qxtest::TempDir pkiDir("proxypki");
  // The test PKI is written under the temporary directory. The server presents the good
  // certificate and the client trusts only the test CA.
  qxtest::TestPki pki(pkiDir.path());
  qxtest::TlsTestServer::Options serverOptions;
  serverOptions.certPem = pki.good.cert;
  serverOptions.keyPem = pki.good.key;
  qxtest::TlsTestServer tlsServer(serverOptions);
  CSSLSocket tls;
  tls.SetDestination("127.0.0.1", static_cast<std::uint16_t>(tlsServer.port()));
  tls.SetProxy("127.0.0.1", squid.port(), "u", "p");
  tls.SetCACertString(pki.ca.cert);
  // A failed TLS connect is turned into a test failure that shows the library's message and code.
  try {
    tls.connect();
  } catch (const CSocketLibException& e) {
    FAIL() << "TLS through squid: " << e.GetMessage() << " " << e.GetCode();
  }
  EXPECT_EQ(tls.send("tls", 3), 3);
  char reply[8] = {};
  int got = -1;
  // Up to 100 rounds of a 50 ms poll, about 5 s. recv is tried even after a poll that timed out,
  // and the loop goes on while got is 0 or negative.
  for (int i = 0; i < 100 && got <= 0; ++i) {
    pollfd p{tls.GetDescriptor(), POLLIN, 0};
    ::poll(&p, 1, 50);
    got = tls.recv(reply, sizeof reply);
  }
  // When nothing was ever received, an empty string is compared, so the failure shows an empty
  // reply.
  EXPECT_EQ(std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0), "tls");

  // Each row uses a fresh socket against the same squid and echo server.
  struct Case {
    const char* user;
    const char* password;
    std::uint16_t port;
    const char* kind;
    int code;
  } cases[] = {
      {"u", "wrong", echoPort, "returncode", 407},
      {"nobody", "p", echoPort, "returncode", 407},
      {"", "", echoPort, "auth", 407},
      {"u", "p", 443, "returncode", 403},
  };
  for (const Case& c : cases) {
    CNonSSLSocket s;
    s.SetDestination("127.0.0.1", c.port);
    s.SetProxy("127.0.0.1", squid.port(), c.user, c.password);
    const Outcome o = connectOutcome(s);
    EXPECT_EQ(o.kind, c.kind) << c.user << ":" << c.password << " " << o.message;
    EXPECT_EQ(o.code, c.code) << c.user << ":" << c.password;
    EXPECT_EQ(o.message, kReturnError);
    // A refused connect must leave the socket closed.
    EXPECT_EQ(s.GetDescriptor(), -1);
  }
}

// The name generator gives the instances "Basic" and "Digest" suffixes instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(Auth, SquidProxy, ::testing::Values(SquidAuth::basic, SquidAuth::digest),
                         [](const auto& each) { return each.param == SquidAuth::basic ? "Basic" : "Digest"; });

// squid offering only Negotiate: a scheme the client cannot handle.
TEST(SquidNegotiate, SchemeTheClientCannotHandle) {
  // Negotiate is expected to fail as "auth" with code -1 rather than with the proxy's status. The
  // socket is closed afterwards.
  REQUIRE_PROGRAM("/usr/sbin/squid");
  Squid squid(SquidAuth::negotiate, kDenyLowPorts);
  ASSERT_TRUE(squid.ready()) << squid.log();
  EchoServer echo;
  CNonSSLSocket s;
  s.SetDestination("127.0.0.1", static_cast<std::uint16_t>(echo.port()));
  s.SetProxy("127.0.0.1", squid.port(), "u", "p");
  const Outcome o = connectOutcome(s);
  EXPECT_EQ(o.kind, "auth");
  EXPECT_EQ(o.message, "CNonSSLSocket::GenerateAuthLine : Can't handle the authorization method");
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(s.GetDescriptor(), -1);
}

// squid offering Digest first and Basic second (two Proxy-Authenticate
// lines): the client answers Basic, the only scheme its password fits.
TEST(SquidBothSchemes, BasicWins) {
  REQUIRE_PROGRAM("/usr/sbin/squid");
  Squid squid(SquidAuth::digestAndBasic);
  ASSERT_TRUE(squid.ready()) << squid.log();
  EchoServer echo;
  const auto echoPort = static_cast<std::uint16_t>(echo.port());

  // The order squid offers them in.
  CNonSSLSocket raw;
  // This socket has no proxy set and connects to squid directly, so it can send a CONNECT by hand
  // with no credentials.
  raw.SetDestination("127.0.0.1", squid.port());
  raw.connect();
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echoPort) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(raw.send(connect.data(), static_cast<int>(connect.size())), static_cast<int>(connect.size()));
  std::string header;
  char buf[1024];
  const auto end = Clock::now() + 10s;
  // Reads until the blank line ending the 407 header, or 10 s.
  while (header.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
    pollfd p{raw.GetDescriptor(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int n = raw.recv(buf, sizeof buf);
    if (n > 0) header.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t digest = header.find("Proxy-Authenticate: Digest");
  const std::size_t basic = header.find("Proxy-Authenticate: Basic");
  ASSERT_NE(digest, std::string::npos) << header;
  ASSERT_NE(basic, std::string::npos) << header;
  // Checks that Digest really is offered first, so the success below shows the client picked Basic
  // by scheme rather than by position.
  EXPECT_LT(digest, basic) << header;

  CNonSSLSocket s;
  s.SetDestination("127.0.0.1", echoPort);
  s.SetProxy("127.0.0.1", squid.port(), "u", "p");
  const Outcome o = connectOutcome(s);
  ASSERT_EQ(o.kind, "ok") << o.message << " " << o.code;
  expectEcho(s);
}

// tinyproxy answers a wrong password with 401 (its known bug): one more
// refusal with its status.
TEST(Tinyproxy, BasicOnly) {
  REQUIRE_PROGRAM("/usr/bin/tinyproxy");
  qxtest::TempDir dir("tinyproxy");
  // The port is picked before tinyproxy starts and written into its configuration.
  const int port = qxtest::freePort();
  qxtest::writeFile(dir.file("tinyproxy.conf"),
                    "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
                    "LogFile \"" + dir.file("tinyproxy.log") + "\"\nLogLevel Info\n"
                    "PidFile \"" + dir.file("tinyproxy.pid") + "\"\nBasicAuth u p\n");
  qxtest::Child::Options o;
  o.stderrFile = dir.file("stderr.log");
  qxtest::Child proxy({"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, o);
  // Waits up to 10 s for tinyproxy to listen; if it never does, its stderr is shown.
  ASSERT_TRUE(qxtest::waitForPort(port, 10s)) << qxtest::readFile(dir.file("stderr.log"));
  EchoServer echo;

  struct Case {
    const char* user;
    const char* password;
    const char* kind;
    int code;
  } cases[] = {{"u", "p", "ok", 0}, {"u", "wrong", "returncode", 401}, {"", "", "auth", 407}};
  for (const Case& c : cases) {
    CNonSSLSocket s;
    s.SetDestination("127.0.0.1", static_cast<std::uint16_t>(echo.port()));
    s.SetProxy("127.0.0.1", static_cast<std::uint16_t>(port), c.user, c.password);
    const Outcome out = connectOutcome(s);
    EXPECT_EQ(out.kind, c.kind) << c.user << ":" << c.password << " " << out.message;
    EXPECT_EQ(out.code, c.code);
    // Only the successful row has a tunnel to echo through.
    if (out.kind == "ok") expectEcho(s);
  }
}

// ---- the scripted proxy ----

namespace {

// A complete 200 reply with no further headers.
const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Aims the socket at destination port 8443 through the scripted proxy, with empty credentials by
// default. RequestsOnTheWire expects 8443 in its CONNECT lines.
CNonSSLSocket& via(CNonSSLSocket& s, const ScriptedProxy& proxy, const char* user = "",
                   const char* password = "", std::uint16_t destPort = 8443) {
  s.SetDestination("127.0.0.1", destPort);
  s.SetProxy("127.0.0.1", static_cast<std::uint16_t>(proxy.port()), user, password);
  return s;
}

}  // namespace

TEST(ScriptedProxy, RequestsOnTheWire) {
  // One script per CONNECT request, in order: a 407 with a Basic challenge, then the 200. This is
  // why two requests are recorded.
  ScriptedProxy proxy({{{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"}},
                       {{kOk}}});
  CNonSSLSocket s;
  // A password containing a colon. The second expectation shows Basic encodes "user:pa:ss"
  // unchanged.
  via(s, proxy, "user", "pa:ss");
  ASSERT_EQ(connectOutcome(s).kind, "ok");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request carries no Proxy-Authorization. Both requests carry Content-Length 0 and
  // Proxy-Connection close.
  EXPECT_EQ(requests[0],
            "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
            "Proxy-Connection: close\r\n\r\n");
  EXPECT_EQ(requests[1],
            "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
            "Proxy-Authorization: Basic " + Kstn::Util::encodeBase64("user:pa:ss") +
                "\r\nProxy-Connection: close\r\n\r\n");
}

// Bytes after the reply header belong to the tunnel and are never taken by
// the header reading: after a status line in pieces, and after a header
// shorter than the 12 bytes of the status read, in the same write.
TEST(ScriptedProxy, TunnelBytesAfterTheHeaderKept) {
  // Four scripts: a status line cut over four writes 50 ms apart; a 9-byte header and the tunnel
  // bytes in one write; the header's last newline held back to the second write; and a header of
  // exactly 12 bytes ("HTTP 200" plus CRLF CRLF), so the status read ends right at the header end.
  // The odd protocol words show these are still taken as 200.
  const std::vector<ScriptedProxy::Script> scripts = {
      {{"HT"}, {"TP/1.1 2", 50ms}, {"00 Connection established\r\nVia: x\r", 50ms},
       {"\n\r\nfirst tunnel bytes", 50ms}},
      {{"X 200\r\n\r\nfirst tunnel bytes"}},
      {{"X 200\r\n\r"}, {"\nfirst tunnel bytes", 50ms}},
      {{"HTTP 200\r\n\r\nfirst tunnel bytes"}},
  };
  for (const ScriptedProxy::Script& script : scripts) {
    // Each script is labelled in failures by its first write.
    SCOPED_TRACE(script.front().send);
    ScriptedProxy proxy({script});
    CNonSSLSocket s;
    via(s, proxy);
    const Outcome o = connectOutcome(s);
    ASSERT_EQ(o.kind, "ok") << o.message;
    std::string got;
    char buf[64];
    const auto end = Clock::now() + 5s;
    // 18 is the length of "first tunnel bytes". Nothing of it may be lost to the header reading.
    while (got.size() < 18 && Clock::now() < end) {
      pollfd p{s.GetDescriptor(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int n = s.recv(buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "first tunnel bytes");
  }
}

TEST(ScriptedProxy, SilenceEndsAtTheTimeLimit) {
  // A single empty script: the proxy takes the connection and sends nothing.
  ScriptedProxy proxy(std::vector<ScriptedProxy::Script>{ScriptedProxy::Script{}});
  Kstn::QX::Timings t;
  // The exchange limit is cut to 400 ms for this test's scope, so the expected timeout comes
  // quickly.
  t.proxyExchange = 400ms;
  Kstn::QX::ScopedTimings scoped(t);
  CNonSSLSocket s;
  via(s, proxy);
  const auto start = Clock::now();
  const Outcome o = connectOutcome(s);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(o.kind, "nonssl");
  EXPECT_EQ(o.message, "CNonSSLSocket::proxyConnect : Proxy Read Timeout or Error");
  // The 0.35 s to 3 s window checks that the 400 ms limit, rather than some other wait, ended the
  // read.
  EXPECT_GE(took, 0.35);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(s.GetDescriptor(), -1);
}

TEST(ScriptedProxy, ShutdownEndsTheExchange) {
  ScriptedProxy proxy(std::vector<ScriptedProxy::Script>{ScriptedProxy::Script{}});
  CNonSSLSocket s;
  via(s, proxy);
  // connect runs on another thread and blocks on the silent proxy. result is declared after s, so
  // it is destroyed first, and its destructor waits for the task while s still exists.
  auto result = std::async(std::launch::async, [&] { return connectOutcome(s); });
  std::this_thread::sleep_for(300ms);
  s.Shutdown();
  // Shutdown from this thread must end the blocked read within 2 s. It is reported with the same
  // message as a timeout.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get().message, "CNonSSLSocket::proxyConnect : Proxy Read Timeout or Error");
}

TEST(ScriptedProxy, RepliesThatFailCleanly) {
  // A single header of over 9000 bytes, beyond the 8 KB the "header beyond 8 KB" row names.
  const std::string longHeader = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<ScriptedProxy::Script> scripts;
    const char* user;
    const char* kind;
    std::string message;
    int code;
    bool digestFails = false;  // OpenSSL cannot make an MD5 digest
    bool randomFails = false;  // nor random bytes
  } cases[] = {
      {"407 without Proxy-Authenticate",
       {{{"HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n"}}},
       "u", "connection", "CNonSSLSocket::GenerateAuthLine : Not able to analyze a proxy response", -1},
      {"scheme the client cannot handle",
       {{{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n"}}},
       "u", "auth", "CNonSSLSocket::GenerateAuthLine : Can't handle the authorization method", -1},
      {"second 407", {{{"HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"}},
                      {{"HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"}}},
       "u", "returncode", kReturnError, 407},
      {"no status", {{{"HTTP/1.1\r\n\r\n"}}}, "", "connection",
       "CNonSSLSocket::proxyConnect : Not able to analyze a proxy response", -1},
      {"header beyond 8 KB", {{{longHeader}}}, "", "connection",
       "CNonSSLSocket::proxyConnect : Not able to analyze a proxy response", -1},
      {"503", {{{"HTTP/1.1 503 Service Unavailable\r\n\r\n"}}}, "", "returncode", kReturnError, 503},
      {"Digest without an MD5 digest",
       {{{"HTTP/1.1 407 A\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n"}}},
       "u", "util", "md5Hex : MD5 digest failed", -1, true, false},
      {"Digest without random bytes for the client nonce",
       {{{"HTTP/1.1 407 A\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n"}}},
       "u", "util", "randomBytes : RAND_bytes failed", -1, false, true},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy(c.scripts);
    CNonSSLSocket s;
    via(s, proxy, c.user, "p");
    // The faults are on only for this connect and are switched off right after, so later rows and
    // tests use real crypto.
    Kstn::Util::setCryptoFaultsForTests(c.digestFails, c.randomFails);
    const Outcome o = connectOutcome(s);
    Kstn::Util::setCryptoFaultsForTests(false, false);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    // Every failure here must also leave the socket closed.
    EXPECT_EQ(s.GetDescriptor(), -1) << c.name;
  }
}

// ---- the authorization line ----

namespace {

// Calls GenerateAuthLine directly, with no connection made, so proxy port 1 is never contacted.
// The trailing "X: y" header keeps the challenge from being the last header line.
std::string authLine(const std::string& challenge, const char* user = "u", const char* password = "p") {
  CNonSSLSocket s;
  s.SetProxy("127.0.0.1", 1, user, password);
  return s.GenerateAuthLine("HTTP/1.1 407 A\r\nProxy-Authenticate: " + challenge + "\r\nX: y\r\n\r\n",
                            "h:1", "CONNECT");
}

}  // namespace

TEST(AuthLine, BasicWinsAndDigestWithoutQop) {
  // "dTpw" is the Base64 of "u:p". A realm that reads "Digest" does not change the scheme.
  EXPECT_EQ(authLine("Basic realm=\"Digest\""), "Proxy-Authorization: Basic dTpw\r\n");
  // Digest without qop: response = MD5(HA1 ":" nonce ":" HA2), with HA1 from user, realm and
  // password, and HA2 from method and URI.
  const std::string ha1 = md5Hex("u:r:p");
  const std::string ha2 = md5Hex("CONNECT:h:1");
  // opaque and algorithm are echoed when the challenge carries them, with opaque last.
  EXPECT_EQ(authLine("Digest realm=\"r\", nonce=\"n\", opaque=\"o\", algorithm=MD5"),
            "Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"h:1\", "
            "algorithm=MD5, response=\"" + md5Hex(ha1 + ":n:" + ha2) + "\", opaque=\"o\"\r\n");
  // Without them, both fields are left out of the line.
  EXPECT_EQ(authLine("Digest realm=\"r\", nonce=\"n\""),
            "Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"h:1\", "
            "response=\"" + md5Hex(ha1 + ":n:" + ha2) + "\"\r\n");
}

// The scheme is the challenge's first word, whatever the rest says; the
// header name and the scheme are read without regard to case; Basic wins
// where the proxy offers both.
TEST(AuthLine, SchemeIsTheChallengesFirstWord) {
  const std::string basic = "Proxy-Authorization: Basic dTpw\r\n";
  const std::string digest = "Proxy-Authorization: Digest username=\"u\", realm=\"Basic area\", nonce=\"n\", "
                             "uri=\"h:1\", response=\"" +
                             md5Hex(md5Hex("u:Basic area:p") + ":n:" + md5Hex("CONNECT:h:1")) + "\"\r\n";
  const std::string noHeader = "CNonSSLSocket::GenerateAuthLine : Not able to analyze a proxy response";
  const std::string noScheme = "CNonSSLSocket::GenerateAuthLine : Can't handle the authorization method";
  // Each pair is a set of challenge header lines and the auth line or error message expected.
  const std::pair<std::string, std::string> cases[] = {
      {"Proxy-Authenticate: Digest realm=\"Basic area\", nonce=\"n\"\r\n", digest},
      {"proxy-authenticate: Basic realm=\"r\"\r\n", basic},
      {"PROXY-AUTHENTICATE:Basic realm=\"r\"\r\n", basic},
      {"Proxy-Authenticate: basic realm=\"r\"\r\n", basic},
      {"proxy-authenticate: Digest realm=\"Basic area\", nonce=\"n\"\r\n", digest},
      {"Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nProxy-Authenticate: Basic realm=\"r\"\r\n", basic},
      {"Proxy-Authenticate: NTLM\r\nproxy-authenticate: Digest realm=\"Basic area\", nonce=\"n\"\r\n", digest},
      {"Proxy-Authenticate: NTLM Basic\r\n", noScheme},
      {"Proxy-Authenticate: Basicx realm=\"r\"\r\n", noScheme},
      {"X-Proxy-Authenticate: Basic realm=\"r\"\r\n", noHeader},
      {"Via: 1.1 Proxy-Authenticate: Basic\r\n", noHeader},
  };
  for (const auto& [lines, expected] : cases) {
    CNonSSLSocket s;
    s.SetProxy("127.0.0.1", 1, "u", "p");
    std::string got;
    try {
      got = s.GenerateAuthLine("HTTP/1.1 407 A\r\n" + lines + "X: y\r\n\r\n", "h:1", "CONNECT");
    } catch (const CSocketLibException& e) {
      // Errors are compared by message in the same slot as a successful line.
      got = e.GetMessage();
    }
    EXPECT_EQ(got, expected) << lines;
  }
}

// A lower-case header name end to end: the second CONNECT carries Basic.
TEST(ScriptedProxy, LowerCaseChallengeHeader) {
  ScriptedProxy proxy(
      {{{"HTTP/1.1 407 Auth\r\nproxy-authenticate: Basic realm=\"r\"\r\ncontent-length: 0\r\n\r\n"}}, {{kOk}}});
  CNonSSLSocket s;
  via(s, proxy, "user", "pw");
  const Outcome o = connectOutcome(s);
  ASSERT_EQ(o.kind, "ok") << o.message;
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\nProxy-Authorization: Basic " + Kstn::Util::encodeBase64("user:pw") + "\r\n"),
            std::string::npos)
      << requests[1];
}

TEST(AuthLine, DigestWithQop) {
  // The challenge offers "auth,auth-int". The expected line answers with qop=auth, nc=00000001 and
  // a 16-hex-digit cnonce.
  const std::string line = authLine("Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex("Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"h:1\", "
                 "response=\"([0-9a-f]{32})\", qop=auth, nc=00000001, cnonce=\"([0-9a-f]{16})\"\r\n")))
      << line;
  // With qop, response = MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2). The cnonce is taken
  // from the line itself, since it is random.
  const std::string expected =
      md5Hex(md5Hex("u:r:p") + ":n:00000001:" + m[2].str() + ":auth:" + md5Hex("CONNECT:h:1"));
  EXPECT_EQ(m[1].str(), expected);
  // A fresh client nonce every time.
  EXPECT_NE(authLine("Digest realm=\"r\", nonce=\"n\", qop=\"auth\""),
            authLine("Digest realm=\"r\", nonce=\"n\", qop=\"auth\""));
}

TEST(AuthLine, DamagedDigestChallenges) {
  // Each challenge is cut off at a point where a field or its closing quote is missing. The suffix
  // names which one.
  const std::string prefix = "CNonSSLSocket::GenerateDigestLine : Not able to analyze a proxy response ";
  const std::pair<std::string, std::string> cases[] = {
      {"Digest nonce=\"n\"", "(not exist realm)"},
      {"Digest realm=\"r", "(not exist realm end)"},
      {"Digest realm=\"r\"", "(not exist nonce)"},
      {"Digest realm=\"r\", nonce=\"n", "(not exist nonce end)"},
      {"Digest realm=\"r\", nonce=\"n\", opaque=\"o", "(not exist opaque end)"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth", "(not exist qop end)"},
  };
  for (const auto& [challenge, suffix] : cases) {
    std::string message;
    try {
      authLine(challenge);
    } catch (const CProxyConnectionException& e) {
      message = e.GetMessage();
    }
    EXPECT_EQ(message, prefix + suffix) << challenge;
  }
}
