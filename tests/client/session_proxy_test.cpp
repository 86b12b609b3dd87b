// Whole sessions through squid (Basic authentication): the broker request,
// both session connections of PPP version 2 and the frames go through
// CONNECT tunnels; a proxy that refuses every server port ends connect
// with the proxy's retry-out error.
#include <gtest/gtest.h>
#include <unistd.h>

#include "session_standin.h"
#include "tests/support/test_squid.h"

using namespace qxsession;
using qxstandin::Mode;

namespace {

// squid with Basic for user u / password p, refusing CONNECT (403) to the
// ports listed.
class Squid : public qxtest::Squid {
 public:
  explicit Squid(const std::vector<int>& refusedPorts) : qxtest::Squid(qxtest::SquidAuth::basic, refuse(refusedPorts)) {}

 private:
  static std::string refuse(const std::vector<int>& ports) {
    if (ports.empty()) return {};
    std::string rules = "acl refused_port port";
    for (int p : ports) rules += " " + std::to_string(p);
    return rules + "\nhttp_access deny refused_port\n";
  }
};

}  // namespace

TEST(SessionProxy, WholeSessionThroughSquid) {
  if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/squid is not installed";
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  Squid squid({});
  ASSERT_TRUE(squid.ready()) << squid.log();
  FrameRecorder recorder;
  auto client = makeClient(Mode::Ppp, *standIn, true, true, &recorder);
  client->SetProxyHost("127.0.0.1");
  client->SetProxyPort(squid.port());
  client->SetProxyUser("u");
  client->SetProxyPassword("p");
  const Caught error = connectError(*client);
  ASSERT_EQ(error.type, "none") << error.message << " " << error.code;
  auto t = standIn->waitForSession(0, 5s);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->waitFor(Kind::Event, "established", 3s)) << t->dump();
  ASSERT_TRUE(sendFrame(*client, "through the proxy"));
  ASSERT_TRUE(recorder.waitCount(1, 5s));
  EXPECT_EQ(recorder.payloads()[0], "through the proxy");
  client->disconnect();
  EXPECT_TRUE(t->waitFor(Kind::Event, "client disconnect", 3s)) << t->dump();
  EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();

  // Broker, connection 1 and the second connection each went through it.
  const qxstandin::Ports ports = standIn->ports();
  const std::string log = squid.accessLog();
  for (int port : {ports.brokerHttps, ports.sessionTls, ports.secondTls})
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(port)), std::string::npos) << port << "\n" << log;
}

TEST(SessionProxy, ProxyRefusingEveryServerPort) {
  if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/squid is not installed";
  qxstandin::Config config = baseConfig();
  config.faults.brokerPorts = "tls,plain";
  auto standIn = startStandIn(config);
  ASSERT_TRUE(standIn);
  const qxstandin::Ports ports = standIn->ports();
  Squid squid({ports.sessionTls, ports.sessionPlain});
  ASSERT_TRUE(squid.ready()) << squid.log();
  auto client = makeClient(Mode::Ppp, *standIn, true, true, nullptr);
  client->SetProxyHost("127.0.0.1");
  client->SetProxyPort(squid.port());
  client->SetProxyUser("u");
  client->SetProxyPassword("p");
  const Caught error = connectError(*client);
  EXPECT_EQ(error.type, "CProxyReturnCodeException") << squid.log() << squid.accessLog();
  EXPECT_EQ(error.message, "proxy return code error occerred(retry out)");
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(client->IsSessionStarted(), 1u);
  client->disconnect();
}
