// The dovemark program as the phone application, run as a process against
// the stand-in: a first start scripted through the wizard, a stored
// profile, a second start that finds the first, a start after a
// crash, SIGTERM, the missing start-page template's box and its command,
// and a script with a bad line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start page's template, as an installation has it.
    std::filesystem::create_directories(dir_.file("device/Program Files/Dovemark"));
    qxtest::writeFile(dir_.file("device/Program Files/Dovemark/index.html.base"), "<p>%%NODE</p>");
    Configure();
  }

  // Tunnel account alice/secret; change may alter the stand-in first.
  void Configure(const std::function<void(qxstandin::Config&)>& change = {}) {
    qxstandin::Config c = qxstandintest::accountApiConfig("owner@example.com", "owner-password");
    if (change) change(c);
    standIn_.reset();
    standIn_ = qxstandintest::startStandIn(c);
    ASSERT_TRUE(standIn_);
    std::map<std::string, std::string> s = {{"deviceRoot", dir_.file("device")},
                                            {"accountApiBase", standIn_->accountApiBase()},
                                            {"productSiteUrl", standIn_->productSiteUrl()},
                                            {"caFile", qxstandintest::sharedPki().ca.certPath},
                                            {"myStorageFolder", "\\My Documents\\MyStorage\\"},
                                            {"publicFolder", "\\My Documents\\public_html\\"},
                                            {"acceptLoopback", "1"},
                                            {"bind", "127.0.0.1"},
                                            {"port", "0"},
                                            {"deviceEvents", "0"},
                                            {"drainLimitMs", "2000"}};
    std::string text;
    for (const auto& [k, v] : s) text += k + " = " + v + "\n";
    qxtest::writeFile(dir_.file("dovemark.conf"), text);
  }

  // Starts dovemark headless; its output goes to name.txt.
  std::unique_ptr<qxtest::Child> Start(const std::string& name, const std::string& script = "") {
    std::vector<std::string> argv = {DOVEMARK_PATH, "--headless"};
    if (!script.empty()) {
      qxtest::writeFile(dir_.file(name + ".script"), script);
      argv.insert(argv.end(), {"--script", dir_.file(name + ".script")});
    }
    argv.push_back(dir_.file("dovemark.conf"));
    qxtest::Child::Options o;
    o.stdoutFile = dir_.file(name + ".txt");
    o.stderrFile = "=";
    return std::make_unique<qxtest::Child>(argv, o);
  }
  bool WaitFor(const std::string& name, const std::string& text) {
    return qxtest::waitForFileText(dir_.file(name + ".txt"), text, 1, 60s);
  }
  std::string Output(const std::string& name) { return qxtest::readFile(dir_.file(name + ".txt")); }
  static int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  qxtest::TempDir dir_{"qxprogram"};
  std::unique_ptr<qxstandin::StandIn> standIn_;
};

const char kSetUp[] =
    "wait 106\npress 1023\nwait 108\nset 1031 Owner\nset 1025 owner@example.com\nset 1027 owner-password\n"
    "press 1030\nwait 102\nexpect text 1001 Log-out\nexpect bitmap 1007 152\nmenu 57665\nbox 109 ok\n";

TEST_F(Program, AFirstStartThroughTheWizardThenTheStoredProfile) {
  auto first = Start("first", kSetUp);
  EXPECT_EQ(ExitCode(first->wait(120s)), 0) << Output("first");
  EXPECT_NE(Output("first").find("script passed"), std::string::npos) << Output("first");
  EXPECT_NE(Output("first").find("tunnel up: node address"), std::string::npos) << Output("first");
  EXPECT_EQ(Output("first").find("owner-password"), std::string::npos) << "a password in the transcript";

  auto again = Start("again", "wait 102\nexpect text 1001 Log-out\nmenu 57665\nbox 109 ok\n");
  EXPECT_EQ(ExitCode(again->wait(120s)), 0) << Output("again");
  EXPECT_NE(Output("again").find("profile loaded; logged in as owner@example.com, tunnel account alice"),
            std::string::npos)
      << Output("again");
  EXPECT_NE(Output("again").find("first page shown"), std::string::npos) << Output("again");
  EXPECT_EQ(Output("again").find("dialog 106"), std::string::npos) << Output("again");
}

// A log-out ends the tunnel only: the console says so, and the local
// listener still answers.
TEST_F(Program, ALogOutSaysTheLocalAddressStillServes) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  auto first = Start("first", kSetUp);
  ASSERT_EQ(ExitCode(first->wait(120s)), 0) << Output("first");
  // "Log-out" once the tunnel is up (the button says "Connecting" before).
  auto run = Start("logout", "wait 102\nexpect text 1001 Log-out\npress 1001\n");
  ASSERT_TRUE(WaitFor("logout", "tunnel closed: ")) << Output("logout");
  const std::string out = Output("logout");
  EXPECT_NE(out.find("tunnel closed: logged out; the local network address still serves"), std::string::npos) << out;
  const std::string mark = "local web server listening on 127.0.0.1:";
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi(out.c_str() + at + mark.size())) + "/";
  const auto answer = qxtest::runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url}, 60s);
  EXPECT_EQ(answer.output, "401") << answer.output;
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(run->wait(60s)), 0) << Output("logout");
}

// A second start finds the first: one without a window (headless here)
// is said to be so, by its process, and nothing of it changes; the first
// is asked nothing it cannot do. (The platform's tests bring a window
// forward.)
TEST_F(Program, ASecondStartFindsTheFirstAndAStartAfterACrashRuns) {
  auto first = Start("first", kSetUp);
  ASSERT_EQ(ExitCode(first->wait(120s)), 0) << Output("first");

  auto running = Start("running");
  ASSERT_TRUE(WaitFor("running", "tunnel up")) << Output("running");
  auto second = Start("second");
  EXPECT_EQ(ExitCode(second->wait(60s)), 1) << Output("second");
  const std::string program = dir_.file("device") + "/Program Files/Dovemark/";
  EXPECT_NE(Output("second").find("dovemark: cannot start: Dovemark runs already on " + program + ", as process " +
                                  std::to_string(running->pid()) + " (dovemark), without a window to bring forward"),
            std::string::npos)
      << Output("second");
  EXPECT_EQ(Output("second").find("brought forward"), std::string::npos) << Output("second");
  EXPECT_EQ(Output("running").find("raised"), std::string::npos) << Output("running");

  // A crash leaves the lock file and the socket behind.
  ::kill(running->pid(), SIGKILL);
  running->wait(60s);
  running.reset();
  auto after = Start("after");
  ASSERT_TRUE(WaitFor("after", "tunnel up")) << Output("after");
  ::kill(after->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(after->wait(60s)), 0) << Output("after");
  EXPECT_NE(Output("after").find("stopped"), std::string::npos) << Output("after");
}

// A second Ctrl-C while the stop waits for an open connection (a client
// that takes a large file slowly) repeats nothing: the console says
// "stopping" once, and the stop goes on as before.
TEST_F(Program, ASecondInterruptDuringTheStopIsNotSaidAgain) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  auto first = Start("first", kSetUp);
  ASSERT_EQ(ExitCode(first->wait(120s)), 0) << Output("first");
  const std::string big = dir_.file("device/My Documents/MyStorage/big.bin");
  qxtest::writeFile(big, "");
  std::filesystem::resize_file(big, 256u << 20);  // sparse: no disk
  auto run = Start("twice");
  ASSERT_TRUE(WaitFor("twice", "tunnel up")) << Output("twice");
  const std::string out = Output("twice");
  const std::string mark = "local web server listening on 127.0.0.1:";
  ASSERT_NE(out.find(mark), std::string::npos) << out;
  const int port = std::atoi(out.c_str() + out.find(mark) + mark.size());
  qxtest::Child slow({"curl", "-sS", "--limit-rate", "1000", "-o", "/dev/null", "-u", "owner@example.com:owner-password",
                      "http://127.0.0.1:" + std::to_string(port) + "/MyStorage/big.bin"});
  // The file's access line is written as its reply begins.
  ASSERT_TRUE(qxtest::waitForFileText(dir_.file("device/My Documents/MyStorage/accesslog.txt"), "big.bin", 1, 60s));
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  ASSERT_TRUE(WaitFor("twice", "stopping: waiting up to")) << Output("twice");
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  EXPECT_EQ(ExitCode(run->wait(60s)), 0) << Output("twice");
  EXPECT_EQ(qxtest::countOccurrences(Output("twice"), "stopping ("), 1) << Output("twice");
  EXPECT_NE(Output("twice").find("] stopped"), std::string::npos) << Output("twice");
}

// The version file comes over plain HTTP: the check reads it and prints
// nothing of it (no debug line, no control character from the wire).
TEST_F(Program, TheVersionCheckLeavesTheTerminalAlone) {
  Configure([](qxstandin::Config& c) {
    c.api.versionText = "version=2.2\xCE\xB2\nbuild=2004\nurl=http://127.0.0.1/\n\x1B]2;owned\x07\n";
  });
  auto run = Start("version", kSetUp);
  EXPECT_EQ(ExitCode(run->wait(120s)), 0) << Output("version");
  bool asked = false;
  for (const auto& t : standIn_->apiExchanges()) asked = asked || t->dump().find("/winmobile/version.txt") != std::string::npos;
  EXPECT_TRUE(asked) << "no version check";
  EXPECT_EQ(Output("version").find("version=2.2"), std::string::npos) << Output("version");
  EXPECT_EQ(Output("version").find("verstr"), std::string::npos) << Output("version");
  EXPECT_EQ(Output("version").find('\x1B'), std::string::npos) << Output("version");
}

// Without the start page's template the box gives the command that puts
// the program's files back; run as it stands, it must reach this
// program's folder (here not the installer's default one) with the
// installer beside this program, which need not be on PATH.
TEST_F(Program, TheMissingTemplateBoxsCommandPutsItBack) {
  std::filesystem::remove_all(dir_.file("device/Program Files"));
  std::filesystem::create_directories(dir_.file("device/Apps/Dovemark"));
  qxtest::writeFile(dir_.file("dovemark.conf"),
                    qxtest::readFile(dir_.file("dovemark.conf")) + "programFolder = \\Apps\\Dovemark\\\n");
  const std::string script =
      "wait 106\npress 1023\nwait 108\nset 1031 Owner\nset 1025 owner@example.com\nset 1027 owner-password\n"
      "press 1030\nwait 102\nexpect text 1001 Log-out\nbox 0 ok\nmenu 57665\nbox 109 ok\n";
  auto run = Start("box", script);
  ASSERT_EQ(ExitCode(run->wait(120s)), 0) << Output("box");
  const std::string out = Output("box"), lead = "put it back: ";
  const size_t at = out.find(lead);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string command = out.substr(at + lead.size(), out.find('\n', at) - at - lead.size());
  const auto put = qxtest::runCommand({"/bin/sh", "-c", command}, 60s);
  EXPECT_EQ(put.exitCode, 0) << command << "\n" << put.output;
  EXPECT_EQ(qxtest::readFile(dir_.file("device/Apps/Dovemark/index.html.base")),
            qxtest::readFile(std::string(QX_SOURCE_DIR) + "/app/res/program/index.html.base"))
      << command;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("device/Program Files/Dovemark/index.html.base"))) << command;
}

// A port of this machine that refuses connections (bound, not listening)
// until Listen; then a server that reads each request's head and closes
// the connection without a reply.
class ClosingServer {
 public:
  ClosingServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~ClosingServer() { Close(); }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool Listen() {
    if (::listen(fd_.get(), 8) != 0) return false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        platform::unique_fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        // The head read whole, so that the close is a clean end, not a reset.
        std::string head;
        char buffer[4096];
        for (pollfd c{conn.get(), POLLIN, 0}; head.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 5000) > 0;) {
          const ssize_t n = ::read(conn.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        ++accepted_;
      }
    });
    return true;
  }
  // Refuses again: nothing listens on the port.
  void Close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    fd_.reset();
  }

 private:
  platform::unique_fd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An account web API that gives no answer is named with its address and
// the cause, as the tunnel's broker is (not curl's bare "Couldn't connect
// to server"). A first start, which has no account yet, ends with status
// 1; a start with a saved profile (a service started before the network
// is up) keeps trying on the tunnel's schedule, says each cause once, and
// says it again when it changes.
TEST_F(Program, AnAccountApiThatDoesNotAnswerIsNamedAndASavedProfileKeepsTrying) {
  ClosingServer api;
  ASSERT_GT(api.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  const std::string settings = qxtest::readFile(dir_.file("dovemark.conf"));
  const std::string key = "accountApiBase = " + standIn_->accountApiBase() + "\n";
  ASSERT_NE(settings.find(key), std::string::npos) << settings;
  std::string unanswered = settings;
  unanswered.replace(unanswered.find(key), key.size(), "accountApiBase = " + base + "\n");
  const std::string refused = "the account web API " + base + " cannot be reached: connection refused (nothing "
                              "listens on 127.0.0.1 port " + std::to_string(api.port()) + ")";

  qxtest::writePrivateFile(dir_.file("dovemark.conf"),
                           unanswered + "mailAddress = owner@example.com\npassword = owner-password\n");
  auto first = Start("first");
  EXPECT_EQ(ExitCode(first->wait(120s)), 1) << Output("first");
  EXPECT_NE(Output("first").find(refused), std::string::npos) << Output("first");

  // A profile saved through the wizard, with the API that answers.
  std::filesystem::remove(dir_.file("dovemark.conf"));
  qxtest::writeFile(dir_.file("dovemark.conf"), settings);
  auto setUp = Start("setup", kSetUp);
  ASSERT_EQ(ExitCode(setUp->wait(120s)), 0) << Output("setup");

  qxtest::writeFile(dir_.file("dovemark.conf"), unanswered);
  auto run = Start("saved");
  ASSERT_TRUE(WaitFor("saved", "cannot log in: " + refused + "; trying again every 3 s, later 30 s and 300 s"))
      << Output("saved");
  // Now the port takes connections and closes them unanswered: each try
  // is a request and the reach for its cause.
  ASSERT_TRUE(api.Listen());
  const std::string closed = "cannot log in: the account web API " + base + " cannot be reached: the connection to "
                             "127.0.0.1 port " + std::to_string(api.port()) + " is accepted, but closed with no reply";
  ASSERT_TRUE(WaitFor("saved", closed)) << Output("saved");
  const int seen = api.accepted();
  ASSERT_TRUE(qxtest::waitUntil([&] { return api.accepted() >= seen + 4; }, 120s)) << Output("saved");
  EXPECT_TRUE(run->running()) << Output("saved");
  // The port refuses again: a cause said before, said again.
  api.Close();
  ASSERT_TRUE(qxtest::waitForFileText(dir_.file("saved.txt"), refused, 2, 120s)) << Output("saved");
  const std::string out = Output("saved");
  EXPECT_EQ(qxtest::countOccurrences(out, closed), 1) << out;
  EXPECT_EQ(qxtest::countOccurrences(out, "Couldn't connect"), 0) << out;
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(run->wait(60s)), 0) << Output("saved");
}

TEST_F(Program, AScriptWithABadLineIsNamedBeforeAnythingStarts) {
  auto bad = Start("bad", "wait 106\nprss 1023\n");
  EXPECT_EQ(ExitCode(bad->wait(60s)), 2) << Output("bad");
  EXPECT_NE(Output("bad").find("bad.script:2: unknown command \"prss\""), std::string::npos) << Output("bad");
  EXPECT_EQ(Output("bad").find("dialog 106"), std::string::npos) << Output("bad");
  // A script that fails ends the program with 1.
  auto failing = Start("failing", "timeout 1\nwait 106\nexpect text 1025 nobody\n");
  EXPECT_EQ(ExitCode(failing->wait(120s)), 1) << Output("failing");
  EXPECT_NE(Output("failing").find("script failed"), std::string::npos) << Output("failing");
}

}  // namespace
