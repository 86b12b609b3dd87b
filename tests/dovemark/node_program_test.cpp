// The dovemark program end to end: its settings file, and the node it
// runs reached by curl and wget from the far side of the tunnel (the
// kernel in a network namespace, as root; libslirp without root) and on
// the local listener, through a session the stand-in drops mid-download;
// the registry value its stop writes; the private folders and what it
// writes there kept from other users; and a stop by SIGTERM in the middle
// of an upload, and one with a download stuck past it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_netns.h"
#include "tests/support/test_support.h"
#include "tools/standin/slirp_far_end.h"
#include "tools/standin/standin.h"
#include "tools/standin/tun_far_end.h"

namespace {

using namespace std::chrono_literals;
using qxstandintest::sharedPki;

const std::string kUser = "owner@example.com";
const std::string kSourceExample = std::string(QX_SOURCE_DIR) + "/app/dovemark/dovemark.conf.example";
const std::string kPassword = "pa55:w&rd";
const char* kDevice = "qxsvctun0";

// Runs curl or wget: on this host, or inside the namespace.
using Runner = std::function<qxtest::CommandResult(std::vector<std::string>)>;

std::string Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// The uploads' temporary files in a folder: one a live upload.
int UploadPartFiles(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".upload-", 0) == 0) ++n;
  return n;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);  // test data only
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(engine());
  return s;
}

// dovemark as a child process over a fresh device folder.
class Dovemark {
 public:
  using Settings = std::map<std::string, std::string>;

  Dovemark() : dir_("dovemark") {}
  ~Dovemark() { Stop(); }

  // The settings every run has; extra ones replace or add.
  Settings Base(const std::string& broker) const {
    return {{"deviceRoot", Device()},
            {"assetsFrom", std::string(QX_SOURCE_DIR) + "/app/res/auth"},
            {"mailAddress", kUser},
            {"password", kPassword},
            {"qgid", "alice"},
            {"nodePasswordFile", dir_.file("tunnel-password")},
            {"brokerUrl", broker},
            {"nodeHost", "mynode"},
            {"caFile", sharedPki().ca.certPath},
            {"myStorageFolder", "\\My Documents\\MyStorage\\"},
            {"publicFolder", "\\My Documents\\public_html\\"},
            {"localUrl", "http://192.0.2.10:8080/mynode/"},
            {"globalUrl", "http://quexway.example.net:8081/mynode/"},
            {"alin", "Y"},
            {"adia", "N"},
            {"acceptLoopback", "1"},
            {"bind", "127.0.0.1"},
            {"port", "0"},
            {"readTimeoutMs", "5000"},
            {"acceptWaitMs", "200"},
            {"drainLimitMs", "2000"}};
  }

  // env: added to the program's environment.
  void Start(const Settings& settings, const std::map<std::string, std::string>& env = {}) {
    qxtest::writePrivateFile(dir_.file("tunnel-password"), "secret\n");
    std::string text = "# written by the test\n";
    for (const auto& [key, value] : settings) text += key + " = " + value + "\n";
    qxtest::writePrivateFile(dir_.file("dovemark.conf"), text);
    qxtest::Child::Options options;
    options.stdoutFile = dir_.file("out.txt");
    options.stderrFile = "=";
    options.env = env;
    child_ = std::make_unique<qxtest::Child>(std::vector<std::string>{DOVEMARK_PATH, dir_.file("dovemark.conf")},
                                             options);
  }

  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Stop(std::chrono::milliseconds limit = 60s) {
    if (!child_) return -1;
    ::kill(child_->pid(), SIGTERM);
    const int status = child_->wait(limit);
    if (status != -1) child_.reset();
    return status;
  }

  bool Signal(int number) const { return child_ && ::kill(child_->pid(), number) == 0; }
  int Count(const std::string& text) const { return qxtest::countOccurrences(Output(), text); }
  bool WaitFor(const std::string& text, int occurrence = 1, std::chrono::milliseconds limit = 60s) const {
    return qxtest::waitForFileText(dir_.file("out.txt"), text, occurrence, limit);
  }
  std::string Output() const { return qxtest::readFile(dir_.file("out.txt")); }
  // The local listener's port, from "local web server listening on 127.0.0.1:PORT."
  int LocalPort() const {
    const std::string out = Output();
    const std::string mark = "local web server listening on 127.0.0.1:";
    const size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + mark.size());
  }
  std::string Device() const { return dir_.path() + "/device"; }
  std::string Storage(const std::string& name = "") const { return Device() + "/My Documents/MyStorage/" + name; }
  std::string Public(const std::string& name = "") const { return Device() + "/My Documents/public_html/" + name; }
  std::string File(const std::string& name) const { return dir_.file(name); }
  pid_t Pid() const { return child_ ? child_->pid() : -1; }

 private:
  qxtest::TempDir dir_;
  std::unique_ptr<qxtest::Child> child_;
};

std::string OrderedListing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    // The access log grows while the mirror reads it; a mirror saves the
    // listings as index.html.
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("accesslog", 0) != 0 && name != "index.html")
      names.push_back(std::filesystem::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// Folders the mirrors fetch.
void MakeSite(const Dovemark& node) {
  std::filesystem::create_directories(node.Public("photos"));
  // The public website lists no folders: its start page links the files.
  qxtest::writeFile(node.Public("index.html"),
                    "<html><body><a href=\"photos/a.jpg\">a</a> <a href=\"photos/b%20c.txt\">b</a> public</body></html>");
  qxtest::writeFile(node.Public("photos/a.jpg"), RandomBytes(70000, 1));
  qxtest::writeFile(node.Public("photos/b c.txt"), "with a blank");
  std::filesystem::create_directories(node.Storage("docs"));
  qxtest::writeFile(node.Storage("docs/report.txt"), "private report");
  qxtest::writeFile(node.Storage("notes.txt"), RandomBytes(20000, 2));
}

// wget -r of a folder through base; the mirror must hold the same files.
void ExpectMirror(const Runner& run, const std::string& base, const std::string& path, const std::string& folder,
                  const std::string& into, bool auth) {
  const std::string cut = "--cut-dirs=" + std::to_string(path == "/" ? 0 : 1);
  std::vector<std::string> argv = {"wget", "-q", "-r", "-np", "-nH", cut, "-e", "robots=off", "-P", into,
                                   "-T",   "30", base + path};
  if (auth) argv.insert(argv.begin() + 1, {"--user", kUser, "--password", kPassword});
  auto r = run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string files = OrderedListing(folder);
  EXPECT_EQ(OrderedListing(into), files) << base + path;
  std::istringstream names(files);
  for (std::string rel; std::getline(names, rel);)
    EXPECT_EQ(qxtest::readFile(into + "/" + rel), qxtest::readFile(folder + "/" + rel)) << rel;
}

// The checks made through the tunnel (base: "http://HOST:PORT" of the
// node's 8080; public: its port 80, or "" when not reachable that way),
// and the same on the local listener.
void ServeBothWays(Dovemark& node, const Runner& run, const std::string& base, const std::string& publicBase,
                   const Runner& local) {
  MakeSite(node);
  const std::string localBase = "http://127.0.0.1:" + std::to_string(node.LocalPort());
  struct Way {
    const Runner* runner;
    std::string base8080, base80, tag;
  };
  for (const Way& way : {Way{&run, base, publicBase, "tunnel"}, Way{&local, localBase, "", "local"}}) {
    SCOPED_TRACE(way.tag);
    // 8080 with the log-in: the private folder, and the public one.
    ExpectMirror(*way.runner, way.base8080, "/MyStorage/", node.Storage(), node.File(way.tag + "-private"), true);
    ExpectMirror(*way.runner, way.base8080, "/public_html/", node.Public(), node.File(way.tag + "-public"), true);
    auto refused = (*way.runner)({"curl", "-sS", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                  way.base8080 + "/MyStorage/notes.txt"});
    EXPECT_EQ(refused.output, "401");
    if (!way.base80.empty()) {
      // The public website, without a log-in.
      auto page = (*way.runner)({"curl", "-sS", "-m", "30", way.base80 + "/"});
      EXPECT_NE(page.output.find("public</body>"), std::string::npos) << page.output;
      ExpectMirror(*way.runner, way.base80, "/", node.Public(), node.File(way.tag + "-80"), false);
    }
  }
}

// A download the stand-in cuts by dropping the session; once the service
// has a new session, curl -C - fetches the rest. The file is far larger
// than what the socket buffers on the way can hold (Linux lets a receive
// buffer grow to tens of MB): with a smaller one, all of it could be past
// the tunnel before the drop on a loaded machine, and nothing was cut.
void ResumeAcrossADroppedSession(Dovemark& node, qxstandin::StandIn& standIn, const Runner& run,
                                 const std::string& base) {
  const std::string data = RandomBytes(64 * 1024 * 1024 + 5, 3);
  qxtest::writeFile(node.Storage("big.bin"), data);
  const std::string got = node.File("big.part");
  const std::string auth = kUser + ":" + kPassword;
  std::atomic<int> firstExit{-2};
  std::thread first([&] {
    firstExit.store(run({"curl", "-sS", "-m", "120", "--limit-rate", "1M", "-u", auth, "-o", got,
                         base + "/MyStorage/big.bin"})
                        .exitCode);
  });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(got) ? std::filesystem::file_size(got) < 512 * 1024 : true) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the download did not start";
    std::this_thread::sleep_for(20ms);
  }
  const int ups = node.Count("tunnel up:");
  ASSERT_EQ(standIn.dropSessions(), 1);
  first.join();
  EXPECT_NE(firstExit.load(), 0) << "the download was cut";
  const auto partial = std::filesystem::file_size(got);
  EXPECT_LT(partial, data.size());
  ASSERT_TRUE(node.WaitFor("tunnel up:", ups + 1)) << node.Output();
  EXPECT_EQ(node.Count("] tunnel lost: the session with the node service ended\n"), 1) << node.Output();
  // The local listener went on: the console says it was the tunnel's
  // server that stopped; the system log keeps its own lines.
  EXPECT_EQ(node.Count("] the tunnel's server stopped; the local one goes on serving\n"), 1) << node.Output();
  EXPECT_EQ(node.Count("] stopping server..."), 0) << node.Output();
  EXPECT_EQ(node.Count("] server stopped"), 0) << node.Output();
  const std::string systemLog = qxtest::readFile(node.Device() + "/Program Files/Dovemark/systemlog.txt");
  EXPECT_EQ(qxtest::countOccurrences(systemLog, "] stopping server...\n"), 1) << systemLog;
  EXPECT_EQ(qxtest::countOccurrences(systemLog, "] server stopped\n"), 1) << systemLog;
  auto rest = run({"curl", "-sS", "-m", "120", "-u", auth, "-C", "-", "-o", got, base + "/MyStorage/big.bin"});
  ASSERT_EQ(rest.exitCode, 0) << rest.output;
  EXPECT_EQ(Digest(qxtest::readFile(got)), Digest(data));
}

Runner OnHost() {
  return [](std::vector<std::string> argv) { return qxtest::runCommand(argv, 120s); };
}

// A command run as the user nobody, with nobody's group alone.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
constexpr uid_t kNobody = 65534;

qxstandin::Config StandInConfig(const std::string& nodeAddress) {
  qxstandin::Config config = qxstandintest::baseConfig();
  config.account("alice").ipAddr = nodeAddress;
  return config;
}

TEST(DovemarkProgram, SettingsAndArguments) {
  qxtest::TempDir dir("dovemark-settings");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;  // written to the file given as the argument when not empty
    int status;
    std::string says;
  };
  const std::string good = "qgid = node\nbrokerUrl = http://127.0.0.1:1/broker\nmyStorageFolder = \\M\\\n";
  const Case cases[] = {
      {"help", {"--help"}, "", 0, "usage: dovemark [--headless] [--script FILE] SETTINGS"},
      {"no settings", {}, "", 2, "usage: dovemark [--headless] [--script FILE] SETTINGS"},
      {"an unknown option", {"--verbose"}, "", 2, "usage: dovemark [--headless] [--script FILE] SETTINGS"},
      {"a missing file", {dir.file("missing.conf")}, "", 2, "cannot read " + dir.file("missing.conf")},
      {"an unknown key", {}, good + "# fine\n\ncolour = blue\n", 2, "bad.conf:6: unknown setting \"colour\""},
      {"no equals sign", {}, "qgid node\n", 2, "bad.conf:1: expected key = value, got \"qgid node\""},
      {"a bad number", {}, good + "port = 80x\n", 2, "bad.conf:4: port needs a whole number from 0 to 65535, not \"80x\""},
      {"a key set twice", {}, good + "qgid = other\n", 2, "bad.conf:4: qgid is set twice, on lines 1 and 4: keep one"},
      {"a bad flag", {}, good + "adia = yes\n", 2, "bad.conf:4: bad value for adia: \"yes\""},
      {"an open quote", {}, good + "connectCommand = \"pon\n", 2, "bad value for connectCommand"},
      {"no tunnel account", {}, "brokerUrl = http://x/\nmyStorageFolder = \\M\\\n", 2, "qgid is not set"},
      // Run from the build tree, the program names the sources' example.
      {"the example, in the usage", {"--help"}, "", 0, "\n  " + kSourceExample + "\n"},
      {"the example, for what is missing", {}, "brokerUrl = http://x/\nmyStorageFolder = \\M\\\n", 2,
       "(" + kSourceExample + " lists every setting)"},
      {"an unreadable CA file", {}, good + "caFile = /nonexistent.pem\n", 2, "cannot read caFile /nonexistent.pem"},
      {"a script option without its file", {"--script"}, good, 2, "usage: dovemark"},
      {"screens without an account web API", {"--headless"}, good, 2, "need the screens"},
      {"a bad screen size", {}, good + "screen = 240\n", 2, "bad.conf:4: screen needs WIDTHxHEIGHT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DOVEMARK_PATH};
    if (!c.settings.empty()) {
      qxtest::writeFile(dir.file("bad.conf"), c.settings);
      argv.push_back(dir.file("bad.conf"));
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qxtest::runCommand(argv, 30s);
    EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
  }
}

// Settings a person gets wrong: each refused before anything starts,
// naming the setting and what it needs; no folder made outside the device
// (nor through a link on the way to one).
TEST(DovemarkProgram, SettingsThatSayWhatIsWrong) {
  qxtest::TempDir dir("dovemark-checks");
  const std::string account = "qgid = node\nbrokerUrl = http://127.0.0.1:1/broker\n";
  const std::string good = account + "myStorageFolder = \\M\\\n";
  const std::string missing = dir.file("missing");
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> says;
    // Run as the unprivileged user nobody (when the test runs as root): a
    // row that names the machine's own folders, so that a refusal that
    // regressed fails before anything is made there.
    bool unprivileged = false;
  };
  const Case cases[] = {
      {"an address out of range", good + "bind = 999.1.1.1\n", {"bad.conf:4: bind needs an IPv4 address", "\"999.1.1.1\""}},
      {"a host name", good + "bind = localhost\n", {"bad.conf:4: bind needs an IPv4 address"}},
      {"three numbers", good + "bind = 10.0.1\n", {"bind needs an IPv4 address"}},
      {"an empty file", "\n", {"qgid is not set, so there is no account", "accountApiBase", "myStorageFolder is not set"}},
      {"no broker", "qgid = node\nmyStorageFolder = \\M\\\n", {"brokerUrl is not set, so there is no account"}},
      {"a device root whose folder above is missing",
       good + "deviceRoot = " + missing + "/deeper/device\ncreateFolders = 1\n",
       {"the device root " + missing + "/deeper/device cannot be used", "the folder " + missing + "/deeper above it"}},
      {"a folder that leads out of the device", good + "deviceRoot = " + dir.file("device") + "\npublicFolder = \\..\\..\\out\n",
       {"the folder \\..\\..\\out leads out of the device root"}},
      {"a program folder behind a link out of the device",
       good + "deviceRoot = " + dir.file("linked") + "\ncreateFolders = 1\n",
       {"goes through the link " + dir.file("linked/Program Files") + ": the device's folders are made"}},
      // A private folder is shut to the machine's other users: never the
      // device root, the public website, or the machine's root folder.
      {"MyStorage as the device root", account + "deviceRoot = " + dir.file("device") + "\nmyStorageFolder = \\\n",
       {"the private folder \\ (myStorageFolder) is the device root " + dir.file("device") + " itself"}},
      // Told to choose a folder like its own default, never MyStorage (a
      // private folder of another kind, whose files the browser reaches).
      {"the program folder as the device root", good + "deviceRoot = " + dir.file("device") + "\nprogramFolder = \\\n",
       {"the private folder \\ (programFolder) is the device root " + dir.file("device") + " itself",
        "set programFolder to a folder inside the device root, such as \\Program Files\\Dovemark\\"}},
      {"MyStorage holding the public folder",
       account + "deviceRoot = " + dir.file("device") +
           "\nmyStorageFolder = \\My Documents\\\npublicFolder = \\My Documents\\public_html\\\n",
       {"the private folder \\My Documents\\ (myStorageFolder) holds the public folder"}},
      // Never as root: a start that took / would make its program folder
      // there (createFolders = 0 makes it too).
      {"the machine's root as the device root", good + "deviceRoot = /\ncreateFolders = 0\n",
       {"the device root / is the machine's root folder", "set deviceRoot"}, true},
      // One rule for a link on a folder's way, whether the start makes
      // folders or not, with the way out.
      {"a MyStorage linked to another disk, no folders made",
       account + "deviceRoot = " + dir.file("linked") + "\nmyStorageFolder = \\Stored\\\ncreateFolders = 0\n",
       {"the folder \\Stored\\ goes through the link " + dir.file("linked/Stored"),
        "it leads to " + dir.file("outside") + ", outside the device root", "set myStorageFolder to it"}},
      {"a global address whose port is no port", good + "globalUrl = http://127.0.0.1:1\"onclick=\"x/\n",
       {"bad.conf:4: globalUrl needs an address whose port is a number from 1 to 65535",
        "not \"http://127.0.0.1:1\"onclick=\"x/\""}},
  };
  std::filesystem::create_directories(dir.file("linked"));
  std::filesystem::create_directories(dir.file("outside"));
  std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("linked/Program Files"));
  std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("linked/Stored"));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // nobody reads its settings there
  for (const Case& c : cases) {
    qxtest::writeFile(dir.file("bad.conf"), c.settings);
    std::vector<std::string> argv = {DOVEMARK_PATH, dir.file("bad.conf")};
    if (c.unprivileged && qxtest::isRoot()) argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
    auto r = qxtest::runCommand(argv, 30s);
    EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << r.output;
    for (const std::string& text : c.says) EXPECT_NE(r.output.find(text), std::string::npos) << c.name << "\n" << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir.file("../out")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("device")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("outside"))) << "made through the link";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("linked")), {}), 2) << "made beside the links";
}

// A start that makes no folders (createFolders = 0) makes no program
// folder either: one that is missing is refused with the fix, never made
// with what the umask leaves (000: "Program Files" open to every user for
// renaming what it holds).
TEST(DovemarkProgram, AStartThatMakesNoFoldersMakesNoProgramFolder) {
  qxtest::TempDir dir("dovemark-nofolders");
  const std::string device = dir.file("device"), program = device + "/Program Files/Dovemark";
  std::filesystem::create_directories(device + "/M");
  std::filesystem::permissions(device + "/M", std::filesystem::perms::owner_all);
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } open;
  qxtest::writePrivateFile(dir.file("dovemark.conf"), "deviceRoot = " + device +
                                                          "\nqgid = node\nbrokerUrl = http://127.0.0.1:1/broker\n"
                                                          "myStorageFolder = \\M\\\ncreateFolders = 0\n"
                                                          "bind = 127.0.0.1\nport = 0\n");
  const auto r = qxtest::runCommand({DOVEMARK_PATH, dir.file("dovemark.conf")}, 30s);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("dovemark: cannot start: the program folder " + program +
                          " is missing (a start with createFolders = 0 makes no folders): set createFolders = 1 to "
                          "have it made, or make it its owner's alone (\"mkdir -m 700 '" + program + "'\")"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(device + "/Program Files")) << "made under umask 000";
}

// A settings file that holds a password, and the tunnel's password file,
// are their owner's alone, as an SSH client keeps a private key: under the
// usual umask (022 here) a copy is open to every user of the machine, and
// the program refuses it, naming the file, its mode and the fix, before it
// makes or serves anything. The settings example's placeholder password
// is refused by its line, in any letter case, and a password in quotes
// with the reason; a password file it cannot use says why. Each row has
// a folder of its own, so that one that lost its refusal is the one that
// fails.
TEST(DovemarkProgram, SecretsOtherUsersCouldReadAreRefused) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } wide;
  constexpr mode_t kAsWritten = 0;  // as the umask leaves a new file: 0644
  struct Case {
    const char* name;
    std::string settings;  // "DEVICE", "SECRET" stand for the row's paths
    mode_t settingsMode;
    const char* secretText;  // the password file's; nullptr: there is none
    mode_t secretMode;
    std::vector<std::string> says;  // "CONF", "SECRET" stand for the row's paths
  };
  const std::string base = "deviceRoot = DEVICE\nqgid = node\nbrokerUrl = http://127.0.0.1:1/broker\n"
                           "myStorageFolder = \\M\\\n";
  const std::string withFile = base + "nodePasswordFile = SECRET\n";
  const Case cases[] = {
      {"settings with a password, as a copy leaves them", withFile + "password = pw-1\n", kAsWritten, "tunnel\n", 0600,
       {"CONF holds a password, and its mode 0644 lets its group and other users read it",
        "make it its owner's alone with \"chmod 600 CONF\""}},
      {"settings the group may read", withFile + "password = pw-1\n", 0640, "tunnel\n", 0600,
       {"its mode 0640 lets its group read it", "chmod 600 CONF"}},
      {"settings others may write", withFile + "password = pw-1\n", 0602, "tunnel\n", 0600,
       {"its mode 0602 lets other users write it"}},
      {"the tunnel password itself in the settings", base + "nodePassword = tunnel\n", kAsWritten, nullptr, 0,
       {"CONF holds a password", "mode 0644"}},
      {"a password file as a redirection leaves it", withFile + "password = pw-1\n", 0600, "tunnel\n", kAsWritten,
       {"nodePasswordFile SECRET holds the tunnel password, and its mode 0644 lets its group and other users read "
        "it", "chmod 600 SECRET"}},
      // Root's own file, and root runs: its group is not root.
      {"a password file its group may read, for its owner", withFile, 0600, "tunnel\n", 0640,
       {"nodePasswordFile SECRET holds the tunnel password, and its mode 0640 lets its group read it"}},
      {"the example's placeholder", withFile + "password = change-me\n", 0600, "tunnel\n", 0600,
       {"CONF:6: password is the settings example's placeholder", "set a password of your own, not \"change-me\""}},
      {"the placeholder in capitals", withFile + "password = Change-ME\n", 0600, "tunnel\n", 0600,
       {"CONF:6: password is the settings example's placeholder"}},
      {"a password in quotes", withFile + "password = \"pw-1\"\n", 0600, "tunnel\n", 0600,
       {"CONF:6: password is in quotes: a value is taken as it stands, so the quotes would be part of the password"}},
      {"the placeholder as the tunnel password", base + "nodePassword = change-me\n", 0600, nullptr, 0,
       {"CONF:5: nodePassword is the settings example's placeholder"}},
      {"no password file", withFile, 0600, nullptr, 0, {"cannot read nodePasswordFile SECRET: no such file"}},
      {"an empty password file", withFile, 0600, "", 0600,
       {"cannot read nodePasswordFile SECRET: the file is empty (its first line is the tunnel password)"}},
      {"a password file whose first line is empty", withFile, 0600, "\ntunnel\n", 0600,
       {"cannot read nodePasswordFile SECRET: its first line is empty (its first line is the tunnel password)"}},
      // Whatever the folder's mode: it is no file.
      {"a password file that is a folder", withFile, 0600, nullptr, 0755,
       {"cannot read nodePasswordFile SECRET: it is a folder"}},
  };
  const auto put = [](std::string text, const std::string& conf, const std::string& secret,
                      const std::string& device) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"CONF", conf}, {"SECRET", secret},
                                     {"DEVICE", device}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir("dovemark-secrets");
    const std::string conf = dir.file("dovemark.conf"), secret = dir.file("tunnel-password"),
                      device = dir.file("device");
    qxtest::writeFile(conf, put(c.settings, conf, secret, device));
    if (c.settingsMode != kAsWritten) {
      ASSERT_EQ(::chmod(conf.c_str(), c.settingsMode), 0);
    }
    if (c.secretText) {
      qxtest::writeFile(secret, c.secretText);
    } else if (c.secretMode != 0) {
      std::filesystem::create_directory(secret);
    }
    if (c.secretMode != kAsWritten && std::filesystem::exists(secret)) {
      ASSERT_EQ(::chmod(secret.c_str(), c.secretMode), 0);
    }
    const auto r = qxtest::runCommand({DOVEMARK_PATH, conf}, 30s);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    for (const std::string& text : c.says) {
      const std::string expected = put(text, conf, secret, device);
      EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(device)) << "made before the refusal";
  }
}

// The usual service layout starts: settings and tunnel password that
// root owns and the service's group may read (root:nogroup 0640), for a
// program that runs as the service user nobody, in a device of its own.
TEST(DovemarkProgram, TheServiceLayoutStarts) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to run the program as the service user nobody";
  qxtest::TempDir dir("dovemark-service");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string conf = dir.file("dovemark.conf"), secret = dir.file("tunnel-password"),
                    device = dir.file("device");
  std::filesystem::create_directory(device);
  ASSERT_EQ(::chown(device.c_str(), kNobody, kNobody), 0);
  qxtest::writeFile(conf, "deviceRoot = " + device + "\nassetsFrom = " + QX_SOURCE_DIR + "/app/res/auth\n" +
                              "mailAddress = " + kUser + "\npassword = " + kPassword +
                              "\nqgid = alice\nnodePasswordFile = " + secret +
                              "\nbrokerUrl = http://127.0.0.1:1/broker\nnodeHost = mynode\n"
                              "myStorageFolder = \\My Documents\\MyStorage\\\n"
                              "publicFolder = \\My Documents\\public_html\\\n"
                              "acceptLoopback = 1\nbind = 127.0.0.1\nport = 0\nacceptWaitMs = 200\n");
  qxtest::writeFile(secret, "tunnel\n");
  const qxtest::ServiceStart run =
      qxtest::startAsServiceUser({DOVEMARK_PATH, conf}, {conf, secret}, "local web server listening on", dir.file("out.txt"));
  ASSERT_TRUE(run.ready) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
  struct stat st {};
  ASSERT_EQ(::stat((device + "/My Documents/MyStorage").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// What another user of the machine owns or may write is never taken: a
// settings file of theirs (they would choose the commands root runs and
// the files it writes), one that others may write even without a password
// in it, one in a folder others may write, and a private or public folder
// on a way that such a user controls (they would see and swap what the
// owner keeps and uploads there), with createFolders 1 and 0 alike. Each
// is refused before anything is made, naming what and the fix.
TEST(DovemarkProgram, WhatAnotherUserOwnsOrMayWriteIsRefused) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give files and folders to another user";
  struct Case {
    const char* name;
    // Sets the row's folder up; returns the settings file's path.
    std::function<std::string(const std::string& dir, const std::string& settings)> make;
    std::string createFolders;
    std::vector<std::string> says;  // "DIR" stands for the row's folder
  };
  const auto conf = [](uid_t owner, mode_t mode, const std::string& folder = "") {
    return [=](const std::string& dir, const std::string& settings) {
      const std::string in = folder.empty() ? dir : dir + "/" + folder;
      std::filesystem::create_directories(in);
      const std::string path = in + "/dovemark.conf";
      qxtest::writeFile(path, settings);
      EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
      EXPECT_EQ(::chmod(path.c_str(), mode), 0);
      return path;
    };
  };
  const auto folder = [&conf](const std::string& name, uid_t owner, mode_t mode) {
    return [=](const std::string& dir, const std::string& settings) {
      std::filesystem::create_directories(dir + "/" + name);
      EXPECT_EQ(::chown((dir + "/" + name).c_str(), owner, owner), 0);
      EXPECT_EQ(::chmod((dir + "/" + name).c_str(), mode), 0);
      return conf(0, 0600)(dir, settings);
    };
  };
  const Case cases[] = {
      {"another user's settings, 0600", conf(kNobody, 0600), "1",
       {"DIR/dovemark.conf holds the program's settings and belongs to another user of this machine (owner nobody "
        "(uid 65534), mode 0600)", "\"chown root DIR/dovemark.conf\""}},
      {"settings anyone may write, no password in them", conf(0, 0666), "1",
       {"DIR/dovemark.conf holds the program's settings, and its mode 0666 lets its group and other users write it",
        "\"chmod 600 DIR/dovemark.conf\""}},
      {"settings others may write, 0602", conf(0, 0602), "1", {"its mode 0602 lets other users write it"}},
      {"settings its group and others may write, 0622", conf(0, 0622), "1",
       {"its mode 0622 lets its group and other users write it"}},
      {"settings in a folder anyone may write (no sticky bit)",
       [&](const std::string& dir, const std::string& settings) {
         const std::string path = conf(0, 0600, "open")(dir, settings);
         EXPECT_EQ(::chmod((dir + "/open").c_str(), 0777), 0);
         return path;
       },
       "1",
       {"DIR/open/dovemark.conf lies in DIR/open, a folder that its group and other users may write (owner root, "
        "mode 0777)", "\"chmod go-w DIR/open\""}},
      {"a private folder in another user's folder, folders made", folder("device/My Documents", kNobody, 0755), "1",
       {"the private folder DIR/device/My Documents/MyStorage/ (myStorageFolder) lies in DIR/device/My Documents, a "
        "folder of another user of this machine (owner nobody (uid 65534), mode 0755)",
        "\"chown root 'DIR/device/My Documents'\""}},
      {"a private folder in another user's folder, no folders made", folder("device/My Documents", kNobody, 0755),
       "0", {"the private folder DIR/device/My Documents/MyStorage/ (myStorageFolder) lies in DIR/device/My Documents"}},
      {"another user's MyStorage", folder("device/My Documents/MyStorage", kNobody, 0700), "0",
       {"the private folder DIR/device/My Documents/MyStorage/ (myStorageFolder) belongs to another user of this "
        "machine (owner nobody (uid 65534), mode 0700)", "or set myStorageFolder to a folder of root's own"}},
      {"a device root in a folder anyone may write", folder("device", 0, 0777), "1",
       {"lies in DIR/device, a folder that its group and other users may write (owner root, mode 0777)"}},
      {"another user's public folder", folder("device/My Documents/public_html", kNobody, 0755), "1",
       {"the public folder DIR/device/My Documents/public_html/ (publicFolder) belongs to another user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir("dovemark-trust");
    // No password in the settings: the tunnel's is in a file of root's.
    qxtest::writePrivateFile(dir.file("tunnel-password"), "tunnel\n");
    const std::string settings = "deviceRoot = " + dir.file("device") + "\nqgid = node\nnodePasswordFile = " +
                                 dir.file("tunnel-password") + "\nbrokerUrl = http://127.0.0.1:1/broker\n"
                                 "myStorageFolder = \\My Documents\\MyStorage\\\n"
                                 "publicFolder = \\My Documents\\public_html\\\n"
                                 "bind = 127.0.0.1\nport = 0\ncreateFolders = " + c.createFolders + "\n";
    const std::string path = c.make(dir.path(), settings);
    const auto r = qxtest::runCommand({DOVEMARK_PATH, path}, 30s);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    for (std::string text : c.says) {
      for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
      EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("device/Program Files"))) << "made before the refusal";
  }
}

// One program runs on a program folder, in every mode: a second start on
// the same settings, or the node server's driver on the same folder,
// touches nothing of the first's (its system log stays where it is, its
// tunnel stays its own) and says which process holds the folder.
TEST(DovemarkProgram, ASecondStartOnItsProgramFolderLeavesTheFirstAlone) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  node.Start(node.Base(standIn->brokerUri(false)));
  ASSERT_TRUE(node.WaitFor("tunnel up: ")) << node.Output();
  const std::string program = node.Device() + "/Program Files/Dovemark/";
  const std::string logged = qxtest::readFile(program + "systemlog.txt");
  ASSERT_NE(logged.find("service started."), std::string::npos) << logged;
  const std::string holder = "process " + std::to_string(node.Pid()) + " (dovemark) runs on the program folder " +
                             program + " already";

  const auto second = qxtest::runCommand({DOVEMARK_PATH, node.File("dovemark.conf")}, 30s);
  EXPECT_EQ(second.exitCode, 1) << second.output;
  EXPECT_NE(second.output.find("dovemark: cannot start: " + holder), std::string::npos) << second.output;

  const std::string driverConf = node.File("node.conf");
  qxtest::writePrivateFile(driverConf, "deviceRoot = " + node.Device() + "\nuser = " + kUser + "\npassword = " +
                                           kPassword + "\nfolder.MyStorage = \\My Documents\\MyStorage\\\n"
                                           "folder.public_html = \\My Documents\\public_html\\\n"
                                           "bind = 127.0.0.1\nport = 0\ntunnel = 1\ntunnelBroker = " +
                                           standIn->brokerUri(false) + "\ntunnelCaFile = " + sharedPki().ca.certPath +
                                           "\ntunnelAccount = alice\ntunnelPasswordFile = " +
                                           node.File("tunnel-password") + "\n");
  const auto driver = qxtest::runCommand({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", driverConf}, 30s);
  EXPECT_EQ(driver.exitCode, 1) << driver.output;
  EXPECT_NE(driver.output.find("nodeserver: cannot start: " + holder), std::string::npos) << driver.output;

  // The first's log is where it was (only added to), its session the only one.
  EXPECT_EQ(qxtest::readFile(program + "systemlog.txt").rfind(logged, 0), 0u) << "the first's log was moved";
  EXPECT_EQ(standIn->sessions().size(), 1u);
  EXPECT_EQ(node.Count("tunnel lost"), 0) << node.Output();
  EXPECT_EQ(node.Count("tunnel up: "), 1) << node.Output();
  const int status = node.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
}

// A connect that fails tells the console what went wrong, where and why,
// in the program's words beside the fixed text the system log keeps as it
// is: a tunnel password the node service refuses (with the settings to
// mend; the refusal's fixed text is Japanese), and a broker nothing
// listens at.
TEST(DovemarkProgram, AFailedTunnelSaysWhatWhereAndWhy) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  const std::string broker = standIn->brokerUri(false);
  const std::string dead = "http://127.0.0.1:" + std::to_string(standIn->ports().dead) + "/broker";
  const struct {
    const char* name;
    std::string broker;
    bool wrongPassword;
    std::string logged;              // the system log's line, whole
    std::vector<std::string> says;   // on the console
  } cases[] = {
      {"a wrong tunnel password", broker, true, "ERROR: アカウント、またはパスワードが違います(14)",
       {"(14): wrong tunnel account or password: the node service (the broker " + broker +
            ") refused the tunnel account \"alice\" with its password",
        "(set qgid, and the tunnel password in nodePasswordFile or nodePassword, in "}},
      {"a broker nothing listens at", dead, false, "ERROR: QX_ERROR_SESSION_ERROR(6)",
       {"ERROR: QX_ERROR_SESSION_ERROR(6): the broker " + dead + " cannot be reached: connection refused (nothing "
        "listens on 127.0.0.1 port " + std::to_string(standIn->ports().dead) + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dovemark node;
    Dovemark::Settings settings = node.Base(c.broker);
    settings["language"] = "1033";
    if (c.wrongPassword) {
      qxtest::writePrivateFile(node.File("wrong-password"), "not-the-password\n");
      settings["nodePasswordFile"] = node.File("wrong-password");
    }
    node.Start(settings);
    ASSERT_TRUE(node.WaitFor(c.logged)) << node.Output();
    const std::string shown = node.Output();
    for (const std::string& text : c.says) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    const int status = node.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
    const std::string systemLog = qxtest::readFile(node.Device() + "/Program Files/Dovemark/systemlog.txt");
    EXPECT_NE(systemLog.find("] " + c.logged + "\n"), std::string::npos) << systemLog;
  }
}

// A broker that cannot be reached fails every connect the same way (a
// node started before its network is up): the console says so once, while
// the system log keeps each try; the stop ends the retries without a
// "retry..." after it, and the system log ends with the service's end
// though no tunnel ever came up.
TEST(DovemarkProgram, AConnectThatKeepsFailingIsSaidOnce) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  const std::string dead = "http://127.0.0.1:" + std::to_string(standIn->ports().dead) + "/broker";
  Dovemark node;
  node.Start(node.Base(dead));
  const std::string systemLog = node.Device() + "/Program Files/Dovemark/systemlog.txt";
  ASSERT_TRUE(qxtest::waitForFileText(systemLog, "] ERROR: QX_ERROR_SESSION_ERROR(6)\n", 3, 120s)) << node.Output();
  EXPECT_EQ(node.Count("cannot be reached: connection refused (nothing listens on 127.0.0.1 port "), 1)
      << node.Output();
  const int status = node.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  const std::string out = node.Output();
  const size_t stopping = out.find("stopping (terminated)");
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_EQ(out.find("retry...", stopping), std::string::npos) << out;
  const std::string logged = qxtest::readFile(systemLog);
  EXPECT_NE(logged.find("] service stopped.\n"), std::string::npos) << logged;
}

// Without an account web API the program is the node server alone: its
// start says what that leaves out (no log-in to the account service, so
// no start or login page, and a public website of what the public folder
// holds) and which key turns the phone application on.
TEST(DovemarkProgram, TheNodeServerAloneSaysWhatItLeavesOut) {
  Dovemark d;
  d.Start(d.Base("https://127.0.0.1:1/broker"));
  ASSERT_TRUE(d.WaitFor("node server alone: ")) << d.Output();
  const std::string out = d.Output();
  const std::string line = out.substr(out.find("node server alone: "));
  const std::string said = line.substr(0, line.find('\n'));
  for (const std::string& text : std::vector<std::string>{"sets no accountApiBase", "no start page (index.html)", "login page (login.html)",
                                 "public website is what publicFolder (" + d.Device() +
                                     "/My Documents/public_html/) holds",
                                 "set accountApiBase"})
    EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  EXPECT_EQ(d.Stop(), 0) << d.Output();
}

// With ICU broken (its data library holds no data) the folder listings
// still come, by code points in lower case, and the program says so once:
// on the console and in the system log.
TEST(DovemarkProgram, ListsWithoutICUsCollationSaySoOnce) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  Dovemark d;
  std::filesystem::create_directories(d.Storage());
  for (const char* name : {"b.txt", "A.txt", "file10.txt", "file2.txt"}) qxtest::writeFile(d.Storage(name), name);
  d.Start(d.Base("https://127.0.0.1:1/broker"), {{"LD_LIBRARY_PATH", DOVEMARK_BROKEN_ICU_DIR}});
  ASSERT_TRUE(d.WaitFor("local web server listening on")) << d.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(d.LocalPort()) + "/MyStorage/";
  std::string page;
  for (int i = 0; i < 2; ++i) {
    const auto r = qxtest::runCommand({"curl", "-sS", "-m", "30", "-u", kUser + ":" + kPassword, url}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    page = r.output;
  }
  // "file10" before "file2": the digits are not read as numbers.
  const size_t a = page.find(">A.txt<"), b = page.find(">b.txt<"), ten = page.find(">file10.txt<"),
               two = page.find(">file2.txt<");
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && ten != std::string::npos && two != std::string::npos)
      << page;
  EXPECT_TRUE(a < b && b < ten && ten < two) << page;
  const std::string said = "names are listed by their code points, not as a file browser sorts them: ICU's collation "
                           "cannot be opened (";
  EXPECT_EQ(d.Count(said), 1) << d.Output();
  EXPECT_EQ(d.Stop(), 0) << d.Output();
  const std::string systemLog = qxtest::readFile(d.Device() + "/Program Files/Dovemark/systemlog.txt");
  EXPECT_EQ(qxtest::countOccurrences(systemLog, said), 1) << systemLog;
}

// A second Ctrl-C while the stop waits for an open connection (a client
// that takes a large file slowly) repeats nothing: "stopping" is said once.
TEST(DovemarkProgram, ASecondInterruptDuringTheStopIsNotSaidAgain) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  Dovemark d;
  std::filesystem::create_directories(d.Storage());
  qxtest::writeFile(d.Storage("big.bin"), "");
  std::filesystem::resize_file(d.Storage("big.bin"), 256u << 20);  // sparse: no disk
  d.Start(d.Base("https://127.0.0.1:1/broker"));
  ASSERT_TRUE(d.WaitFor("local web server listening on")) << d.Output();
  qxtest::Child slow({"curl", "-sS", "--limit-rate", "1000", "-o", "/dev/null", "-u", kUser + ":" + kPassword,
                      "http://127.0.0.1:" + std::to_string(d.LocalPort()) + "/MyStorage/big.bin"});
  // The file's access line is written as its reply begins.
  ASSERT_TRUE(qxtest::waitForFileText(d.Storage("accesslog.txt"), "big.bin", 1, 60s));
  ASSERT_TRUE(d.Signal(SIGINT));
  ASSERT_TRUE(d.WaitFor("stopping: waiting up to")) << d.Output();
  ASSERT_TRUE(d.Signal(SIGINT));
  EXPECT_EQ(d.Stop(), 0) << d.Output();
  EXPECT_EQ(d.Count("stopping ("), 1) << d.Output();
  EXPECT_EQ(d.Count("stopping (interrupted)"), 1) << d.Output();
}

// A local port another program holds: the console says what to change,
// in the words of whoever gives the port: the settings file's "port", or,
// where a script writes that file again at every start, the script's own
// setting.
TEST(DovemarkProgram, AHeldPortNamesTheSettingThatGivesIt) {
  const platform::unique_fd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int holder = owned.get();
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string held = std::to_string(ntohs(a.sin_port));
  const struct {
    std::map<std::string, std::string> env;
    std::string says, never;
  } cases[] = {
      {{}, "or change \"port\" (or \"bind\", an address of this machine) in ", "DOVEMARK_PORT"},
      {{{"DOVEMARK_PORT_SETTING", "DOVEMARK_PORT"}}, "or set DOVEMARK_PORT to another port)", "\"port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Dovemark d;
    Dovemark::Settings settings = d.Base("https://127.0.0.1:1/broker");
    settings["port"] = held;
    d.Start(settings, c.env);
    ASSERT_TRUE(d.WaitFor("local web server start failed: cannot listen on 127.0.0.1:" + held)) << d.Output();
    ASSERT_TRUE(d.WaitFor(c.says)) << d.Output();
    EXPECT_EQ(d.Output().find(c.never), std::string::npos) << d.Output();
    EXPECT_EQ(d.Stop(), 0) << d.Output();
  }
}

TEST(DovemarkProgram, ThroughTheKernelInANamespace) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  for (const char* tool : {"curl", "wget", "ip"})
    if (!qxtest::haveProgram(tool)) GTEST_SKIP() << "needs " << tool;
  qxtest::TunNamespace ns("qxsvc", kDevice);
  ASSERT_TRUE(ns.ok());
  qxstandin::TunFarEndOptions tun{kDevice, ns.name()};
  auto standIn = qxstandintest::startStandIn(
      StandInConfig("198.18.0.2/24"), [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  ASSERT_TRUE(standIn);
  Runner inside = [&ns](std::vector<std::string> argv) { return ns.inside(std::move(argv), 120s); };

  // Public mode: 8080 and 80.
  {
    Dovemark node;
    node.Start(node.Base(standIn->brokerUri(false)));
    ASSERT_TRUE(node.WaitFor("tunnel up: node address 198.18.0.2")) << node.Output();
    ServeBothWays(node, inside, "http://198.18.0.2:8080", "http://198.18.0.2", OnHost());
    // A browser's burst: more clients at once than the 16 served at a time;
    // the others wait in the listen queue and are all served.
    std::atomic<int> served{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 24; ++i)
      burst.emplace_back([&] {
        auto r = inside({"curl", "-sS", "-m", "60", "-u", kUser + ":" + kPassword,
                         "http://198.18.0.2:8080/MyStorage/docs/report.txt"});
        if (r.exitCode == 0 && r.output == "private report") served.fetch_add(1);
      });
    for (auto& t : burst) t.join();
    EXPECT_EQ(served.load(), 24);
    ResumeAcrossADroppedSession(node, *standIn, inside, "http://198.18.0.2:8080");
    const int status = node.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  }
  // Private mode: 8080 only.
  {
    Dovemark node;
    auto settings = node.Base(standIn->brokerUri(false));
    settings["privateMode"] = "1";
    node.Start(settings);
    ASSERT_TRUE(node.WaitFor("tunnel up: node address 198.18.0.2")) << node.Output();
    qxtest::writeFile(node.Public("index.html"), "public");
    auto on80 = inside({"curl", "-sS", "-m", "30", "http://198.18.0.2/"});
    EXPECT_EQ(on80.exitCode, 7) << "port 80 refused: " << on80.output;
    auto on8080 = inside({"curl", "-sS", "-m", "30", "-u", kUser + ":" + kPassword, "http://198.18.0.2:8080/public_html/index.html"});
    EXPECT_EQ(on8080.output, "public");
    const int status = node.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  }
}

TEST(DovemarkProgram, ThroughSlirpWithoutRoot) {
  for (const char* tool : {"curl", "wget"})
    if (!qxtest::haveProgram(tool)) GTEST_SKIP() << "needs " << tool;
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  qxstandin::SlirpFarEndOptions slirp;
  slirp.nodeAddress = "10.0.2.15";
  slirp.forwards = {forward};
  auto standIn = qxstandintest::startStandIn(
      StandInConfig("10.0.2.15/24"), [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);
  Dovemark node;
  node.Start(node.Base(standIn->brokerUri(false)));
  ASSERT_TRUE(node.WaitFor("tunnel up: node address 10.0.2.15")) << node.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(forward->hostPort());
  ServeBothWays(node, OnHost(), base, "", OnHost());
  ResumeAcrossADroppedSession(node, *standIn, OnHost(), base);
  const int status = node.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  EXPECT_EQ(node.Count("ERROR:"), 0) << node.Output();
}

TEST(DovemarkProgram, ItsStopWritesMsearchUnderTheKeyItsStartMade) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  const std::string registry = node.Device() + "/Program Files/Dovemark/registry.txt";
  const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Vantiqel]\n";
  node.Start(node.Base(standIn->brokerUri(false)));
  ASSERT_TRUE(node.WaitFor("local web server listening on")) << node.Output();
  EXPECT_EQ(qxtest::readFile(registry), key);
  const int status = node.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  EXPECT_EQ(qxtest::readFile(registry), key + "msearch=dword:00000000\n");
}

// What dovemark writes into the private folders is the owner's alone
// whatever the umask (022 here, which leaves files readable to all): the
// program folder of an older installation, open to all, is shut and the
// console says so once; MyStorage is made shut; the logs, their copies
// and an upload to MyStorage are the owner's alone.
TEST(DovemarkProgram, PrivateFoldersAndWhatItWritesThereAreTheOwnersAlone) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  const std::string program = node.Device() + "/Program Files/Dovemark";
  std::filesystem::create_directories(program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  qxtest::writeFile(node.File("upload.txt"), "uploaded");
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } wide;
  std::string said[2];
  for (int run = 0; run < 2; ++run) {
    std::filesystem::remove(node.File("out.txt"));  // the last run's lines are not this one's
    node.Start(node.Base(standIn->brokerUri(false)));
    ASSERT_TRUE(node.WaitFor("local web server listening on")) << node.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(node.LocalPort()) + "/MyStorage/";
    std::vector<std::string> argv = {"curl", "-sS", "-m", "30", "-o", "/dev/null", "-u", kUser + ":" + kPassword};
    if (run == 0) argv.insert(argv.end(), {"-F", "File=@" + node.File("upload.txt"), url});
    else argv.push_back(url + "upload.txt");  // an access line of the second run
    const auto r = qxtest::runCommand(argv, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const int status = node.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
    said[run] = node.Output();
  }
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(node.Storage()), 0700u);
  EXPECT_EQ(mode(program), 0700u);
  EXPECT_EQ(mode(node.Public()), 0755u);
  EXPECT_EQ(mode(node.Storage("upload.txt")), 0600u);
  for (const std::string& log : {node.Storage("accesslog.txt"), node.Storage("accesslog_bak.txt"),
                                 program + "/systemlog.txt", program + "/systemlog_bak.txt"})
    EXPECT_EQ(mode(log), 0600u) << log;
  const std::string note = program + "/ was open to other users of this machine; it is now its owner's alone";
  EXPECT_EQ(qxtest::countOccurrences(said[0], note), 1) << said[0];
  // MyStorage the program made itself: made shut, so never found open (a
  // start that made it open and then shut it would say so here).
  EXPECT_EQ(qxtest::countOccurrences(said[0], "was open"), 1) << said[0];
  EXPECT_EQ(said[1].find("was open"), std::string::npos) << said[1];
}

TEST(DovemarkProgram, SigtermDuringAnUploadStopsInOrder) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  node.Start(node.Base(standIn->brokerUri(false)));
  ASSERT_TRUE(node.WaitFor("local web server listening on")) << node.Output();
  const std::string upload = node.File("upload.bin");
  qxtest::writeFile(upload, RandomBytes(32 * 1024 * 1024, 4));
  const std::string url = "http://127.0.0.1:" + std::to_string(node.LocalPort()) + "/MyStorage/";
  std::atomic<int> curlExit{-2};
  std::thread client([&] {
    curlExit.store(qxtest::runCommand({"curl", "-sS", "-m", "120", "--limit-rate", "2M", "-u",
                                       kUser + ":" + kPassword, "-H", "Expect:", "-F", "File=@" + upload, url},
                                      150s)
                       .exitCode);
  });
  // The upload is under way once its temporary file exists.
  auto partFiles = [&] { return UploadPartFiles(node.Storage()); };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (partFiles() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  if (partFiles() == 0) {
    // The client thread must end before the test does.
    node.Stop(60s);
    client.join();
    FAIL() << "the upload did not start (curl: " << curlExit.load() << ")\n" << node.Output();
  }
  const auto stopAt = std::chrono::steady_clock::now();
  const int status = node.Stop(60s);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  client.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  // Bounded by the drain (2 s here) and the shut-down, far below the
  // upload's own 16 s.
  EXPECT_LT(took, 12s);
  EXPECT_NE(curlExit.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(node.Storage("upload.bin")));
  EXPECT_EQ(partFiles(), 0);
  EXPECT_NE(node.Output().find("connection(s) still open after 2000 ms; shut down."), std::string::npos)
      << node.Output();
  EXPECT_NE(node.Output().find("stopping (terminated)"), std::string::npos);
}

}  // namespace

namespace {

// The Authorization header's value for the owner's log-in.
std::string BasicAuthorization() {
  const std::string credentials = kUser + ":" + kPassword;
  std::string basic(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  basic.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(basic.data()),
                               reinterpret_cast<const unsigned char*>(credentials.data()),
                               static_cast<int>(credentials.size())));
  return "Basic " + basic;
}

// Sends request to 127.0.0.1:port and holds the connection open (-1 on failure).
int SendAndHold(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An upload to 127.0.0.1:port that sends the start of its file and then
// holds the connection open (-1 on failure).
int StartHeldUpload(int port, const std::string& name) {
  const std::string part = "--held\r\nContent-Disposition: form-data; name=\"File\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(4096, 'x');
  return SendAndHold(port, "POST /MyStorage/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + BasicAuthorization() +
                               "\r\nContent-Type: multipart/form-data; boundary=held\r\nContent-Length: 10000000\r\n\r\n" +
                               part);
}

// Uploads held open at the stop: with no time to drain, they are shut
// down and may still be ending on their own threads once the service has
// stopped; the program must end cleanly beside them.
TEST(DovemarkProgram, SigtermWithUploadsHeldOpenEndsCleanly) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  auto settings = node.Base(standIn->brokerUri(false));
  settings["drainLimitMs"] = "0";
  node.Start(settings);
  ASSERT_TRUE(node.WaitFor("local web server listening on")) << node.Output();
  constexpr int kHeld = 6;
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = StartHeldUpload(node.LocalPort(), "held-" + std::to_string(i) + ".bin");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
  }
  // Each upload is under way (its connection live) once its temporary file exists.
  auto partFiles = [&] { return UploadPartFiles(node.Storage()); };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (partFiles() < kHeld && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(partFiles(), kHeld) << node.Output();
  const int status = node.Stop(60s);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  const std::string out = node.Output();
  EXPECT_NE(out.find("stopping (terminated)"), std::string::npos) << out;
  // The stop's lines read as the console's others do: the log's mark of
  // the service thread is the log's alone.
  EXPECT_NE(out.find("] stopping: waiting up to 0 s for "), std::string::npos) << out;
  EXPECT_NE(out.find("connection(s) still open after 0 ms; shut down."), std::string::npos) << out;
  EXPECT_EQ(out.find("main - "), std::string::npos) << out;
  EXPECT_NE(out.find(" stopped\n"), std::string::npos) << out;
}

// A download stuck where no socket shutdown reaches it (its open() never
// returns, as on a device that does not answer; the preloaded watcher
// holds it) is left to the program's end. The program must then end
// without running exit()'s handlers and static destructors beside that
// thread: the watcher tells on stderr if they ran while it lived.
TEST(DovemarkProgram, ConnectionLeftAtTheStopSeesNoStaticDestruction) {
  auto standIn = qxstandintest::startStandIn(StandInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  Dovemark node;
  auto settings = node.Base(standIn->brokerUri(false));
  settings["drainLimitMs"] = "0";
  std::map<std::string, std::string> env = {{"LD_PRELOAD", DOVEMARK_EXIT_WATCH_PATH},
                                            {"DOVEMARK_HOLD_OPEN", "/stuck.bin"}};
  // AddressSanitizer's runtime wants to be the first library loaded; the
  // watcher defines nothing it intercepts, so the order does not matter.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  node.Start(settings, env);
  ASSERT_TRUE(node.WaitFor("local web server listening on")) << node.Output();
  qxtest::writeFile(node.Storage("stuck.bin"), "never read");
  const int held = StartHeldUpload(node.LocalPort(), "held.bin");
  ASSERT_GE(held, 0) << std::strerror(errno);
  const int stuck = SendAndHold(node.LocalPort(), "GET /MyStorage/stuck.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  "Authorization: " + BasicAuthorization() + "\r\n\r\n");
  ASSERT_GE(stuck, 0) << std::strerror(errno);
  // Both connections live: the download is held, the upload's temporary file exists.
  ASSERT_TRUE(node.WaitFor("holding open of " + node.Storage("stuck.bin"))) << node.Output();
  auto uploading = [&] {
    for (const auto& e : std::filesystem::directory_iterator(node.Storage()))
      if (e.path().filename().string().rfind(".upload-", 0) == 0) return true;
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!uploading() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(uploading()) << node.Output();

  const int status = node.Stop(60s);
  ::close(held);
  ::close(stuck);
  const std::string out = node.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  EXPECT_NE(out.find("stopping (terminated)"), std::string::npos) << out;
  EXPECT_NE(out.find("connection(s) did not end; left to the program's end."), std::string::npos) << out;
  EXPECT_NE(out.find(" stopped\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("exit with"), std::string::npos) << out;
}

}  // namespace
