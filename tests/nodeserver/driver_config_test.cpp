// The node server driver's configuration: a bad value is refused with
// the line, the value and what the key needs; a key set twice with both
// lines; the node's address through the tunnel is read as the program
// reads it; a relative assetsFrom is taken from the file's folder, and
// page assets that cannot be had are said; passwords are kept from other
// users.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
// place, whatever the working folder, they are the sources'. As it
// stands it is refused for its placeholder password, by its line; a copy
// (with a password of its own) beside a link to the sources finds them.
TEST(DriverConfig, TheExampleFindsItsPageAssetsFromAnywhere) {
  const std::string example = std::string(QX_SOURCE_DIR) + "/tools/nodeserver/nodeserver.conf.example";
  nodeserver::DriverConfig config;
  std::string error;
  EXPECT_FALSE(nodeserver::LoadDriverConfig(example, config, error));
  EXPECT_NE(error.find(example + ":"), std::string::npos) << error;
  EXPECT_NE(error.find(": bad value for password: \"change-me\" (password is the settings example's placeholder"),
            std::string::npos)
      << error;

  qxtest::TempDir dir("driverconfig");
  std::filesystem::create_directories(dir.file("tools/nodeserver"));
  std::filesystem::create_directory_symlink(std::string(QX_SOURCE_DIR) + "/app", dir.file("app"));
  std::string text = qxtest::readFile(example);
  text.replace(text.find("password = change-me"), std::string("password = change-me").size(), "password = own-1");
  // A node of another name: the address through the tunnel follows it,
  // as the example pins none.
  text.replace(text.find("nodeHost = mynode"), std::string("nodeHost = mynode").size(), "nodeHost = renamed");
  qxtest::writePrivateFile(dir.file("tools/nodeserver/node.conf"), text);
  config = {};
  ASSERT_TRUE(nodeserver::LoadDriverConfig(dir.file("tools/nodeserver/node.conf"), config, error)) << error;
  EXPECT_TRUE(std::filesystem::equivalent(config.assetsFrom, std::string(QX_SOURCE_DIR) + "/app/res/auth"))
      << config.assetsFrom;
  EXPECT_EQ(config.account.globalUrl, "http://quexway.example.net:8081/renamed/");
  // An absolute one stays as it is.
  EXPECT_EQ(Load(dir, "assetsFrom = /srv/auth\n", config), "");
  EXPECT_EQ(config.assetsFrom, "/srv/auth");
}

// A configuration that holds a password, and the tunnel's password file,
// are their owner's alone (as an SSH client keeps a private key): under
// the usual umask (022 here) a new file is open to every user, and the
// driver refuses it, naming the file, its mode and the fix; it says why a
// password file cannot be used. The driver itself stops there.
TEST(DriverConfig, SecretsOtherUsersCouldReadAreRefused) {
  qxtest::TempDir dir("driversecrets");
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } wide;
  const std::string conf = dir.file("node.conf"), secret = dir.file("tunnel-password");
  const std::string tunnel = "tunnel = 1\ntunnelBroker = http://127.0.0.1:1/broker\ntunnelAccount = alice\n"
                             "tunnelPasswordFile = " + secret + "\n";
  constexpr mode_t kAsWritten = 0;  // as the umask leaves a new file: 0644
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* secretText;  // nullptr: no password file
    mode_t secretMode;
    std::string says;
  } cases[] = {
      {"a password, as a new file leaves it", "password = pw-1\n", kAsWritten, nullptr, 0,
       conf + " holds a password, and its mode 0644 lets its group and other users read it: make it its owner's "
       "alone with \"chmod 600 " + conf + "\""},
      {"a password its group may read", "password = pw-1\n", 0640, nullptr, 0, "its mode 0640 lets its group read it"},
      {"the example's placeholder", "bind = 127.0.0.1\npassword = change-me\n", 0600, nullptr, 0,
       conf + ":2: bad value for password: \"change-me\" (password is the settings example's placeholder"},
      {"a password file as a new file leaves it", tunnel, kAsWritten, "secret\n", kAsWritten,
       conf + ": tunnelPasswordFile " + secret + " holds the tunnel password, and its mode 0644 lets its group and "
       "other users read it"},
      // Root's own file, and root runs: its group is not root.
      {"a password file its group may read, for its owner", tunnel, 0600, "secret\n", 0640,
       "tunnelPasswordFile " + secret + " holds the tunnel password, and its mode 0640 lets its group read it"},
      {"the placeholder in capitals", "password = CHANGE-ME\n", 0600, nullptr, 0,
       conf + ":1: bad value for password: \"CHANGE-ME\" (password is the settings example's placeholder"},
      {"a password in quotes", "password = \"pw-1\"\n", 0600, nullptr, 0,
       "(password is in quotes: a value is taken as it stands, so the quotes would be part of the password; write "
       "it without them)"},
      {"no password file", tunnel, kAsWritten, nullptr, 0,
       conf + ": cannot read tunnelPasswordFile " + secret + ": no such file"},
      {"an empty password file", tunnel, kAsWritten, "", 0600,
       conf + ": cannot read tunnelPasswordFile " + secret + ": the file is empty (its first line is the tunnel "
       "password)"},
      {"a password file whose first line is empty", tunnel, kAsWritten, "\nsecret\n", 0600,
       conf + ": cannot read tunnelPasswordFile " + secret + ": its first line is empty (its first line is the "
       "tunnel password)"},
      {"a password file that is a folder", tunnel, kAsWritten, nullptr, 0755,
       conf + ": cannot read tunnelPasswordFile " + secret + ": it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(conf);
    std::filesystem::remove(secret);
    qxtest::writeFile(conf, c.text);
    if (c.mode != kAsWritten) {
      ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    }
    if (c.secretText) {
      qxtest::writeFile(secret, c.secretText);
    } else if (c.secretMode != 0) {
      std::filesystem::create_directory(secret);
    }
    if (c.secretMode != kAsWritten && std::filesystem::exists(secret)) {
      ASSERT_EQ(::chmod(secret.c_str(), c.secretMode), 0);
    }
    nodeserver::DriverConfig config;
    std::string error;
    EXPECT_FALSE(nodeserver::LoadDriverConfig(conf, config, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The driver: a configuration others may read stops it before it serves.
  qxtest::writeFile(conf, "deviceRoot = " + dir.file("device") + "\npassword = pw-1\nbind = 127.0.0.1\nport = 0\n");
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
  const auto run = qxtest::runCommand({NODESERVER_PATH, conf}, 30s);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("nodeserver: " + conf + " holds a password"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("device"))) << "made before the refusal";
}

// A command run as the user nobody, with nobody's group alone.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
constexpr uid_t kNobody = 65534;

// The usual service layout starts: a configuration and tunnel password
// that root owns and the service's group may read (root:nogroup 0640),
// for a driver that runs as the service user nobody.
TEST(DriverConfig, TheServiceLayoutStarts) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to run the driver as the service user nobody";
  qxtest::TempDir dir("driverservice");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string conf = dir.file("node.conf"), secret = dir.file("tunnel-password"), device = dir.file("device");
  std::filesystem::create_directory(device);
  ASSERT_EQ(::chown(device.c_str(), kNobody, kNobody), 0);
  qxtest::writeFile(conf, "deviceRoot = " + device + "\npassword = pw-1\n"
                          "folder.MyStorage = \\My Documents\\MyStorage\\\n"
                          "folder.public_html = \\My Documents\\public_html\\\n"
                          "bind = 127.0.0.1\nport = 0\nacceptWaitMs = 100\n"
                          "tunnel = 1\ntunnelBroker = http://127.0.0.1:1/broker\ntunnelAccount = alice\n"
                          "tunnelPasswordFile = " + secret + "\n");
  qxtest::writeFile(secret, "secret\n");
  const qxtest::ServiceStart run =
      qxtest::startAsServiceUser({NODESERVER_PATH, conf}, {conf, secret}, "listening 127.0.0.1:", dir.file("out.txt"));
  ASSERT_TRUE(run.ready) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
}

// What another user of the machine owns or may write is never taken by
// the driver either: a configuration of theirs, one others may write even
// without a password in it, one in a folder others may write, and a
// private folder on a way such a user controls (createFolders 1 and 0
// alike); each refused before anything is made, with the fix named.
TEST(DriverConfig, WhatAnotherUserOwnsOrMayWriteIsRefused) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give files and folders to another user";
  struct Case {
    const char* name;
    std::string in;  // the configuration's folder below the row's
    uid_t owner;
    mode_t mode;
    std::string folder;  // a folder below the row's given to nobody (0755), or made 0777 (by root)
    bool openFolder;
    std::string createFolders;
    std::vector<std::string> says;  // "DIR" stands for the row's folder
  };
  const Case cases[] = {
      {"another user's configuration, 0600", "", kNobody, 0600, "", false, "1",
       {"DIR/node.conf holds the driver's configuration and belongs to another user of this machine (owner nobody "
        "(uid 65534), mode 0600)", "\"chown root DIR/node.conf\""}},
      {"a configuration anyone may write", "", 0, 0666, "", false, "1",
       {"DIR/node.conf holds the driver's configuration, and its mode 0666 lets its group and other users write it",
        "\"chmod 600 DIR/node.conf\""}},
      {"a configuration others may write, 0602", "", 0, 0602, "", false, "1",
       {"its mode 0602 lets other users write it"}},
      {"a configuration its group and others may write, 0622", "", 0, 0622, "", false, "1",
       {"its mode 0622 lets its group and other users write it"}},
      {"a configuration in a folder anyone may write", "open", 0, 0600, "open", true, "1",
       {"DIR/open/node.conf lies in DIR/open, a folder that its group and other users may write", "chmod go-w"}},
      {"a private folder in another user's folder, folders made", "", 0, 0600, "device/My Documents", false, "1",
       {"the private folder DIR/device/My Documents/MyStorage/ (folder.MyStorage) lies in DIR/device/My Documents, "
        "a folder of another user of this machine (owner nobody (uid 65534), mode 0755)"}},
      {"a private folder in another user's folder, no folders made", "", 0, 0600, "device/My Documents", false, "0",
       {"the private folder DIR/device/My Documents/MyStorage/ (folder.MyStorage) lies in DIR/device/My Documents"}},
      {"another user's MyStorage", "", 0, 0600, "device/My Documents/MyStorage", false, "1",
       {"the private folder DIR/device/My Documents/MyStorage/ (folder.MyStorage) belongs to another user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir("drivertrust");
    if (!c.folder.empty()) {
      const std::string folder = dir.file(c.folder);
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), c.openFolder ? 0 : kNobody, c.openFolder ? 0 : kNobody), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.openFolder ? 0777 : 0755), 0);
    }
    const std::string conf = (c.in.empty() ? dir.path() : dir.file(c.in)) + "/node.conf";
    qxtest::writeFile(conf, "deviceRoot = " + dir.file("device") +
                                "\nfolder.MyStorage = \\My Documents\\MyStorage\\\n"
                                "folder.public_html = \\My Documents\\public_html\\\n"
                                "bind = 127.0.0.1\nport = 0\ncreateFolders = " + c.createFolders + "\n");
    ASSERT_EQ(::chown(conf.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    const auto run = qxtest::runCommand({NODESERVER_PATH, conf}, 30s);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    for (std::string text : c.says) {
      for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("device/Program Files"))) << "made before the refusal";
  }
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
  if (driver.pid() > 0) ::kill(driver.pid(), SIGTERM);  // never kill(-1): it may have ended
  const int status = driver.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
