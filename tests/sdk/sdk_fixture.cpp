#include "sdk_fixture.h"

#include <thread>

#include "tools/standin/tun_far_end.h"

namespace qxsdktest {

// Every setter is expected to return 1 except the empty broker cipher list, which is refused.
// Proxy and broker client certificate settings are reset too, so that a previous case's values do
// not carry over into the next.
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

qxtest::Child startSample(const std::string& program, const qxstandin::StandIn& standIn, const std::string& output) {
  qxtest::Child::Options options;
  options.stdoutFile = output;
  options.stderrFile = "=";
  // The sample gets the CA as a file path, while configureSdk hands the SDK the PEM text.
  return qxtest::Child({program, "--broker", standIn.brokerUri(false), "--account", "alice", "--password", "secret",
                        "--ca", sharedPki().ca.certPath},
                       options);
}

bool waitForText(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  return qxtest::waitForFileText(file, text, 1, limit);
}

std::unique_ptr<qxstandin::StandIn> startTunStandIn(const qxtest::TunNamespace& ns, const std::string& ipAddr) {
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = ipAddr;
  qxstandin::TunFarEndOptions tun{ns.device(), ns.name()};
  return startStandIn(config, [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
}

testing::AssertionResult connectSdk(IQuexwaySdk& sdk, const qxstandin::StandIn& standIn) {
  // A second Initialise in the same process fails with QX_ERROR_SYSTEM, so it runs only from the
  // uninitialised state.
  if (sdk.GetState() == QX_STATE_UNINITIALISED && sdk.Initialise(QX_MODE_PPP) != 1)
    return testing::AssertionFailure() << "Initialise: " << sdk.GetLastError();
  configureSdk(sdk, standIn);
  if (sdk.Connect() != 1) return testing::AssertionFailure() << "Connect: " << sdk.GetLastError();
  return testing::AssertionSuccess();
}

Kstn::QX::Timings quickTimings() {
  Kstn::QX::Timings t = qxstandintest::quickTimings();
  t.tcpConnect = 2s;
  t.proxyExchange = 2s;
  t.tlsHandshake = 5s;
  return t;
}

}  // namespace qxsdktest
