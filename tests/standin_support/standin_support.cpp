#include "tests/standin_support/standin_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/test_support.h"

namespace qxstandintest {

// Function-local statics are built once, on the first call and in a thread-safe way. The folder is
// declared before the PKI, so it exists when the PKI writes into it and is destroyed after the PKI
// at program exit.
const qxtest::TestPki& sharedPki() {
  static qxtest::TempDir dir("standin-pki");
  static qxtest::TestPki pki(dir.path());
  return pki;
}

qxstandin::Config baseConfig(qxstandin::Mode mode) {
  qxstandin::Config config;
  config.mode = mode;
  config.certFile = sharedPki().good.certPath;
  config.keyFile = sharedPki().good.keyPath;
  // account() makes the "alice" entry if it is not there, so the returned configuration always has
  // this one account.
  config.account("alice").password = "secret";
  return config;
}

qxstandin::Config accountApiConfig(const std::string& mail, const std::string& password) {
  // Uses baseConfig's default mode, Ppp, so the API user sits on top of the same TLS files and
  // alice/secret account.
  qxstandin::Config config = baseConfig();
  auto& user = config.api.user(mail);
  user.password = password;
  user.qgid = "alice";
  user.vqhost = "mynode";
  return config;
}

std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config, qxstandin::FarEndFactory farEnds) {
  auto standIn = std::make_unique<qxstandin::StandIn>(config, std::move(farEnds));
  std::string error;
  if (!standIn->start(error)) {
    // ADD_FAILURE is not fatal, so the test keeps running; callers must check for nullptr before
    // using the result.
    ADD_FAILURE() << "stand-in: " << error;
    return nullptr;
  }
  return standIn;
}

Kstn::QX::Timings quickTimings() {
  using namespace std::chrono_literals;
  Kstn::QX::Timings t;
  t.waitSlice = 100ms;
  t.serverReply = 2s;
  t.brokerReceive = 2s;
  t.replyQuiet = 100ms;
  return t;
}

}  // namespace qxstandintest
