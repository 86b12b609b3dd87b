// startTunnelSession against the in-process node-service stand-in: the
// codes and texts it leaves, the SDK object it reuses, the trust anchors;
// the names of the SDK's codes in log lines, and the words that tell a
// person why a connect failed.
#include <gtest/gtest.h>

#include <string>

#include "app/server/service/tunnel_session.h"
#include "app/server/tunnel/tunnel_errors.h"
#include "app/server/tunnel/tunnel_failure.h"
#include "lib/sdk/include/Quexway.h"
#include "tests/standin_support/standin_support.h"
#include "tools/standin/standin.h"

namespace {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;
using dovemark::server::startTunnelSession;
using dovemark::server::TunnelErrorName;
using dovemark::server::TunnelSessionOptions;
using dovemark::server::tunnelErrorText;
using qxstandintest::sharedPki;

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn = qxstandintest::startStandIn(qxstandintest::baseConfig());
    ASSERT_TRUE(standIn);
    options.caText = sharedPki().ca.cert;
  }
  std::string Dead() const { return "http://127.0.0.1:" + std::to_string(standIn->ports().dead) + "/broker"; }

  std::unique_ptr<qxstandin::StandIn> standIn;
  TunnelSessionOptions options;
};

// Each of the SDK's codes logs by its own name; codes it does not define
// log as QX_ERROR_UNKNOWN.
TEST(TunnelErrorNames, EveryCodeOfTheSdkHasItsName) {
#define QX_NAMED(code) {code, #code}
  const std::pair<int, const char*> cases[] = {
      QX_NAMED(QX_ERROR_SUCCESS),
      QX_NAMED(QX_ERROR_NOT_INITIALISED),
      QX_NAMED(QX_ERROR_INPUT_VALUE),
      QX_NAMED(QX_ERROR_SYSTEM),
      QX_NAMED(QX_ERROR_NOTENOUGH_MEMORY),
      QX_NAMED(QX_ERROR_SESSION_ERROR),
      QX_NAMED(QX_ERROR_RESOURCE_BUSY),
      QX_NAMED(QX_ERROR_SAME_USER_CONN),
      QX_NAMED(QX_ERROR_SRV_INNTERNALERR),
      QX_NAMED(QX_ERROR_MAINTENANCE),
      QX_NAMED(QX_ERROR_SSL_HANDSHAKE),
      QX_NAMED(QX_ERROR_SRV_CRT),
      QX_NAMED(QX_ERROR_CLNT_CRT),
      QX_NAMED(QX_ERROR_AUTH),
      QX_NAMED(QX_ERROR_UNKNOWN_CA),
      QX_NAMED(QX_ERROR_NO_CIPHER),
      QX_NAMED(QX_ERROR_BROKER_URI),
      QX_NAMED(QX_ERROR_PROXY_SETTING),
      QX_NAMED(QX_ERROR_PROXY_AUTH),
      QX_NAMED(QX_ERROR_QX_VERSION),
      QX_NAMED(QX_ERROR_DISCONN),
      QX_NAMED(QX_ERROR_NOTENOUGH_PORT),
      QX_NAMED(QX_ERROR_DUP_PORT),
      QX_NAMED(QX_ERROR_TIMEOUT),
      QX_NAMED(QX_ERROR_INVALIDSOCKET),
      QX_NAMED(QX_ERROR_OUTOFRESOURCE),
      QX_NAMED(QX_ERROR_SELECTNOEVENT),
      QX_NAMED(QX_ERROR_NOTSUPPORTED),
      QX_NAMED(QX_ERROR_WOULDBLOCK),
      QX_NAMED(QX_ERROR_SOCKETCLOSED),
      QX_NAMED(QX_ERROR_UNKNOWN),
      QX_NAMED(QX_ERROR_SIZE_OVER),
      QX_NAMED(QX_ERROR_CONREFUSED),
      QX_NAMED(QX_ERROR_ISCONN),
      QX_NAMED(QX_ERROR_CONN_OVER),
      QX_NAMED(QX_ERROR_NO_CONNECT),
      QX_NAMED(QX_ERROR_NO_DNS_SERVER),
      QX_NAMED(QX_ERROR_OUTSIDESUPPORT_FAMILY),
      QX_NAMED(QX_ERROR_OUTSIDESUPPORT_SOCKET),
      QX_NAMED(QX_ERROR_NOT_SUPPORT_SOCKET),
      QX_NAMED(QX_ERROR_NO_NAME),
      QX_NAMED(QX_ERROR_NO_DATA),
      {1, "QX_ERROR_UNKNOWN"},
      {QX_ERROR_NO_DATA + 1, "QX_ERROR_UNKNOWN"},
      {-1, "QX_ERROR_UNKNOWN"},
  };
#undef QX_NAMED
  for (const auto& [code, name] : cases) EXPECT_STREQ(TunnelErrorName(code), name) << code;
}

TEST_F(TunnelSession, FailuresLeaveTheirCodeAndText) {
  struct Case {
    const char* name;
    std::string password;
    bool deadBroker;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"wrong password", "wrong", false, QX_ERROR_AUTH, "アカウント、またはパスワードが違います"},
      {"unreachable broker", "secret", true, QX_ERROR_SESSION_ERROR, "QX_ERROR_SESSION_ERROR"},
      {"password too long for the SDK", std::string(65, 'x'), false, QX_ERROR_INPUT_VALUE,
       "QX_ERROR_INPUT_VALUE (tunnel password refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    EXPECT_EQ(startTunnelSession("alice", c.password, c.deadBroker ? Dead() : standIn->brokerUri(false), options, code),
              nullptr);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(tunnelErrorText(), c.text);
  }
}

TEST_F(TunnelSession, ASecondSessionReusesTheSdkObjectAndSuccessKeepsTheLastErrorText) {
  int code = -1;
  ASSERT_EQ(startTunnelSession("alice", "secret", Dead(), options, code), nullptr);
  const std::string failure = tunnelErrorText();

  code = -1;
  IQuexwaySdk* first = startTunnelSession("alice", "secret", standIn->brokerUri(false), options, code);
  ASSERT_NE(first, nullptr) << tunnelErrorText();
  EXPECT_EQ(code, -1) << "a success writes no code";
  EXPECT_EQ(first->GetState(), QX_STATE_CONNECTED);
  EXPECT_EQ(first->GetSessionReservedFlag(), 1);
  EXPECT_EQ(first->GetBrokerReservedFlag(), 1);
  EXPECT_EQ(first->GetSessionIgnoreValidity(), 1);
  EXPECT_STREQ(first->GetSessionCipher(), "AES128-SHA");
  first->Disconnect();

  IQuexwaySdk* second = startTunnelSession("alice", "secret", standIn->brokerUri(false), options, code);
  ASSERT_EQ(second, first);
  EXPECT_EQ(second->GetState(), QX_STATE_CONNECTED);
  second->Disconnect();
  EXPECT_EQ(tunnelErrorText(), failure);
  EXPECT_EQ(standIn->sessions().size(), 2u);
}

TEST_F(TunnelSession, WithoutACaFileOnlyTheSystemStoreIsTrusted) {
  int code = -1;
  // The stand-in's certificate comes from the tests' own CA. (The broker
  // answers over plain HTTP here; the session is TLS.)
  options.caText.clear();
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  sdk->Initialise(QX_MODE_PPP);
  // Clear what an earlier case of this process trusted.
  sdk->SetBrokerCACert("");
  sdk->SetSessionCACert("");
  EXPECT_EQ(startTunnelSession("alice", "secret", standIn->brokerUri(false), options, code), nullptr);
  EXPECT_EQ(code, QX_ERROR_SRV_CRT) << tunnelErrorText();
}

TEST_F(TunnelSession, TheFailureIsWrittenIntoTheProcessWideText) {
  dovemark::server::TunnelStartupError().Set("");
  int code = -1;
  ASSERT_EQ(startTunnelSession("alice", "secret", Dead(), options, code), nullptr);
  EXPECT_EQ(dovemark::server::TunnelStartupError().Get(), "QX_ERROR_SESSION_ERROR");
}

// The words of a failed connect name the broker and, where it cannot be
// reached, why, as the network says when it is reached again: each cause
// a real peer gives (a port nothing listens on, a name nobody has, a
// certificate not trusted, a peer that accepts and never speaks, over
// https and http).
TEST_F(TunnelSession, AFailureIsToldWithTheBrokerAndItsCause) {
  const auto at = [](int port, const char* scheme) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/broker";
  };
  const qxstandin::Ports ports = standIn->ports();
  const std::string https = standIn->brokerUri(true);
  struct Case {
    const char* name;
    int code;
    std::string broker, caText, says;
  };
  const Case cases[] = {
      {"nothing listens", QX_ERROR_SESSION_ERROR, at(ports.dead, "http"), "",
       "the broker " + at(ports.dead, "http") + " cannot be reached: connection refused (nothing listens on 127.0.0.1 "
       "port " + std::to_string(ports.dead) + ")"},
      {"a name nobody has", QX_ERROR_SESSION_ERROR, "https://no-such-broker.invalid/broker", "",
       "the broker https://no-such-broker.invalid/broker cannot be reached: the name no-such-broker.invalid is not "
       "found"},
      {"a certificate not trusted", QX_ERROR_SRV_CRT, https, "",
       "the broker " + https + " cannot be reached: TLS: SSL certificate problem"},
      {"a peer that never speaks TLS", QX_ERROR_SESSION_ERROR, at(ports.mute, "https"), "",
       "the broker " + at(ports.mute, "https") + " cannot be reached: the connection to 127.0.0.1 port " +
       std::to_string(ports.mute) + " is accepted, but no reply comes within 5 s"},
      // Over http no handshake answers for the peer: an accepted connection
      // is no answer.
      {"a silent http broker", QX_ERROR_SESSION_ERROR, at(ports.mute, "http"), "",
       "the broker " + at(ports.mute, "http") + " cannot be reached: the connection to 127.0.0.1 port " +
       std::to_string(ports.mute) + " is accepted, but no reply comes within 5 s"},
      {"an http broker that answers", QX_ERROR_SESSION_ERROR, standIn->brokerUri(false), "",
       "the broker " + standIn->brokerUri(false) + " answers, but the tunnel server it names cannot be reached"},
      {"a broker that answers", QX_ERROR_SESSION_ERROR, https, sharedPki().ca.cert,
       "the broker " + https + " answers, but the tunnel server it names cannot be reached"},
      {"a refused account", QX_ERROR_AUTH, https, "",
       "wrong tunnel account or password: the node service (the broker " + https +
       ") refused the tunnel account \"alice\" with its password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string words = dovemark::server::ExplainTunnelFailure(c.code, {c.broker, "alice", c.caText});
    EXPECT_EQ(words.rfind(c.says, 0), 0u) << words;
  }
  // A stop ends the reach at once.
  platform::http::CancelToken stop;
  stop.Cancel();
  EXPECT_EQ(dovemark::server::ExplainTunnelFailure(QX_ERROR_SESSION_ERROR, {at(ports.mute, "https"), "alice", ""}, &stop),
            dovemark::server::TunnelErrorWords(QX_ERROR_SESSION_ERROR));
}

}  // namespace
