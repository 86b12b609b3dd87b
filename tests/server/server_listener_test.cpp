// The accept loop with a stand-in connection source (the tunnel half plugs
// in the same way), both ports taking turns while clients queue on one, a
// port already in use, and the driver program run from a configuration
// file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/server/local_service.h"
#include "app/server/web_listener.h"
#include "server_fixture.h"
#include "trickling_clients.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using namespace dovemark::server;

// Records what the listener asks for; every accept fails at once, as the
// SDK's selector does after the tunnel was lost.
class LostLinkSource : public ConnectionSource {
 public:
  bool Listen(int port, int port2) override {
    ports = {port, port2};
    return true;
  }
  int Accept(std::unique_ptr<TAsyncSocket>&, int&, int) override {
    accepts.fetch_add(1);
    return -1;
  }
  void CloseListeners() override { closed = true; }
  std::pair<int, int> ports{-1, -1};
  std::atomic<int> accepts{0};
  bool closed = false;
};

struct Rig {
  ServerState state;
  LogBuffer log;
  NullServiceUi ui;
  ServerSettings settings;
  platform::fs::PhoneFs fs{"/nonexistent"};
  ServerContext context{state, log, ui, settings, fs};
};

TEST(WebServer, PortsByModeAndNoSpinAfterALostLink) {
  for (int privateMode : {0, 1}) {
    Rig rig;
    rig.state.SetPrivateMode(privateMode);
    auto source = std::make_unique<LostLinkSource>();
    LostLinkSource* seen = source.get();
    WebServer server(rig.context, std::move(source), 100);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(seen->ports, std::make_pair(8080, privateMode ? 0 : 80));
    std::this_thread::sleep_for(500ms);
    server.RequestStop();
    server.WaitStopped();
    // A failed wait pauses the loop (100 ms) instead of spinning.
    EXPECT_GE(seen->accepts.load(), 2);
    EXPECT_LE(seen->accepts.load(), 8);
    EXPECT_TRUE(seen->closed);
  }
}

// More clients than slots trickle request heads to the public website's
// port and connect again whenever the head deadline cuts them off, so that
// port always has connections waiting. A request on the owner's port still
// gets one of the slots the deadline frees: it is answered within a few
// rounds of cut-offs, counted rather than timed.
class LocalListenerTurns : public ServerTest {};

TEST_F(LocalListenerTurns, OwnersPortIsServedWhileClientsQueueOnThePublicPort) {
  settings_.headTimeoutMs = 500;
  settings_.readTimeoutMs = 5000;
  StartServer();
  MakeFile(Storage("small.txt"), "small file");
  constexpr int kClients = 48;
  TricklingClients tricklers(service_->Port80(), kClients, 50ms, 1, /*reconnect=*/true);
  // Two rounds cut off and queued again: every slot held and the public
  // port's queue never empty.
  ASSERT_TRUE(tricklers.WaitCutOffs(2 * 16, 60s));

  RawClient owner(service_->Port());
  ASSERT_TRUE(owner.Send("GET /MyStorage/small.txt HTTP/1.0\r\nAuthorization: Basic " + kToken + "\r\n\r\n"));
  bool answered = false;
  const std::string reply = tricklers.ReadWhileCutOffs(owner, 10 * 16, &answered);
  EXPECT_TRUE(answered) << "no answer while ten rounds of public clients were cut off and let in";
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(reply.substr(reply.size() >= 10 ? reply.size() - 10 : 0), "small file");
}

TEST(LocalWebServer, PortInUseFailsToStart) {
  qxtest::TempDir dir("inuse");
  ServerAccount account;
  ServerSettings settings;
  settings.bindAddress = "127.0.0.1";
  settings.port = 0;
  settings.acceptWaitMs = 100;
  NullServiceUi ui;
  LogBuffer log1, log2;
  LocalService first(account, settings, dir.path(), "\\", ui, log1);
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  settings.port = first.Port();
  LocalService second(account, settings, dir.path(), "\\", ui, log2);
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("bind"), std::string::npos) << error;
  EXPECT_NE(qxtest::readFile(dir.path() + "/systemlog.txt").find("local web server start failed."),
            std::string::npos);
}

TEST(Driver, ServesFromAConfigurationFileUntilTerminated) {
  qxtest::TempDir dir("driver");
  const std::string conf = dir.file("node.conf");
  qxtest::writeFile(conf,
                    "# test configuration\n"
                    "deviceRoot = " + dir.path() + "/device\n"
                    "assetsFrom = " + std::string(QX_SOURCE_DIR) + "/app/res/auth\n"
                    "user = " + kUser + "\npassword = " + kPassword + "\n"
                    "nodeHost = mynode\n"
                    "folder.MyStorage = \\My Documents\\MyStorage\\\n"
                    "folder.public_html = \\My Documents\\public_html\\\n"
                    "bind = 127.0.0.1\nport = 0\nport80 = -1\nreadTimeoutMs = 2000\nacceptWaitMs = 100\n");
  qxtest::Child::Options options;
  options.stdoutFile = dir.file("out.txt");
  options.stderrFile = "=";
  qxtest::Child driver({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", conf}, options);
  std::string out;
  for (int i = 0; i < 100 && out.find("port80 ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = qxtest::readFile(dir.file("out.txt"));
  }
  ASSERT_NE(out.find("listening 127.0.0.1:"), std::string::npos) << out;
  int port = std::atoi(out.substr(out.find("listening 127.0.0.1:") + 20).c_str());
  int port80 = std::atoi(out.substr(out.find("port80 127.0.0.1:") + 17).c_str());
  qxtest::writeFile(dir.path() + "/device/My Documents/public_html/index.html", "hello public");
  auto get = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qxtest::runCommand(argv, 15s).output;
  };
  EXPECT_EQ(get({"http://127.0.0.1:" + std::to_string(port80) + "/"}), "hello public");
  EXPECT_NE(get({"-u", kUser + ":" + kPassword, "http://127.0.0.1:" + std::to_string(port) + "/mynode/"})
                .find("href=\"MyStorage/\""),
            std::string::npos);
  EXPECT_NE(get({"http://127.0.0.1:" + std::to_string(port) + "/.auth/filemanager.css"}).find("#head"),
            std::string::npos);
  ::kill(driver.pid(), SIGTERM);
  int status = driver.wait(10s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(qxtest::readFile(dir.path() + "/device/Program Files/Dovemark/systemlog.txt")
                .find("local web server stopped."),
            std::string::npos);
  // A bad configuration line is reported with its number.
  qxtest::writeFile(conf, "port = 1\nnonsense\n");
  auto bad = qxtest::runCommand({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", conf}, 10s);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("node.conf:2"), std::string::npos) << bad.output;
}

// The driver bounds its read and head time-outs as the program does: a
// value outside the bounds stops the start with its line named; the bounds
// themselves are taken, so that the line after them is the one refused.
TEST(NodeServerConfig, TimeOutsOutsideTheirBoundsAreRefused) {
  qxtest::TempDir dir("driverbounds");
  const std::string conf = dir.file("node.conf");
  const struct {
    const char* line;
    bool taken;
  } cases[] = {
      {"headTimeoutMs = 0", false},       {"headTimeoutMs = 3600001", false}, {"headTimeoutMs = 2147483647", false},
      {"headTimeoutMs = 1", true},        {"headTimeoutMs = 3600000", true},  {"readTimeoutMs = 0", false},
      {"readTimeoutMs = 3600001", false}, {"readTimeoutMs = 3600000", true},
  };
  for (const auto& c : cases) {
    const std::string line = c.line;
    qxtest::writeFile(conf, "port = 1\n" + line + "\nnonsense\n");
    auto run = qxtest::runCommand({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", conf}, 10s);
    EXPECT_EQ(run.exitCode, 2) << line << ": " << run.output;
    const std::string refused =
        c.taken ? "node.conf:3: " : "node.conf:2: bad value for " + line.substr(0, line.find(' '));
    EXPECT_NE(run.output.find(refused), std::string::npos) << line << ": " << run.output;
  }
}

}  // namespace
}  // namespace servertest
