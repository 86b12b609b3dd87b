// The start without screens against the stand-in's account API: a first
// start checks the settings' account and saves the profile, a later start
// uses the profile, and refusals and failures save nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/phone/phone_start.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;

class PhoneStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    standIn_ = qxstandintest::startStandIn(qxstandintest::accountApiConfig("owner@example.com", "right-password"));
    ASSERT_TRUE(standIn_);
    ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", root_.file("Program Files/Dovemark"),
                                  root_.file("My Documents/public_html")})
                  .exitCode,
              0);
    const std::pair<const char*, std::string> lines[] = {
        {"deviceRoot", root_.path()},
        {"identitySecret", root_.file("data/secret")},
        {"accountApiBase", standIn_->accountApiBase()},
        {"caFile", qxstandintest::sharedPki().ca.certPath},
        {"account.mail", "owner@example.com"},
        {"account.password", "right-password"},
        {"account.name", "Owner"},
    };
    for (const auto& [key, value] : lines) ASSERT_TRUE(ApplyPhoneSetting(settings_, key, value)) << key;
    EXPECT_FALSE(ApplyPhoneSetting(settings_, "unknownKey", "x"));
  }

  int Start(AppState& app, std::string& message) {
    AccountClient client(settings_.endpoints);
    return StartPhoneAccount(settings_, client, app, message);
  }
  bool ProfileExists() const {
    struct stat st {};
    return ::stat(ProfilePath(settings_).c_str(), &st) == 0;
  }

  qxtest::TempDir root_{"qxphone"};
  std::unique_ptr<qxstandin::StandIn> standIn_;
  PhoneSettings settings_;
};

TEST_F(PhoneStart, FirstStartSavesTheCheckedAccountThenTheProfileIsUsed) {
  AppState app;
  std::string message;
  ASSERT_EQ(Start(app, message), 0) << message;
  EXPECT_NE(message.find("profile saved"), std::string::npos) << message;
  EXPECT_EQ(app.profile[kQgid], "alice");
  EXPECT_EQ(app.profile[kTunnelPassword], "secret");
  EXPECT_EQ(app.profile[kVqhost], "mynode");
  EXPECT_EQ(app.profile[kBrk], standIn_->brokerUri(true));
  EXPECT_EQ(app.profile[kName], "Owner");
  EXPECT_EQ(app.device.length, 20u);
  ASSERT_TRUE(ProfileExists());

  // The next start reads the profile: the settings' account no longer counts.
  settings_.password = "something-else";
  AppState again;
  ASSERT_EQ(Start(again, message), 0) << message;
  EXPECT_NE(message.find("profile loaded"), std::string::npos) << message;
  EXPECT_EQ(again.profile[kPass], "right-password");
  EXPECT_EQ(again.profile[kQgid], "alice");

  CreatePublicSubfolders(settings_, again.profile);
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root_.file("My Documents/public_html")}).output, "Share\nphotos\n");

  // A profile without the public folder makes none, and none in the
  // process's working folder either.
  qxtest::WorkingFolder cwd;
  ASSERT_TRUE(cwd.ok());
  again.profile[kPubi].clear();
  CreatePublicSubfolders(settings_, again.profile);
  EXPECT_EQ(cwd.listing(), "");
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root_.path()}).output, "My Documents\nProgram Files\ndata\n");
}

TEST_F(PhoneStart, RefusalsAndFailuresSaveNothing) {
  struct Case {
    const char* what;
    std::function<void(PhoneSettings&)> change;
    int result;
    const char* message;
  } cases[] = {
      {"wrong password", [](PhoneSettings& s) { s.password = "wrong"; }, -2, "Unauthorized account."},
      {"service unreachable",
       [this](PhoneSettings& s) {
         s.endpoints.accountApiBase = "https://127.0.0.1:" + std::to_string(standIn_->ports().dead);
       },
       -1, "Cannot connect to authorization server"},
      {"no account in the settings", [](PhoneSettings& s) { s.mail.clear(); }, -3, "no account"},
      {"a line break in the account", [](PhoneSettings& s) { s.name = "a\rpass=x"; }, -3, "line break"},
      {"no place for the identity", [this](PhoneSettings& s) { s.identitySecret = root_.file("none/deeper/secret"); },
       -3, "device identity"},
  };
  for (const auto& c : cases) {
    PhoneSettings saved = settings_;
    c.change(settings_);
    AppState app;
    std::string message;
    EXPECT_EQ(Start(app, message), c.result) << c.what << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_FALSE(ProfileExists()) << c.what;
    settings_ = saved;
  }
}

TEST_F(PhoneStart, AProfileOfAnotherInstallationIsAFirstStart) {
  AppState app;
  std::string message;
  ASSERT_EQ(Start(app, message), 0) << message;
  std::string before = qxtest::readFile(ProfilePath(settings_));
  settings_.identitySecret = root_.file("data/other-secret");
  AppState other;
  ASSERT_EQ(Start(other, message), 0) << message;
  EXPECT_NE(message.find("first start"), std::string::npos) << message;
  EXPECT_NE(qxtest::readFile(ProfilePath(settings_)), before);
}

TEST(ProcessObjects, TablesAndNames) {
  ProcessObjects objects;
  objects.FillLocationNames();
  EXPECT_EQ(objects.locationNames, (std::array<std::string, 3>{"Japan", "US", "China"}));
  EXPECT_STREQ(kLocationCodes[2], "CN");
  EXPECT_STREQ(kFlagText[0], "Y");
  EXPECT_STREQ(kPublishFolderChoices[2], "public_html/photos");
  EXPECT_EQ(&objects.log, &dovemark::server::LogBuffer::Process());
  objects.signupConfirmUrl.Set("https://x/");
  EXPECT_EQ(objects.signupConfirmUrl.Get(), "https://x/");
}

}  // namespace
