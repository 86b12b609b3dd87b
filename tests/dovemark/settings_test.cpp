// The settings file's key table: every key has its help line and is
// listed in dovemark.conf.example, and the example names no key the
// program would refuse; the one number reader's edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/dovemark/phone_account.h"
#include "app/dovemark/settings.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::app;

TEST(SettingsKeys, TheExampleListsEveryKeyAndNoOther) {
  Settings settings;
  const SettingsTable table = SettingsKeys(settings);
  std::set<std::string> keys;
  for (const SettingsTable::Key& k : table.Keys()) {
    EXPECT_FALSE(k.help.empty()) << k.name;
    EXPECT_TRUE(keys.insert(k.name).second) << k.name << " twice";
  }
  // "key = value" lines, set or commented out ("# key = value").
  std::ifstream in(std::string(QX_SOURCE_DIR) + "/app/dovemark/dovemark.conf.example");
  ASSERT_TRUE(in);
  const std::regex line(R"(^#?\s*([A-Za-z][A-Za-z0-9.]*)\s*=.*)");
  std::set<std::string> listed;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) listed.insert(m[1]);
  }
  for (const std::string& k : keys) EXPECT_TRUE(listed.count(k)) << k << " is not in dovemark.conf.example";
  for (const std::string& k : listed) EXPECT_TRUE(keys.count(k)) << k << " in dovemark.conf.example is no key";
}

// The update's download page follows the product site unless a setting
// names it; the name of a first start comes from the settings too.
TEST(SettingsKeys, ThePhoneSettingsTheProgramReads) {
  const struct {
    const char* lines;
    const char* downloadPage;
    const char* name;
  } cases[] = {
      {"productSiteUrl = https://site.example.org/\n", "https://site.example.org/winmobile/download.html", ""},
      {"productSiteUrl = https://site.example.org\nproductDownloadUrl = https://get.example.org/dm\nuserName = Ann\n",
       "https://get.example.org/dm", "Ann"},
  };
  qxtest::TempDir dir{"settings"};
  for (const auto& c : cases) {
    qxtest::writeFile(dir.file("dovemark.conf"), std::string("myStorageFolder = \\My Documents\\MyStorage\\\n"
                                                             "accountApiBase = https://api.example.org\n") +
                                                     c.lines);
    Settings settings;
    std::string error;
    ASSERT_TRUE(LoadSettings(dir.file("dovemark.conf"), settings, error)) << error;
    const auto phone = PhoneSettingsFor(settings);
    EXPECT_EQ(phone.endpoints.productDownloadUrl, c.downloadPage) << c.lines;
    EXPECT_EQ(phone.name, c.name) << c.lines;
  }
}

// MyStorage (or a card folder) inside publicFolder would be on the public
// website without a log-in: the program does not start (status 2) and
// says which keys and why, before it makes any folder.
TEST(SettingsKeys, APrivateFolderInsideThePublicFolderEndsTheStart) {
  const struct {
    const char* lines;
    const char* key;
  } cases[] = {
      {"myStorageFolder = \\My Documents\\public_html\\MyStorage\\\n", "myStorageFolder"},
      {"myStorageFolder = \\My Documents\\public_html\\\n", "myStorageFolder"},
      {"myStorageFolder = \\My Documents\\MyStorage\\\ncardFolder = \\My Documents\\public_html\\SD\\\n",
       "cardFolder"},
      {"myStorageFolder = \\My Documents\\MyStorage\\\naccountApiBase = https://api.example.org\n"
       "cardRoot = \\My Documents\\public_html\\Cards\\\n",
       "cardRoot"},
  };
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  for (const auto& c : cases) {
    qxtest::writeFile(conf, "deviceRoot = " + dir.file("device") +
                                "\nqgid = node\nbrokerUrl = https://broker.example.net/\n"
                                "publicFolder = \\My Documents\\public_html\\\n" + c.lines);
    Settings settings;
    std::string error;
    EXPECT_FALSE(LoadSettings(conf, settings, error)) << c.lines;
    EXPECT_NE(error.find(std::string(c.key) + " ("), std::string::npos) << error;
    EXPECT_NE(error.find("lies inside publicFolder"), std::string::npos) << error;
    const auto run = qxtest::runCommand({DOVEMARK_PATH, "--headless", conf}, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("dovemark: " + conf + ": " + c.key + " ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("without a log-in"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("device"))) << "folders made before the refusal";
  }
  // Apart, they are taken.
  qxtest::writeFile(conf, "deviceRoot = " + dir.file("device") +
                              "\nqgid = node\nbrokerUrl = https://broker.example.net/\n"
                              "publicFolder = \\My Documents\\public_html\\\n"
                              "myStorageFolder = \\My Documents\\MyStorage\\\n");
  Settings settings;
  std::string error;
  EXPECT_TRUE(LoadSettings(conf, settings, error)) << error;
}

// The node's address through the tunnel names its port in the login page:
// a port that is no number from 1 to 65535 is refused, with the line.
TEST(SettingsKeys, TheGlobalUrlsPortIsAPort) {
  const struct {
    const char* url;
    bool taken;
  } cases[] = {
      {"http://127.0.0.1:18080/", true},       {"http://node.example.org/mynode/", true},
      {"http://[2001:db8::5]/", true},          {"http://[2001:db8::5]:65535/", true},
      {"", true},                               {"http://127.0.0.1:1\"onclick=\"x/", false},
      {"http://127.0.0.1:8o8o/", false},        {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},       {"http://127.0.0.1:/", false},
      {"http://[2001:db8::5]:\"x/", false},
  };
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  for (const auto& c : cases) {
    qxtest::writeFile(conf, std::string("myStorageFolder = \\My Documents\\MyStorage\\\n"
                                        "accountApiBase = https://api.example.org\n"
                                        "globalUrl = ") + c.url + "\n");
    Settings settings;
    std::string error;
    EXPECT_EQ(LoadSettings(conf, settings, error), c.taken) << c.url << ": " << error;
    if (c.taken) {
      EXPECT_EQ(settings.inputs.globalUrl, c.url);
    } else {
      EXPECT_EQ(error.rfind(conf + ":3: globalUrl ", 0), 0u) << error;
      EXPECT_NE(error.find("1 to 65535"), std::string::npos) << error;
    }
  }
}

TEST(SettingsKeys, OneNumberReader) {
  const struct {
    const char* text;
    long long min, max;
    bool ok;
    long long value;
  } cases[] = {
      {"0", 0, 65535, true, 0},          {"65535", 0, 65535, true, 65535}, {"65536", 0, 65535, false, 0},
      {"-1", -1, 65535, true, -1},        {"-2", -1, 65535, false, 0},      {"+80", 0, 65535, true, 80},
      {"", 0, 1, false, 0},               {"-", -1, 1, false, 0},           {"80x", 0, 65535, false, 0},
      {" 80", 0, 65535, false, 0},        {"0x10", 0, 65535, false, 0},     {"9999999999999999999", 0, 1, false, 0},
      {"1000000000", 1, 1000000000, true, 1000000000},
  };
  for (const auto& c : cases) {
    long long out = -7;
    EXPECT_EQ(ParseNumber(c.text, c.min, c.max, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : -7) << c.text;  // a bad text leaves the field alone
  }
}

}  // namespace
