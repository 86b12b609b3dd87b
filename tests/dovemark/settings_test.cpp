// The settings file's key table: every key has its help line and is
// listed in dovemark.conf.example once, and the example names no key the
// program would refuse; a key set twice, numbers out of range and the
// node's address through the tunnel are refused with the line and what
// they need; the one number reader's edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/dovemark/phone_account.h"
#include "app/dovemark/settings.h"
#include "app/server/url_authority.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::app;

const std::string kExample = "EXAMPLE.conf";

bool LoadSettings(const std::string& path, Settings& settings, std::string& error) {
  return dovemark::app::LoadSettings(path, kExample, settings, error);
}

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
    // Once: a person who sets a commented-out key sets it in one place.
    if (std::regex_match(text, m, line)) {
      EXPECT_TRUE(listed.insert(m[1]).second) << m[1] << " is listed twice";
    }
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

// The node's address through the tunnel names its host and port in the
// login page: an address the node cannot be reached at is refused with
// the line and why, never put aside for the default in silence. The
// scheme is read in any case, a port by its value.
TEST(SettingsKeys, TheGlobalUrlIsAnAddressOfTheNode) {
  const struct {
    const char* url;
    const char* refused;  // what the refusal says; empty: taken
  } cases[] = {
      {"http://127.0.0.1:18080/", ""},
      {"http://node.example.org/mynode/", ""},
      {"http://[2001:db8::5]/", ""},
      {"http://[2001:db8::5]:65535/", ""},
      {"", ""},
      {"HTTP://node.example.org:8081/mynode/", ""},
      {"Http://node.example.org/", ""},
      {"http://node.example.org:00080/", ""},
      {"http://node.example.org:000080/", ""},
      {"http://node.example.org:0000000000008081/", ""},
      {"http://127.0.0.1:1\"onclick=\"x/", "1 to 65535"},
      {"http://127.0.0.1:8o8o/", "1 to 65535"},
      {"http://127.0.0.1:0/", "1 to 65535"},
      {"http://127.0.0.1:000/", "1 to 65535"},
      {"http://127.0.0.1:65536/", "1 to 65535"},
      {"http://127.0.0.1:/", "1 to 65535"},
      {"http://[2001:db8::5]:\"x/", "1 to 65535"},
      {"https://node.example.org/mynode/", "plain HTTP"},
      {"HTTPS://node.example.org:8081/", "plain HTTP"},
      {"ftp://node.example.org/", "an http:// address"},
      {"node.example.org/mynode/", "an http:// address"},
      {"http://:8081/", "a host"},
      {"http:///mynode/", "a host"},
      // The authority ends at "?" or "#": the port is read right, and what
      // follows is refused for what it is.
      {"http://node.example.org:8081?x=1", "without ?query or #fragment"},
      {"http://node.example.org:8081/mynode/#top", "without ?query or #fragment"},
  };
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  for (const auto& c : cases) {
    qxtest::writeFile(conf, std::string("myStorageFolder = \\My Documents\\MyStorage\\\n"
                                        "accountApiBase = https://api.example.org\n"
                                        "globalUrl = ") + c.url + "\n");
    Settings settings;
    std::string error;
    const bool taken = *c.refused == '\0';
    EXPECT_EQ(LoadSettings(conf, settings, error), taken) << c.url << ": " << error;
    if (taken) {
      EXPECT_EQ(settings.inputs.globalUrl, c.url);
    } else {
      EXPECT_EQ(error.rfind(conf + ":3: globalUrl needs ", 0), 0u) << error;
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
      EXPECT_NE(error.find(std::string(", not \"") + c.url + "\""), std::string::npos) << error;
    }
  }
}

// What the login page takes from such an address: "host[:port]" and the
// port, each port by its value.
TEST(SettingsKeys, TheAuthorityTheLoginPageNames) {
  const struct {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://node.example.org:8081/mynode/", "node.example.org:8081", "8081"},
      {"HTTP://node.example.org/", "node.example.org", "80"},
      {"http://node.example.org:00080/", "node.example.org:80", "80"},
      {"http://node.example.org:000080/", "node.example.org:80", "80"},
      {"http://[2001:db8::5]:0081/", "[2001:db8::5]:81", "81"},
      {"http://[2001:db8::5]/", "[2001:db8::5]", "80"},
      {"http://node.example.org:8081?x=1", "node.example.org:8081", "8081"},
      {"http://node.example.org:8081#top", "node.example.org:8081", "8081"},
      {"https://node.example.org/", "", ""},
      {"ftp://node.example.org/", "", ""},
  };
  for (const auto& c : cases) {
    const dovemark::server::UrlAuthority a = dovemark::server::HttpAuthorityOf(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
  }
}

// A number out of its range, or no number, is told the range; the line
// and the value are named.
TEST(SettingsKeys, ANumberRefusedSaysItsRange) {
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"port = 99999", "port needs a whole number from 0 to 65535, not \"99999\""},
      {"port = 80x", "port needs a whole number from 0 to 65535, not \"80x\""},
      {"port80 = -2", "port80 needs a whole number from -1 to 65535, not \"-2\""},
      {"headTimeoutMs = 0", "headTimeoutMs needs a whole number from 1 to 3600000, not \"0\""},
      {"readTimeoutMs = 3600001", "readTimeoutMs needs a whole number from 1 to 3600000, not \"3600001\""},
      {"acceptWaitMs = 0", "acceptWaitMs needs a whole number from 1 to 60000, not \"0\""},
      {"drainLimitMs = -1", "drainLimitMs needs a whole number from 0 to 3600000, not \"-1\""},
      {"privateMode = 2", "privateMode needs 0 or 1, not \"2\""},
  };
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  for (const auto& c : cases) {
    qxtest::writeFile(conf, std::string("myStorageFolder = \\My Documents\\MyStorage\\\n") + c.line + "\n");
    Settings settings;
    std::string error;
    EXPECT_FALSE(LoadSettings(conf, settings, error)) << c.line;
    EXPECT_EQ(error, conf + ":2: " + c.says) << c.line;
  }
}

// A key set twice is refused with both lines named, whichever values they
// hold: which one was meant is the person's to say. Each once is taken.
TEST(SettingsKeys, AKeySetTwiceIsRefused) {
  const struct {
    const char* lines;
    const char* says;
  } cases[] = {
      {"port = 8080\nport = 8081\n", ":3: port is set twice, on lines 2 and 3: keep one"},
      {"port = 8080\n# a comment\n\nport = 8080\n", ":5: port is set twice, on lines 2 and 5: keep one"},
      {"caFile =\nbind = 127.0.0.1\ncaFile = /etc/ca.pem\n", ":4: caFile is set twice, on lines 2 and 4: keep one"},
      {"accountApiBase = https://a.example.org\naccountApiBase = https://b.example.org\n",
       ":3: accountApiBase is set twice, on lines 2 and 3: keep one"},
  };
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  for (const auto& c : cases) {
    qxtest::writeFile(conf, std::string("myStorageFolder = \\My Documents\\MyStorage\\\n") + c.lines +
                                "qgid = node\nbrokerUrl = https://broker.example.net/\n");
    Settings settings;
    std::string error;
    EXPECT_FALSE(LoadSettings(conf, settings, error)) << c.lines;
    EXPECT_EQ(error, conf + c.says) << c.lines;
  }
  qxtest::writeFile(conf, "myStorageFolder = \\My Documents\\MyStorage\\\nport = 8080\nport80 = 8081\n"
                          "qgid = node\nbrokerUrl = https://broker.example.net/\n");
  Settings settings;
  std::string error;
  EXPECT_TRUE(LoadSettings(conf, settings, error)) << error;
}

// What is missing points to the example the caller names (the installed
// one for an installed program).
TEST(SettingsKeys, WhatIsMissingNamesTheExample) {
  qxtest::TempDir dir{"settings"};
  const std::string conf = dir.file("dovemark.conf");
  qxtest::writeFile(conf, "myStorageFolder = \\My Documents\\MyStorage\\\n");
  Settings settings;
  std::string error;
  EXPECT_FALSE(dovemark::app::LoadSettings(conf, "/opt/dm/share/dovemark/dovemark.conf.example", settings, error));
  EXPECT_NE(error.find("qgid is not set"), std::string::npos) << error;
  EXPECT_NE(error.find("(/opt/dm/share/dovemark/dovemark.conf.example lists every setting)"), std::string::npos)
      << error;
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
