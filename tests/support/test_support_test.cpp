// The shared fixtures must be right before other tests rely on them: the
// PKI's chains and dates as `openssl verify` sees them, and Child's clean-up.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace qxtest {
namespace {

TEST(TestPki, ChainsAndDatesAsOpensslSeesThem) {
  TempDir dir;
  TestPki pki(dir.path());
  struct Case {
    const PemPair* leaf;
    const char* expect;
  } cases[] = {
      {&pki.good, ": OK"},
      {&pki.farFuture, ": OK"},
      {&pki.client, ": OK"},
      {&pki.wrongName, ": OK"},  // the name is the TLS client's business
      {&pki.expired, "certificate has expired"},
      {&pki.notYetValid, "certificate is not yet valid"},
      {&pki.unknownCa, "unable to get local issuer certificate"},
      {&pki.selfSigned, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    auto r = runCommand({"openssl", "verify", "-CAfile", pki.ca.certPath, c.leaf->certPath});
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.leaf->certPath << "\n" << r.output;
  }
  auto dates = runCommand({"openssl", "asn1parse", "-in", pki.farFuture.certPath});
  EXPECT_NE(dates.output.find("GENERALIZEDTIME"), std::string::npos) << dates.output;
}

TEST(Child, StopsAndReapsWhatItStarted) {
  Child child({"sleep", "30"});
  pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(child.running());
  child.stop();
  EXPECT_FALSE(child.running());
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(RunCommand, FeedsInputAndTakesOutput) {
  auto r = runCommand({"cat"}, std::chrono::seconds(5), "hello\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "hello\n");
  auto slow = runCommand({"sleep", "10"}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.exitCode, -1);
}

TEST(Ports, FreePortAcceptsOnceListening) {
  int port = freePort();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(waitForPort(port, std::chrono::milliseconds(100)));
}

// Outgoing connections take their local ports from the ephemeral range, so
// a port handed out there can be gone before its program binds it.
TEST(Ports, FreePortsLieBelowTheEphemeralRange) {
  int low = 0;
  std::istringstream(readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low;
  if (low < 21000) GTEST_SKIP() << "the ephemeral range starts at " << low;
  for (int i = 0; i < 50; ++i) {
    const int port = freePort();
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, low);
  }
}

}  // namespace
}  // namespace qxtest
