// qxprobe against the stand-in program: both as separate processes, the
// way a person checks a node service from the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

// Fixture that runs qx-standin and qxprobe as separate processes inside one temporary directory,
// with certificates from a test PKI kept there.
class Probe : public ::testing::Test {
 protected:
  // pki is built from dir.path(), which works only because dir is declared before pki and so is
  // constructed first.
  Probe() : pki(dir.path()) {}

  // Starts qx-standin in the mode (with further global settings) and
  // returns its ports once it is ready.
  std::map<std::string, int> startStandIn(const std::string& mode, const std::string& settings = std::string()) {
    // The extra settings are written ahead of the [account alice] section so they stay global; the
    // password holds '&' and '=', which the probe must pass through unchanged to log in.
    writeFile(dir.file("standin.conf"), settings + "[account alice]\npassword = s3cret&=x\n");
    std::remove(dir.file("ports").c_str());  // a ports file of an earlier run must not count
    Child::Options o;
    o.stdoutFile = dir.file("stdout");
    o.stderrFile = dir.file("stderr");
    standIn = Child({QX_STANDIN_PROGRAM, "--config", dir.file("standin.conf"), "--mode", mode, "--cert",
                     pki.good.certPath, "--key", pki.good.keyPath, "--ports-file", dir.file("ports"),
                     "--time-limit", "60"},
                    o);
    std::map<std::string, int> ports;
    for (int i = 0; i < 500; ++i) {
      std::string text = readFile(dir.file("ports"));
      // Only a file that already holds "ready\n" is parsed, so a half-written ports file is not
      // read.
      if (text.find("ready\n") != std::string::npos) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
          auto eq = line.find('=');
          // Each "name=number" line becomes one entry, e.g. "broker_https=8443" maps broker_https
          // to 8443; lines without '=' are skipped.
          if (eq != std::string::npos) ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return ports;
  }

  CommandResult probe(int brokerPort, const std::string& mode, const std::string& password,
                      std::vector<std::string> extra = {}) {
    // The password goes through a file rather than argv; FailuresExitNonZeroWithTheErrorText
    // checks that it never appears in the output.
    writeFile(dir.file("password"), password + "\n");
    std::vector<std::string> argv = {QX_PROBE_PROGRAM, "--broker",
                                     "https://127.0.0.1:" + std::to_string(brokerPort) + "/broker",
                                     "--ca", pki.ca.certPath, "--account", "alice", "--password-file",
                                     dir.file("password"), "--mode", mode, "--frames", "25", "--timeout", "10"};
    // Extra arguments come after the defaults, so a test can add flags without rebuilding the
    // whole command line.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv, 60s);
  }

  TempDir dir;
  TestPki pki;
  Child standIn;
};

TEST_F(Probe, ConnectsEchoesAndDisconnectsInEachMode) {
  for (const std::string mode : {"ppp", "hub"}) {
    auto ports = startStandIn(mode);
    ASSERT_GT(ports["broker_https"], 0) << readFile(dir.file("stderr"));
    auto r = probe(ports["broker_https"], mode, "s3cret&=x");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("mode " + mode + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\naddress "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nversion "), std::string::npos) << r.output;
    // 25 matches the "--frames 25" that probe() always passes.
    EXPECT_NE(r.output.find("echoed 25 frames\ndisconnected\n"), std::string::npos) << r.output;
    standIn.stop();
  }
}

// A server that answers every reply in the multi-line form ("200 OK", the
// value lines, "."): PPP versions 1 and 2, and hub.
TEST_F(Probe, RepliesInTheMultiLineForm) {
  struct Case {
    const char* mode;
    const char* settings;
    const char* version;
  } cases[] = {{"ppp", "banner_version = 1\n", "\nversion 1\n"},
               {"ppp", "banner_version = 2\n", "\nversion 2\n"},
               {"hub", "", "\nversion "}};
  for (const Case& c : cases) {
    // Names the mode and settings in any failure, since one test body runs all three cases.
    SCOPED_TRACE(std::string(c.mode) + " " + c.settings);
    auto ports = startStandIn(c.mode, std::string("multi_line_replies = yes\n") + c.settings);
    ASSERT_GT(ports["broker_https"], 0) << readFile(dir.file("stderr"));
    auto r = probe(ports["broker_https"], c.mode, "s3cret&=x");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.version), std::string::npos) << r.output;
    // The address is checked exactly here, while the first test only checks that an address line
    // exists.
    EXPECT_NE(r.output.find("\naddress 198.18.0.2\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("echoed 25 frames\ndisconnected\n"), std::string::npos) << r.output;
    standIn.stop();
  }
}

TEST_F(Probe, FailuresExitNonZeroWithTheErrorText) {
  auto ports = startStandIn("ppp");
  ASSERT_GT(ports["broker_https"], 0) << readFile(dir.file("stderr"));
  auto wrong = probe(ports["broker_https"], "ppp", "wrong");
  EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("CPppBrokerClient Response Error occurred (code 404)"), std::string::npos)
      << wrong.output;
  // Searches all output for the wrong password's text to confirm the probe never echoes the
  // secret.
  EXPECT_EQ(wrong.output.find("wrong"), std::string::npos) << "the password is never printed\n" << wrong.output;

  auto dead = probe(ports["dead"], "ppp", "s3cret&=x");
  EXPECT_EQ(dead.exitCode, 1) << dead.output;
  EXPECT_NE(dead.output.find("transport: "), std::string::npos) << dead.output;

  // "--broker" with no value is a usage error, which exits with 2, not the 1 used for run-time
  // failures.
  auto usage = runCommand({QX_PROBE_PROGRAM, "--broker"});
  EXPECT_EQ(usage.exitCode, 2) << usage.output;
}

}  // namespace
