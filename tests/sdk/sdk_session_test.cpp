// The SDK object against the in-process stand-in: rules before and after
// Initialise, the failure -> QuexwayErrorCode table driven through the
// stand-in's fault switches, a proxy and TLS peers, Connect and Disconnect
// with the echo far end, the link-lost sequence and its handler,
// concurrent Disconnects, the session getters and a session lost while
// Connect finishes, and sockets without a peer (listen limits, Accept on a
// socket that does not listen, a bind without the session address). The
// SDK is one per process, so the cases run in this file's order.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_proxy.h"
#include "lib/client/client.h"
#include "lib/client/exceptions.h"
#include "lib/client/util.h"
#include "lib/sdk/connect_errors.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/sdk/quexway_socket.h"
#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/socket/socket.h"
#include "sdk_fixture.h"
#include "session_getters.h"
#include "tests/support/test_squid.h"

using namespace qxsdktest;
using qxstandin::Action;
using qxstandin::Kind;
using qxstandin::Step;
namespace net = Kstn::System::Net;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

struct Lost {
  std::atomic<int> calls{0};
  std::atomic<int> stateInside{-1};
  std::atomic<size_t> socketsInside{99};
  int result = 0;
  bool disconnectInside = false;
  static int Handler(void* context) {
    auto* self = static_cast<Lost*>(context);
    self->stateInside = sdk().GetState();
    self->socketsInside = Kstn::QX::Sdk::ProcessSdk().SocketCount();
    if (self->disconnectInside) sdk().Disconnect();
    self->calls.fetch_add(1);
    return self->result;
  }
};

// Opened by one thread, waited for by another (with a generous bound).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

bool waitState(int state, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (sdk().GetState() == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return sdk().GetState() == state;
}

// The listen-queue limit the stack holds for an SDK socket; -1 when it has
// no socket.
int queueLimit(IQuexwaySocket* socket) {
  auto* s = dynamic_cast<Kstn::QX::Sdk::QuexwaySocket*>(socket);
  net::call_context context = net::process_context();
  net::open_file* file = nullptr;
  if (s == nullptr || net::socket_from_descriptor(context.process->table, s->Descriptor(), &file) != 0) return -1;
  int limit = -1;
  {
    net::stack_lock_guard accept(&net::accept_lock);
    limit = static_cast<net::socket*>(file->data)->queue_limit;
  }
  net::file_release(file, &context);
  return limit;
}

// tun0's link events, watched from the stack's side.
class LinkWatch {
 public:
  LinkWatch() {
    net::call_context context = net::process_context();
    int error = 0;
    if (net::stack_create_event_queue(&context, nullptr) != 0) return;
    queue_ = static_cast<int>(context.result);
    link_ = net::stack_open_link_events(&error);
    const net::stack_event change{static_cast<uint32_t>(link_), -3, 1, 2, 0, 0};
    if (link_ < 0 || net::stack_update_event_queue(queue_, &change, 1, nullptr, 0, nullptr, &error) < 0) link_ = -1;
  }
  ~LinkWatch() {
    int error = 0;
    if (link_ >= 0) net::stack_close(link_, &error);
    if (queue_ >= 0) net::stack_close(queue_, &error);
  }
  // Whether the link went down within the limit.
  bool WaitDown(std::chrono::milliseconds limit) {
    int ident = -1, readable = 0, writable = 0, error = 0;
    uint32_t flags = 0;
    return link_ >= 0 && net::stack_wait_event(queue_, &ident, static_cast<int>(limit.count()), &readable,
                                               &writable, &error, &flags) == 1 &&
           ident == link_;
  }

 private:
  int queue_ = -1;
  int link_ = -1;
};

}  // namespace

TEST(SdkBeforeInitialise, SettersRefuseGettersDefault) {
  EXPECT_EQ(QuexwayCreator::CreateSingletonSdk(), QuexwayCreator::CreateSingletonSdk());
  EXPECT_EQ(sdk().GetState(), QX_STATE_UNINITIALISED);
  EXPECT_EQ(QuexwayCreator::CreateSelector(), nullptr);
  EXPECT_EQ(sdk().SetAccount("alice"), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);
  EXPECT_EQ(sdk().SetSessionSSL(1), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);
  EXPECT_STREQ(sdk().GetAccount(), "");
  EXPECT_STREQ(sdk().GetTunnelAddress(), "");
  EXPECT_EQ(sdk().GetSessionSSL(), 1);
  EXPECT_EQ(sdk().GetProxyPort(), 0);
  // Getters leave the code alone.
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);
  EXPECT_EQ(sdk().CreateSocket(QX_SOCKET_STREAM, 0), nullptr);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_DISCONN);
  addrinfo* list = nullptr;
  EXPECT_EQ(sdk().GetAddrInfo("10.0.0.1", nullptr, nullptr, &list), -1);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOT_INITIALISED);
}

TEST(SdkInitialise, OnceAndSettingRules) {
  ASSERT_EQ(sdk().Initialise(QX_MODE_PPP), 1);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  EXPECT_EQ(sdk().Initialise(QX_MODE_HUB), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SYSTEM);
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().Mode(), QX_MODE_PPP);

  EXPECT_EQ(sdk().SetBrokerURI(nullptr), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  EXPECT_EQ(sdk().SetBrokerCipher(nullptr), 0);  // an empty list
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  EXPECT_EQ(sdk().SetSessionCipher("no-such-cipher"), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  EXPECT_EQ(sdk().SetBrokerCACert(nullptr), 1);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SUCCESS);
  EXPECT_EQ(sdk().SetSessionCACert("not a certificate"), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  EXPECT_EQ(sdk().SetProxyPort(3128), 1);
  EXPECT_EQ(sdk().GetProxyPort(), 3128);
  EXPECT_EQ(sdk().SetProxyPort(0), 1);
  EXPECT_EQ(sdk().SetKeepAliveInterval(5000), 1);
  EXPECT_EQ(sdk().GetKeepAliveInterval(), 5000);
  EXPECT_EQ(sdk().SetAntiOverlapString("short"), 0);  // a fixed-size text
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_INPUT_VALUE);
  const std::string anti(std::strlen(sdk().GetAntiOverlapString()), 'a');
  EXPECT_EQ(sdk().SetAntiOverlapString(anti.c_str()), 1);
  EXPECT_EQ(sdk().GetAntiOverlapString(), anti);

  // Empty broker URI wins over an empty account and password.
  EXPECT_EQ(sdk().SetBrokerURI(""), 1);
  EXPECT_STREQ(sdk().GetAccount(), "");
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_BROKER_URI);
  EXPECT_EQ(sdk().SetBrokerURI("http://127.0.0.1:1/broker"), 1);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_AUTH);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);

  // A selector exists from Initialise on, but reports no tunnel.
  IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
  ASSERT_NE(selector, nullptr);
  int events = 0;
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_DISCONN);
  delete selector;
}

// Every failure the stand-in can be switched to, and the code it gives.
TEST(SdkConnect, FailureTable) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  using Change = std::function<void(qxstandin::Config&)>;
  auto status = [](Step step, int value) -> Change { return [=](auto& c) { c.faults.at(step).status = value; }; };
  auto brokerError = [](int value) -> Change { return [=](auto& c) { c.faults.brokerError = value; }; };
  auto brokerHttp = [](int value) -> Change { return [=](auto& c) { c.faults.brokerHttpStatus = value; }; };
  struct Case {
    const char* name;
    Change change;
    int code;
  } cases[] = {
      {"broker HTTP 404", brokerHttp(404), QX_ERROR_BROKER_URI},
      {"broker HTTP 400", brokerHttp(400), QX_ERROR_BROKER_URI},
      {"broker HTTP 500", brokerHttp(500), QX_ERROR_SESSION_ERROR},
      {"broker error=101", brokerError(101), QX_ERROR_RESOURCE_BUSY},
      {"broker error=102", brokerError(102), QX_ERROR_QX_VERSION},
      {"broker error=300", brokerError(300), QX_ERROR_QX_VERSION},
      {"broker error=403", brokerError(403), QX_ERROR_AUTH},
      {"broker error=404", brokerError(404), QX_ERROR_AUTH},
      {"broker error=406", brokerError(406), QX_ERROR_AUTH},
      {"broker error=409", brokerError(409), QX_ERROR_MAINTENANCE},
      {"broker error=500", brokerError(500), QX_ERROR_SRV_INNTERNALERR},
      {"broker error=503", brokerError(503), QX_ERROR_RESOURCE_BUSY},
      {"broker error=777", brokerError(777), QX_ERROR_SESSION_ERROR},
      {"unknown account", [](auto& c) { c.accounts.clear(); }, QX_ERROR_AUTH},
      {"banner 102", status(Step::Banner, 102), QX_ERROR_MAINTENANCE},
      {"UA 100", status(Step::UA, 100), QX_ERROR_QX_VERSION},
      {"UA 301", status(Step::UA, 301), QX_ERROR_QX_VERSION},
      {"USER 101", status(Step::User, 101), QX_ERROR_RESOURCE_BUSY},
      {"USER 401", status(Step::User, 401), QX_ERROR_QX_VERSION},
      {"PASS 402", status(Step::Pass, 402), QX_ERROR_AUTH},
      {"SESSION 403", status(Step::Session, 403), QX_ERROR_SAME_USER_CONN},
      {"SESSION 400", status(Step::Session, 400), QX_ERROR_QX_VERSION},
      {"ROUTE 404", status(Step::Route, 404), QX_ERROR_RESOURCE_BUSY},
      {"IPADDR 405", status(Step::IpAddr, 405), QX_ERROR_QX_VERSION},
      {"DNSADDR 406", status(Step::DnsAddr, 406), QX_ERROR_RESOURCE_BUSY},
      {"LINK 500", status(Step::Link, 500), QX_ERROR_SRV_INNTERNALERR},
      {"LINK 501", status(Step::Link, 501), QX_ERROR_RESOURCE_BUSY},
      {"LINK 300", status(Step::Link, 300), QX_ERROR_QX_VERSION},
      {"LINK 999", status(Step::Link, 999), QX_ERROR_SESSION_ERROR},
      {"wrong digest", [](auto& c) { c.faults.wrongDigestStatus = 402; c.account("alice").password = "other"; },
       QX_ERROR_AUTH},
      {"server closes at UA", [](auto& c) { c.faults.at(Step::UA).action = Action::Close; }, QX_ERROR_SESSION_ERROR},
      {"server silent at USER", [](auto& c) { c.faults.at(Step::User).action = Action::Silence; },
       QX_ERROR_SESSION_ERROR},
      {"session ports refuse", [](auto& c) { c.faults.brokerPorts = "dead,dead"; }, QX_ERROR_SESSION_ERROR},
      // An IPv6 session address the stack refuses (multicast, loopback):
      // Connect must fail rather than report a tunnel.
      {"IPv6 multicast address", [](auto& c) { c.account("alice").ipAddr = "ff0e::2/64"; }, QX_ERROR_SESSION_ERROR},
      {"IPv6 loopback address", [](auto& c) { c.account("alice").ipAddr = "::1/128"; }, QX_ERROR_SESSION_ERROR},
  };
  const qxstandin::Config base = standIn->config();
  for (const Case& c : cases) {
    standIn->update([&](qxstandin::Config& config) {
      config = base;
      c.change(config);
    });
    EXPECT_EQ(sdk().Connect(), 0) << c.name;
    EXPECT_EQ(sdk().GetLastError(), c.code) << c.name;
    EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED) << c.name;
  }
  standIn->update([&](qxstandin::Config& config) { config = base; });

  // A broker URI of another scheme.
  EXPECT_EQ(sdk().SetBrokerURI("ftp://127.0.0.1/broker"), 1);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SESSION_ERROR);

  // Proxy answers.
  for (auto [proxyStatus, code] : {std::pair{407, QX_ERROR_PROXY_AUTH}, std::pair{403, QX_ERROR_PROXY_SETTING},
                                   std::pair{502, QX_ERROR_SESSION_ERROR}}) {
    FakeProxy proxy(proxyStatus);
    configureSdk(sdk(), *standIn);
    EXPECT_EQ(sdk().SetProxyHost("127.0.0.1"), 1);
    EXPECT_EQ(sdk().SetProxyPort(static_cast<uint16_t>(proxy.port())), 1);
    EXPECT_EQ(sdk().Connect(), 0) << proxyStatus;
    EXPECT_EQ(sdk().GetLastError(), code) << proxyStatus;
    EXPECT_GT(proxy.requests(), 0);
  }
  configureSdk(sdk(), *standIn);
}

// TLS failures of the broker connection, against openssl s_server.
TEST(SdkConnect, TlsFailures) {
  if (!qxtest::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  const auto& pki = sharedPki();
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::function<void()> client;
    int code;
  } cases[] = {
      {"client certificate required, none sent", {"-Verify", "1", "-verify_return_error", "-CAfile", pki.ca.certPath}, [] {},
       QX_ERROR_SSL_HANDSHAKE},
      {"client certificate of an unknown CA",
       {"-Verify", "1", "-verify_return_error", "-CAfile", pki.ca.certPath},
       [&] {
         EXPECT_EQ(sdk().SetBrokerClientCert(pki.unknownCa.cert.c_str()), 1);
         EXPECT_EQ(sdk().SetBrokerClientKey(pki.unknownCa.key.c_str()), 1);
       },
       QX_ERROR_UNKNOWN_CA},
      {"server certificate not trusted", {}, [] { EXPECT_EQ(sdk().SetBrokerCACert(""), 1); }, QX_ERROR_SRV_CRT},
  };
  for (const Case& c : cases) {
    const int port = qxtest::freePort();
    qxtest::TempDir dir("sdk-s_server");
    qxtest::Child::Options co;
    co.stdoutFile = dir.file("out.log");
    co.stderrFile = "=";
    co.pipeStdin = true;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", pki.good.certPath, "-key", pki.good.keyPath, "-tls1_2", "-www",
                                     "-quiet"};
    argv.insert(argv.end(), c.serverArgs.begin(), c.serverArgs.end());
    qxtest::Child server(argv, co);
    ASSERT_TRUE(qxtest::waitForPort(port)) << qxtest::readFile(dir.file("out.log"));
    configureSdk(sdk(), *standIn);
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/broker";
    EXPECT_EQ(sdk().SetBrokerURI(uri.c_str()), 1);
    c.client();
    EXPECT_EQ(sdk().Connect(), 0) << c.name;
    EXPECT_EQ(sdk().GetLastError(), c.code) << c.name;
  }
  configureSdk(sdk(), *standIn);
}

// A session client key that does not belong to the client certificate
// fails Connect with QX_ERROR_CLNT_CRT before any TLS session starts: a
// key of another pair, and a key of another type (an EC key beside the
// RSA certificate), which OpenSSL alone would keep.
TEST(SdkConnect, MismatchedClientKeyRefused) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  const auto& pki = sharedPki();
  std::string ecKey;
  {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    ecKey.assign(data, static_cast<size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(key);
  }
  for (const std::string* key : {&pki.ca.key, static_cast<const std::string*>(&ecKey)}) {
    configureSdk(sdk(), *standIn);
    EXPECT_EQ(sdk().SetSessionClientCert(pki.client.cert.c_str()), 1);
    EXPECT_EQ(sdk().SetSessionClientKey(key->c_str()), 1) << "each text is good on its own";
    EXPECT_EQ(sdk().Connect(), 0);
    EXPECT_EQ(sdk().GetLastError(), QX_ERROR_CLNT_CRT);
    EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  }
  // The matching pair connects.
  EXPECT_EQ(sdk().SetSessionClientKey(pki.client.key.c_str()), 1);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().Disconnect();
  EXPECT_EQ(sdk().SetSessionClientCert(""), 1);
  EXPECT_EQ(sdk().SetSessionClientKey(""), 1);
}

// OpenSSL failing to make an MD5 digest (the PASS line) or random bytes
// (a Digest proxy's client nonce, from squid): Connect fails with a
// session error and the process goes on; without the faults both connect.
TEST(SdkConnect, CryptoFailuresFailConnect) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  struct Faults {
    ~Faults() { Kstn::Util::setCryptoFaultsForTests(false, false); }
  } clearFaults;
  Kstn::Util::setCryptoFaultsForTests(true, false);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  Kstn::Util::setCryptoFaultsForTests(false, false);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().Disconnect();

  if (!qxtest::haveProgram("/usr/sbin/squid")) GTEST_SKIP() << "/usr/sbin/squid is not installed";
  qxtest::Squid squid(qxtest::SquidAuth::digest);
  ASSERT_TRUE(squid.ready()) << squid.log();
  EXPECT_EQ(sdk().SetProxyHost("127.0.0.1"), 1);
  EXPECT_EQ(sdk().SetProxyPort(squid.port()), 1);
  EXPECT_EQ(sdk().SetProxyUser("u"), 1);
  EXPECT_EQ(sdk().SetProxyPassword("p"), 1);
  Kstn::Util::setCryptoFaultsForTests(false, true);
  EXPECT_EQ(sdk().Connect(), 0);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SESSION_ERROR);
  Kstn::Util::setCryptoFaultsForTests(false, false);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().Disconnect();
  EXPECT_EQ(sdk().SetProxyUser(""), 1);
  EXPECT_EQ(sdk().SetProxyPassword(""), 1);
  configureSdk(sdk(), *standIn);
}

// Class order of the mapping: the first rule naming the class or a base.
TEST(SdkConnect, ExceptionClassTable) {
  using namespace Kstn::QX::Protocol;
  using namespace Kstn::System::Net;
  auto code = [](auto e) { return ConnectErrorCode(std::make_exception_ptr(e)); };
  EXPECT_EQ(code(CBrokerHTTPResponseErrorException("x", 404)), QX_ERROR_BROKER_URI);
  EXPECT_EQ(code(CBrokerResponseErrorException("x", 409)), QX_ERROR_MAINTENANCE);
  EXPECT_EQ(code(CBrokerTimeoutException("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CQXServerTimeoutException("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CQXServerMessageProtocolException("x", 403)), QX_ERROR_SAME_USER_CONN);
  EXPECT_EQ(code(CQXServerMessageProtocolException("x", 200)), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CQXConnectingDisconnect("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CTcpClosedException("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CSSLSocketException("x", 5)), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CSSLSetClntCertKeyException("x")), QX_ERROR_CLNT_CRT);
  EXPECT_EQ(code(CSSLCertException("x", 0x140830B5)), QX_ERROR_NO_CIPHER);
  EXPECT_EQ(code(CSSLVerifyException("x", 20)), QX_ERROR_SRV_CRT);
  EXPECT_EQ(code(CProxyAuthException("x")), QX_ERROR_PROXY_AUTH);
  EXPECT_EQ(code(CProxyReturnCodeException("x", 407)), QX_ERROR_PROXY_AUTH);
  EXPECT_EQ(code(CProxyReturnCodeException("x", 403)), QX_ERROR_PROXY_SETTING);
  EXPECT_EQ(code(CProxyReturnCodeException("retry out")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(CProxyConnectionException("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(Kstn::Util::CUriAnalysisFailedException("x")), QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(code(std::bad_alloc()), QX_ERROR_SESSION_ERROR);
}

TEST(SdkConnect, TlsCodeTable) {
  EXPECT_EQ(TlsFailureCode(0x140830B5), QX_ERROR_NO_CIPHER);
  EXPECT_EQ(TlsFailureCode(0x14094410), QX_ERROR_SSL_HANDSHAKE);
  EXPECT_EQ(TlsFailureCode(0x14094418), QX_ERROR_UNKNOWN_CA);
  EXPECT_EQ(TlsFailureCode(-1), QX_ERROR_SRV_CRT);
}

TEST(SdkConnect, ConnectDisconnectWithEchoFarEnd) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
    EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SUCCESS);
    EXPECT_EQ(sdk().GetState(), QX_STATE_CONNECTED);
    EXPECT_STREQ(sdk().GetTunnelAddress(), "198.18.0.2");
    EXPECT_EQ(sdk().GetPrefixLength(), 24);
    EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().DnsServers(), std::vector<std::string>{"198.18.0.1"});
    EXPECT_EQ(sdk().Connect(), 0);
    EXPECT_EQ(sdk().GetLastError(), QX_ERROR_ISCONN);
    addrinfo hints{};
    hints.ai_flags = QX_AI_NUMERICHOST;
    addrinfo* list = nullptr;
    ASSERT_EQ(sdk().GetAddrInfo(sdk().GetTunnelAddress(), nullptr, &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    sdk().FreeAddrInfo(list);

    auto t = standIn->waitForSession(static_cast<size_t>(round), 5s);
    ASSERT_TRUE(t);
    sdk().Disconnect();
    EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
    EXPECT_TRUE(t->waitFor(Kind::Event, "client disconnect", 2s)) << t->dump();
    EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
  }
}

// The server ends the session: sockets closed, then the handler with the
// state still connected, then the state drops; a handler returning 1 is
// not called again; a handler may call Disconnect; reconnecting works.
TEST(SdkLinkLoss, HandlerRunsWhileStillConnected) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig();
  config.faults.disconnectAfterMs = 300;
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);

  Lost keep;
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().SetDisconnectHandler(&Lost::Handler, &keep);
  ASSERT_TRUE(waitState(QX_STATE_INITIALISED, 5s));
  EXPECT_EQ(keep.calls.load(), 1);
  EXPECT_EQ(keep.stateInside.load(), QX_STATE_CONNECTED);
  EXPECT_EQ(keep.socketsInside.load(), 0u);

  // Kept (result 0): called again; this time it disconnects from inside
  // and asks to be unregistered.
  keep.result = 1;
  keep.disconnectInside = true;
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  ASSERT_TRUE(waitState(QX_STATE_INITIALISED, 5s));
  EXPECT_EQ(keep.calls.load(), 2);

  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  ASSERT_TRUE(waitState(QX_STATE_INITIALISED, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keep.calls.load(), 2);
  sdk().Disconnect();
}

TEST(SdkConcurrency, ThreeDisconnectsAtOnce) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  Lost lost;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
    sdk().SetDisconnectHandler(&Lost::Handler, &lost);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        sdk().Disconnect();
        EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
    EXPECT_EQ(lost.calls.load(), round + 1);
  }
  // Unregistering returns at once when no call is running.
  sdk().SetDisconnectHandler(nullptr, nullptr);
}

TEST(SdkConcurrency, DisconnectDuringConnect) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig();
  config.faults.brokerTrickleBytes = 8;
  config.faults.brokerTrickleMs = 20;
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  // Disconnects at different moments of the handshake; the Connect either
  // fails with a session error or succeeds and is then ended.
  for (int delayMs : {50, 150, 300, 600, 1000}) {
    std::atomic<int> result{-1};
    std::atomic<int> code{-1};
    std::thread connecting([&] {
      result = sdk().Connect();
      code = sdk().GetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    sdk().Disconnect();
    connecting.join();
    if (result == 0) EXPECT_EQ(code.load(), QX_ERROR_SESSION_ERROR) << delayMs;
    else sdk().Disconnect();
    EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED) << delayMs;
  }
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().Disconnect();
}

// A Disconnect from another thread right after the client has connected,
// before Connect takes the session's address and name servers from it:
// Connect waits there until the Disconnect has begun to clear the client,
// so that the two run at the same time. Connect fails cleanly (the thread
// sanitizer also sees no race), and the next Connect works.
TEST(SdkConcurrency, DisconnectWhileConnectTakesTheResults) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  QuexwaySdk& internal = Kstn::QX::Sdk::ProcessSdk();
  std::atomic<bool> clientConnected{false};
  std::atomic<bool> clearing{false};
  internal.SetAfterClientConnectForTests([&] {
    clientConnected = true;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (internal.Client()->GetState() != Kstn::QX::Protocol::CLIENT_STATE_WAIT_BANNER &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    clearing = internal.Client()->GetState() == Kstn::QX::Protocol::CLIENT_STATE_WAIT_BANNER;
  });
  std::thread disconnecting([&] {
    while (!clientConnected) std::this_thread::sleep_for(1ms);
    sdk().Disconnect();
  });
  const int result = sdk().Connect();
  const int code = sdk().GetLastError();
  disconnecting.join();
  internal.SetAfterClientConnectForTests(nullptr);
  EXPECT_TRUE(clearing.load());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, QX_ERROR_SESSION_ERROR);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  EXPECT_STREQ(sdk().GetTunnelAddress(), "198.18.0.2");
  sdk().Disconnect();
}

// Each session getter held, before it takes its value, while a Disconnect
// on another thread resets the client (the service reads the address right
// after Connect while its idle thread may disconnect): what the caller
// copies is the session's, and the text stays readable after the session
// ended; the thread sanitizer sees no race.
TEST(SdkConcurrency, SessionGettersWhileDisconnectResetsTheClient) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  const char* text = nullptr;
  std::string copied;
  whileDisconnecting(sdk(), [&] {
    text = sdk().GetTunnelAddress();
    copied = text;
  });
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
  EXPECT_EQ(copied, "198.18.0.2");
  EXPECT_STREQ(text, "198.18.0.2");

  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  int prefix = -1;
  whileDisconnecting(sdk(), [&] { prefix = sdk().GetPrefixLength(); });
  EXPECT_EQ(prefix, 24);
  EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
}

// A text a session getter handed out stays as it was while a Connect on
// another thread takes a session with another address (the caller may still
// be reading it), and the next call gives the new one.
TEST(SdkConcurrency, AHandedOutAddressOutlivesTheNextConnect) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto first = startStandIn(baseConfig());
  qxstandin::Config otherConfig = baseConfig();
  otherConfig.account("alice").ipAddr = "198.18.0.177/24";
  auto other = startStandIn(otherConfig);
  ASSERT_TRUE(first && other);
  configureSdk(sdk(), *first);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  const char* address = sdk().GetTunnelAddress();
  int reconnected = -1;
  std::thread connecting([&] {
    sdk().Disconnect();
    configureSdk(sdk(), *other);
    reconnected = sdk().Connect();
  });
  connecting.join();
  ASSERT_EQ(reconnected, 1) << sdk().GetLastError();
  EXPECT_STREQ(address, "198.18.0.2");
  EXPECT_STREQ(sdk().GetTunnelAddress(), "198.18.0.177");
  sdk().Disconnect();
}

// The session ends while Connect is finishing (after the client connected,
// before the address is installed): the link-lost sequence takes tun0's
// link down first, and installing the address sets it up again. Either the
// link-lost sequence looks at the state first, and Connect fails; or
// Connect finishes first and reports the session, which the link-lost
// sequence then ends as any lost session (link down, handler, state).
// Each order is made to happen by holding one thread; either way tun0's
// link is left down, so that the stack does not route into a tunnel that
// is gone.
TEST(SdkConcurrency, SessionLostWhileConnectFinishesLeavesTheLinkDown) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  // A session first, so that tun0 is attached and posts link events.
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  sdk().Disconnect();
  ASSERT_NE(net::tun0, nullptr);
  ASSERT_EQ(net::tun0->link_state.load(), net::LINK_STATE_DOWN);

  QuexwaySdk& internal = Kstn::QX::Sdk::ProcessSdk();
  for (const bool connectFirst : {false, true}) {
    SCOPED_TRACE(connectFirst ? "Connect finishes first" : "the loss is seen first");
    Lost lost;
    sdk().SetDisconnectHandler(&Lost::Handler, &lost);
    Gate lossLooked, connectReturned;
    bool linkWentDown = false, connectHeld = true, lossHeld = true;
    internal.SetAfterClientConnectForTests([&] {
      LinkWatch watch;
      standIn->dropSessions();
      linkWentDown = watch.WaitDown(20s);
      if (!connectFirst) connectHeld = lossLooked.Wait(20s);
    });
    internal.SetBeforeSessionLostStateForTests([&] {
      if (connectFirst) lossHeld = connectReturned.Wait(20s);
    });
    internal.SetAfterSessionLostStateForTests([&] { lossLooked.Open(); });

    const int result = sdk().Connect();
    const int code = sdk().GetLastError();
    connectReturned.Open();
    EXPECT_TRUE(linkWentDown);
    if (connectFirst) {
      EXPECT_EQ(result, 1) << code;
      EXPECT_TRUE(waitState(QX_STATE_INITIALISED, 20s));
      EXPECT_TRUE(lossHeld);
      EXPECT_EQ(lost.calls.load(), 1);
      EXPECT_EQ(lost.stateInside.load(), QX_STATE_CONNECTED);
    } else {
      EXPECT_TRUE(connectHeld);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(code, QX_ERROR_SESSION_ERROR);
      EXPECT_EQ(sdk().GetState(), QX_STATE_INITIALISED);
      // The application hears of it from Connect alone.
      EXPECT_EQ(lost.calls.load(), 0);
    }
    EXPECT_EQ(net::tun0->link_state.load(), net::LINK_STATE_DOWN);
    sdk().Disconnect();  // the workers are joined: no hook runs after this
    sdk().SetDisconnectHandler(nullptr, nullptr);
    internal.SetAfterClientConnectForTests(nullptr);
    internal.SetBeforeSessionLostStateForTests(nullptr);
    internal.SetAfterSessionLostStateForTests(nullptr);
    if (::testing::Test::HasFatalFailure()) return;
  }

  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  EXPECT_EQ(net::tun0->link_state.load(), net::LINK_STATE_UP);
  sdk().Disconnect();
  EXPECT_EQ(net::tun0->link_state.load(), net::LINK_STATE_DOWN);
}

// Sockets and a selector on a connected tunnel; the link-down event ends
// a Select that waits without limit; after the loss, surviving socket
// objects answer QX_ERROR_SOCKETCLOSED.
TEST(SdkSockets, SelectorAndLinkLoss) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
  ASSERT_NE(selector, nullptr);
  int events = 0;
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_TIMEOUT);
  EXPECT_EQ(selector->AddSocket(nullptr, QX_EVENT_READ), 0);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_INPUT_VALUE);

  IQuexwaySocket* listener = sdk().CreateSocket(QX_SOCKET_STREAM, 8080);
  ASSERT_NE(listener, nullptr) << sdk().GetLastError();
  {
    EXPECT_EQ(sdk().GetLastError(), QX_ERROR_SUCCESS);
    EXPECT_EQ(selector->AddSocket(listener, 0), 0);
    EXPECT_EQ(selector->GetLastError(), QX_ERROR_INPUT_VALUE);
    EXPECT_EQ(selector->AddSocket(listener, 4), 0);
    sockaddr_in name{};
    int length = sizeof name;
    EXPECT_EQ(listener->GetSockName(reinterpret_cast<sockaddr*>(&name), &length), 0) << listener->GetLastError();
    EXPECT_EQ(length, 16);
    EXPECT_EQ(name.sin_family, AF_INET);
    EXPECT_EQ(ntohs(name.sin_port), 8080);
    EXPECT_EQ(ntohl(name.sin_addr.s_addr), 0xC6120002u);  // 198.18.0.2
    length = 8;
    EXPECT_EQ(listener->Accept(reinterpret_cast<sockaddr*>(&name), &length), nullptr);
    EXPECT_EQ(listener->GetLastError(), QX_ERROR_INPUT_VALUE);
    IQuexwaySocket* again = sdk().CreateSocket(QX_SOCKET_STREAM, 8080);
    EXPECT_EQ(again, nullptr);
    if (again == nullptr) {
      EXPECT_EQ(sdk().GetLastError(), QX_ERROR_DUP_PORT);
    }
    delete again;
    // Accepting on a socket that does not listen.
    EXPECT_EQ(listener->Accept(nullptr, nullptr), nullptr);
    EXPECT_EQ(listener->GetLastError(), QX_ERROR_INVALIDSOCKET);
    IQuexwaySocket* datagram = sdk().CreateSocket(QX_SOCKET_DGRAM, 0);
    ASSERT_NE(datagram, nullptr) << sdk().GetLastError();
    EXPECT_EQ(datagram->Accept(nullptr, nullptr), nullptr);
    EXPECT_EQ(datagram->GetLastError(), QX_ERROR_NOTSUPPORTED);
    delete datagram;
    // The backlog becomes the queue limit; outside 0 to 128 it is 128.
    for (const auto& [backlog, limit] : {std::pair{-1, 128}, {0, 0}, {7, 7}, {128, 128}, {129, 128}, {500, 128}}) {
      EXPECT_EQ(listener->Listen(backlog), 0) << listener->GetLastError();
      EXPECT_EQ(queueLimit(listener), limit) << "backlog " << backlog;
    }
    EXPECT_EQ(selector->AddSocket(listener, QX_EVENT_READ), 1) << selector->GetLastError();
    EXPECT_EQ(selector->RemoveSocket(listener, QX_EVENT_WRITE), 0);
    EXPECT_EQ(selector->GetLastError(), QX_ERROR_INVALIDSOCKET);
    EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 1u);
  }

  // A Select waiting without limit ends when the tunnel goes down.
  std::atomic<int> waitCode{-1};
  std::thread waiter([&] {
    int ev = 0;
    IQuexwaySocket* got = selector->Select(&ev, -1);
    EXPECT_EQ(got, nullptr);
    waitCode = selector->GetLastError();
  });
  std::this_thread::sleep_for(300ms);
  sdk().Disconnect();
  waiter.join();
  EXPECT_EQ(waitCode.load(), QX_ERROR_DISCONN);
  EXPECT_EQ(selector->Select(&events, 0), nullptr);
  EXPECT_EQ(selector->GetLastError(), QX_ERROR_DISCONN);
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 0u);
  if (listener != nullptr) {
    char byte = 'x';
    EXPECT_EQ(listener->Send(&byte, 1, 0), -1);
    EXPECT_EQ(listener->GetLastError(), QX_ERROR_SOCKETCLOSED);
    listener->Close();
    delete listener;
  }
  delete selector;
  EXPECT_EQ(sdk().CreateSocket(QX_SOCKET_DGRAM, 0), nullptr);
  EXPECT_EQ(sdk().GetLastError(), QX_ERROR_DISCONN);
}

// The session's address taken off tun0 underneath a connected SDK: a new
// socket's bind fails with 49, which CreateSocket reports as
// QX_ERROR_NOTENOUGH_PORT, leaving no socket behind in the stack or the
// table; the next session installs the address again.
TEST(SdkSockets, BindWithoutTheSessionAddress) {
  Kstn::QX::ScopedTimings quick(quickTimings());
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  configureSdk(sdk(), *standIn);
  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  const auto openSockets = [] {
    net::stack_lock_guard g(&net::socket_count_lock);
    return net::open_socket_count;
  };
  const uint32_t before = openSockets();
  net::ipv4_alias_request gone{};
  gone.address = net::make_socket_address_ipv4(inet_addr("198.18.0.2"));
  ASSERT_EQ(net::ipv4_control(net::SIOCDIFADDR_STACK, &gone, net::tun0), 0);
  for (int kind : {QX_SOCKET_STREAM, QX_SOCKET_DGRAM}) {
    EXPECT_EQ(sdk().CreateSocket(kind, 0), nullptr) << kind;
    EXPECT_EQ(sdk().GetLastError(), QX_ERROR_NOTENOUGH_PORT) << kind;
  }
  EXPECT_TRUE(qxtest::waitUntil([&] { return openSockets() == before; }, 10s)) << openSockets() << " " << before;
  EXPECT_EQ(Kstn::QX::Sdk::ProcessSdk().SocketCount(), 0u);
  sdk().Disconnect();

  ASSERT_EQ(sdk().Connect(), 1) << sdk().GetLastError();
  IQuexwaySocket* socket = sdk().CreateSocket(QX_SOCKET_STREAM, 0);
  EXPECT_NE(socket, nullptr) << sdk().GetLastError();
  delete socket;
  sdk().Disconnect();
}
