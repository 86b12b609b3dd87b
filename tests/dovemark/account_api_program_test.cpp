// The dovemark program takes its tunnel account from the account web API
// of the stand-in: on a first start with the account its settings name
// (checked, then saved as the profile), afterwards with the profile's;
// a refused account ends the program with the message and saves nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>

#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

class DovemarkAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tunnel account alice/secret.
    standIn_ = qxstandintest::startStandIn(qxstandintest::accountApiConfig("owner@example.com", "owner-password"));
    ASSERT_TRUE(standIn_);
  }

  // Runs dovemark with these settings on top of the common ones.
  void Start(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> s = {{"deviceRoot", dir_.file("device")},
                                            {"accountApiBase", standIn_->accountApiBase()},
                                            {"caFile", qxstandintest::sharedPki().ca.certPath},
                                            {"mailAddress", "owner@example.com"},
                                            {"password", "owner-password"},
                                            {"myStorageFolder", "\\My Documents\\MyStorage\\"},
                                            {"publicFolder", "\\My Documents\\public_html\\"},
                                            {"acceptLoopback", "1"},
                                            {"bind", "127.0.0.1"},
                                            {"port", "0"},
                                            {"deviceEvents", "0"},
                                            {"drainLimitMs", "2000"}};
    for (const auto& [k, v] : extra) s[k] = v;
    std::string text;
    for (const auto& [k, v] : s) text += k + " = " + v + "\n";
    qxtest::writePrivateFile(dir_.file("dovemark.conf"), text);
    qxtest::Child::Options o;
    o.stdoutFile = dir_.file("out.txt");
    o.stderrFile = "=";
    child_ = std::make_unique<qxtest::Child>(std::vector<std::string>{DOVEMARK_PATH, dir_.file("dovemark.conf")}, o);
  }
  int Stop() {
    ::kill(child_->pid(), SIGTERM);
    int status = child_->wait(60s);
    child_.reset();
    return status;
  }
  bool WaitFor(const std::string& text, int occurrence = 1) {
    return qxtest::waitForFileText(dir_.file("out.txt"), text, occurrence, 60s);
  }
  std::string Output() { return qxtest::readFile(dir_.file("out.txt")); }
  bool ProfileExists() {
    struct stat st {};
    return ::stat(dir_.file("device/Program Files/Dovemark/Dovemark.dat").c_str(), &st) == 0;
  }

  qxtest::TempDir dir_{"qxdovemark"};
  std::unique_ptr<qxstandin::StandIn> standIn_;
  std::unique_ptr<qxtest::Child> child_;
};

TEST_F(DovemarkAccount, FirstStartThenTheProfile) {
  Start({});
  ASSERT_TRUE(WaitFor("first start: account accepted and profile saved; tunnel account alice")) << Output();
  ASSERT_TRUE(WaitFor("tunnel up: node address 198.18.0.2")) << Output();
  // The phone application: the node server's own start line is not said.
  EXPECT_EQ(Output().find("node server alone"), std::string::npos) << Output();
  auto session = standIn_->waitForSession(0, 30s);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account(), "alice");
  EXPECT_EQ(Stop(), 0) << Output();
  ASSERT_TRUE(ProfileExists());

  // The profile's account counts now, not the settings'.
  Start({{"password", "not-the-password"}});
  ASSERT_TRUE(WaitFor("profile loaded; logged in as owner@example.com, tunnel account alice")) << Output();  // a fresh output file
  ASSERT_TRUE(WaitFor("tunnel up: node address 198.18.0.2")) << Output();
  EXPECT_EQ(Stop(), 0) << Output();
  // The first start checks the account, then the log-in asks for it; a
  // later start only logs in.
  EXPECT_EQ(standIn_->apiExchanges().size(), 3u);
}

TEST_F(DovemarkAccount, ARefusedAccountEndsTheProgramAndSavesNothing) {
  Start({{"password", "wrong"}});
  int status = child_->wait(60s);
  child_.reset();
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 1) << Output();
  EXPECT_NE(Output().find("Unauthorized account."), std::string::npos) << Output();
  EXPECT_FALSE(ProfileExists());
  EXPECT_EQ(standIn_->sessions().size(), 0u);
}

}  // namespace
