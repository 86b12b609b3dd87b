#include "sdk_fixture.h"

namespace qxsdktest {

const qxtest::TestPki& sharedPki() {
  static qxtest::TempDir dir("qxsdk-pki");
  static qxtest::TestPki pki(dir.path());
  return pki;
}

qxstandin::Config baseConfig() {
  qxstandin::Config config;
  config.certFile = sharedPki().good.certPath;
  config.keyFile = sharedPki().good.keyPath;
  config.account("alice").password = "secret";
  return config;
}

std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config) {
  auto standIn = std::make_unique<qxstandin::StandIn>(config);
  std::string error;
  if (!standIn->start(error)) {
    ADD_FAILURE() << "stand-in: " << error;
    return nullptr;
  }
  return standIn;
}

void configureSdk(IQuexwaySdk& sdk, const qxstandin::StandIn& standIn) {
  EXPECT_EQ(sdk.SetBrokerURI(standIn.brokerUri(false).c_str()), 1);
  EXPECT_EQ(sdk.SetAccount("alice"), 1);
  EXPECT_EQ(sdk.SetPassword("secret"), 1);
  EXPECT_EQ(sdk.SetSessionSSL(1), 1);
  EXPECT_EQ(sdk.SetBrokerCACert(sharedPki().ca.cert.c_str()), 1);
  EXPECT_EQ(sdk.SetSessionCACert(sharedPki().ca.cert.c_str()), 1);
  EXPECT_EQ(sdk.SetProxyHost(""), 1);
  EXPECT_EQ(sdk.SetProxyPort(0), 1);
  EXPECT_EQ(sdk.SetBrokerCipher(""), 0);  // an empty list is refused...
  EXPECT_EQ(sdk.SetBrokerClientCert(""), 1);
  EXPECT_EQ(sdk.SetBrokerClientKey(""), 1);
}

Kstn::QX::Timings quickTimings() {
  Kstn::QX::Timings t;
  t.waitSlice = 100ms;
  t.serverReply = 2s;
  t.brokerReceive = 2s;
  t.replyQuiet = 100ms;
  t.tcpConnect = 2s;
  t.proxyExchange = 2s;
  t.tlsHandshake = 5s;
  return t;
}

}  // namespace qxsdktest
