// Whole sessions through squid (Basic authentication): the broker request,
// both session connections of PPP version 2 and the frames go through
// CONNECT tunnels; a proxy that refuses every server port ends connect
// with the proxy's retry-out error.
#include <gtest/gtest.h>
#include <unistd.h>

#include "session_standin.h"

using namespace qxsession;
using qxstandin::Mode;

namespace {

// squid 5 on a free port of 127.0.0.1, Basic user u / password p, refusing
// CONNECT (403) to the ports listed.
class Squid {
 public:
  explicit Squid(const std::vector<int>& refusedPorts) : dir_("session-squid") {
    port_ = qxtest::freePort();
    name_ = "qxss" + std::to_string(::getpid()) + "p" + std::to_string(port_);
    const auto hash = qxtest::runCommand({"openssl", "passwd", "-apr1", "p"});
    qxtest::writeFile(dir_.file("htpasswd"), "u:" + hash.output);
    const std::string d = dir_.path();
    std::string refuse;
    if (!refusedPorts.empty()) {
      refuse = "acl refused_port port";
      for (int p : refusedPorts) refuse += " " + std::to_string(p);
      refuse += "\nhttp_access deny refused_port\n";
    }
    qxtest::writeFile(dir_.file("squid.conf"),
                      "http_port 127.0.0.1:" + std::to_string(port_) + "\n"
                      "pid_filename " + d + "/squid.pid\n"
                      "access_log stdio:" + d + "/access.log\n"
                      "cache_log " + d + "/cache.log\n"
                      "cache_store_log none\n"
                      "coredump_dir " + d + "\n"
                      "visible_hostname proxy.test\n"
                      "dns_nameservers 127.0.0.1\n"
                      "pinger_enable off\n"
                      "shutdown_lifetime 0 seconds\n"
                      "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/htpasswd\n"
                      "auth_param basic realm testrealm\n"
                      "acl authed proxy_auth REQUIRED\n" + refuse +
                      "http_access deny !authed\n"
                      "http_access allow authed\n"
                      "http_access deny all\n");
    if (qxtest::isRoot()) dir_.chownTo("proxy");
    qxtest::Child::Options o;
    o.stderrFile = dir_.file("stderr.log");
    child_ = qxtest::Child({"/usr/sbin/squid", "-N", "-n", name_, "-f", dir_.file("squid.conf")}, o);
    ready_ = qxtest::waitForPort(port_, 15s);
  }
  ~Squid() {
    child_.stop();
    for (const char* part : {"metadata", "queues", "readers"})
      ::unlink(("/dev/shm/" + name_ + "-cf__" + part + ".shm").c_str());
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  std::string accessLog() const { return qxtest::readFile(dir_.file("access.log")); }
  std::string log() const { return qxtest::readFile(dir_.file("stderr.log")) + qxtest::readFile(dir_.file("cache.log")); }

 private:
  qxtest::TempDir dir_;
  int port_ = 0;
  std::string name_;
  qxtest::Child child_;
  bool ready_ = false;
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
  EXPECT_EQ(error.type, "CProxyReturnCodeException");
  EXPECT_EQ(error.message, "proxy return code error occerred(retry out)");
  EXPECT_EQ(error.code, -1);
  EXPECT_EQ(client->IsSessionStarted(), 1u);
  client->disconnect();
}
