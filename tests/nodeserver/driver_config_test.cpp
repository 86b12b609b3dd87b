// The node server driver's configuration: a bad value is refused with
// the line, the value and what the key needs; a key set twice with both
// lines; the node's address through the tunnel is read as the program
// reads it; a relative assetsFrom is taken from the file's folder, and
// page assets that cannot be had are said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tools/nodeserver/driver_config.h"

namespace {

using namespace std::chrono_literals;

// Loads text as a configuration file; the error, or "" when taken.
std::string Load(const qxtest::TempDir& dir, const std::string& text, nodeserver::DriverConfig& config) {
  const std::string conf = dir.file("node.conf");
  qxtest::writeFile(conf, text);
  std::string error;
  return nodeserver::LoadDriverConfig(conf, config, error) ? std::string() : error;
}

TEST(DriverConfig, ABadValueSaysWhatTheKeyNeeds) {
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"port = 99999", "bad value for port: \"99999\" (port needs a whole number from 0 to 65535)"},
      {"port = -1", "bad value for port: \"-1\" (port needs a whole number from 0 to 65535)"},
      {"port = 80 80", "bad value for port: \"80 80\" (port needs a whole number from 0 to 65535)"},
      {"port80 = -2", "bad value for port80: \"-2\" (port80 needs a whole number from -1 to 65535)"},
      {"headTimeoutMs = 0", "bad value for headTimeoutMs: \"0\" (headTimeoutMs needs a whole number from 1 to 3600000)"},
      {"readTimeoutMs = 1e3", "bad value for readTimeoutMs: \"1e3\" (readTimeoutMs needs a whole number from 1 to 3600000)"},
      {"acceptWaitMs = 0", "bad value for acceptWaitMs: \"0\" (acceptWaitMs needs a whole number from 1 to 60000)"},
      {"privateMode = 2", "bad value for privateMode: \"2\" (privateMode needs a whole number from 0 to 1)"},
      {"tunnelSessionSsl = 2", "bad value for tunnelSessionSsl: \"2\" (tunnelSessionSsl needs a whole number from 0 to 1)"},
      {"tunnelRetryMs = 0", "bad value for tunnelRetryMs: \"0\" (tunnelRetryMs needs a whole number from 1 to 3600000)"},
      {"tunnel = true", "bad value for tunnel: \"true\" (tunnel needs 1 (or yes) or 0 (or no))"},
      {"createFolders = on", "bad value for createFolders: \"on\" (createFolders needs 1 (or yes) or 0 (or no))"},
  };
  qxtest::TempDir dir("driverconfig");
  for (const auto& c : cases) {
    nodeserver::DriverConfig config;
    EXPECT_EQ(Load(dir, std::string("bind = 127.0.0.1\n") + c.line + "\n", config), dir.file("node.conf") + ":2: " + c.says);
  }
  // Leading zeros are read by value.
  nodeserver::DriverConfig config;
  EXPECT_EQ(Load(dir, "port = 000080\nprivateMode = 01\ntunnel = no\n", config), "");
  EXPECT_EQ(config.settings.port, 80);
  EXPECT_EQ(config.account.privateMode, 1);
  EXPECT_FALSE(config.tunnel.enabled);
}

TEST(DriverConfig, AKeySetTwiceIsRefused) {
  qxtest::TempDir dir("driverconfig");
  nodeserver::DriverConfig config;
  EXPECT_EQ(Load(dir, "readTimeoutMs = 5000\nbind = 127.0.0.1\n# later\nreadTimeoutMs = 5000\n", config),
            dir.file("node.conf") + ":4: readTimeoutMs is set twice, on lines 1 and 4: keep one");
  EXPECT_EQ(Load(dir, "folder.auth =\nfolder.auth = \\a\\\n", config),
            dir.file("node.conf") + ":2: folder.auth is set twice, on lines 1 and 2: keep one");
}

// The program's reading: the scheme in any case, a port by its value, an
// https address refused (the node serves plain HTTP), the authority
// ending at "?" or "#", and a query or fragment refused for what it is.
TEST(DriverConfig, TheGlobalUrlIsReadAsTheProgramReadsIt) {
  const struct {
    const char* url;
    const char* refused;  // empty: taken
  } cases[] = {
      {"http://node.example.org:8081/mynode/", ""},
      {"HTTP://node.example.org/mynode/", ""},
      {"http://node.example.org:000080/", ""},
      {"", ""},
      {"https://node.example.org/mynode/", "plain HTTP"},
      {"node.example.org/mynode/", "an http:// address"},
      {"http://node.example.org:65536/", "1 to 65535"},
      {"http://node.example.org:8081?x=1", "without ?query or #fragment"},
      {"http://node.example.org:8081#x", "without ?query or #fragment"},
  };
  qxtest::TempDir dir("driverconfig");
  for (const auto& c : cases) {
    nodeserver::DriverConfig config;
    const std::string error = Load(dir, std::string("globalUrl = ") + c.url + "\n", config);
    if (*c.refused == '\0') {
      EXPECT_EQ(error, "") << c.url;
      EXPECT_EQ(config.account.globalUrl, c.url);
    } else {
      EXPECT_EQ(error.rfind(dir.file("node.conf") + ":1: bad value for globalUrl: \"" + c.url + "\" (globalUrl needs ", 0),
                0u)
          << error;
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    }
  }
}

// The example names its page assets relative to itself: read from its
// place, whatever the working folder, they are the sources'.
TEST(DriverConfig, TheExampleFindsItsPageAssetsFromAnywhere) {
  nodeserver::DriverConfig config;
  std::string error;
  ASSERT_TRUE(nodeserver::LoadDriverConfig(std::string(QX_SOURCE_DIR) + "/tools/nodeserver/nodeserver.conf.example",
                                           config, error))
      << error;
  EXPECT_TRUE(std::filesystem::equivalent(config.assetsFrom, std::string(QX_SOURCE_DIR) + "/app/res/auth"))
      << config.assetsFrom;
  // An absolute one stays as it is.
  qxtest::TempDir dir("driverconfig");
  EXPECT_EQ(Load(dir, "assetsFrom = /srv/auth\n", config), "");
  EXPECT_EQ(config.assetsFrom, "/srv/auth");
}

// Page assets it cannot read: the driver still serves, and says so.
TEST(DriverConfig, PageAssetsItCannotReadAreSaid) {
  qxtest::TempDir dir("driverassets");
  const std::string conf = dir.file("node.conf");
  qxtest::writeFile(conf, "deviceRoot = " + dir.file("device") + "\nassetsFrom = no-such-folder\n"
                          "folder.MyStorage = \\My Documents\\MyStorage\\\n"
                          "folder.public_html = \\My Documents\\public_html\\\n"
                          "bind = 127.0.0.1\nport = 0\nacceptWaitMs = 100\n");
  qxtest::Child::Options options;
  options.stdoutFile = dir.file("out.txt");
  options.stderrFile = "=";
  qxtest::Child driver({NODESERVER_PATH, conf}, options);
  ASSERT_TRUE(qxtest::waitForFileText(dir.file("out.txt"), "listening 127.0.0.1:", 1, 60s))
      << qxtest::readFile(dir.file("out.txt"));
  const std::string out = qxtest::readFile(dir.file("out.txt"));
  EXPECT_NE(out.find("nodeserver: the file manager's page goes without its files: "), std::string::npos) << out;
  EXPECT_NE(out.find(dir.file("no-such-folder")), std::string::npos) << out;
  EXPECT_NE(out.find("(set assetsFrom)"), std::string::npos) << out;
  ::kill(driver.pid(), SIGTERM);
  const int status = driver.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
