// The accept loop with a stand-in connection source (the tunnel half plugs
// in the same way), both ports taking turns while clients queue on one, a
// port already in use, and the driver program run from a configuration
// file, with what it writes into the private folders kept private.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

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
  qxtest::writePrivateFile(conf,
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

// What the driver writes into the private folders is the owner's alone
// whatever the umask (022 here, which leaves files readable to all):
// MyStorage (an older installation's, open to all, is shut, and the
// driver says so once), the program folder it makes, the logs and their
// copies, and an upload to MyStorage. The public folder and an upload to
// it stay readable: the website shows them to anyone.
TEST(Driver, PrivateFoldersAndWhatItWritesThereAreTheOwnersAlone) {
  qxtest::TempDir dir("driverprivate");
  const std::string device = dir.path() + "/device", storage = device + "/My Documents/MyStorage";
  const std::string program = device + "/Program Files/Dovemark", pub = device + "/My Documents/public_html";
  std::filesystem::create_directories(storage);
  ASSERT_EQ(::chmod(storage.c_str(), 0755), 0);
  const std::string conf = dir.file("node.conf");
  qxtest::writePrivateFile(conf, "deviceRoot = " + device + "\nuser = " + kUser + "\npassword = " + kPassword +
                              "\nnodeHost = mynode\nfolder.MyStorage = \\My Documents\\MyStorage\\\n"
                              "folder.public_html = \\My Documents\\public_html\\\n"
                              "bind = 127.0.0.1\nport = 0\nreadTimeoutMs = 5000\nacceptWaitMs = 100\n");
  qxtest::writeFile(dir.file("upload.txt"), "uploaded");
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } wide;
  // One run of the driver: an upload to each folder, or a download of each.
  const auto run = [&](const std::string& out, bool upload) {
    qxtest::Child::Options options;
    options.stdoutFile = dir.file(out);
    options.stderrFile = "=";
    qxtest::Child driver({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", conf}, options);
    const std::string mark = "listening 127.0.0.1:";
    ASSERT_TRUE(qxtest::waitUntil(
        [&] {
          const std::string text = qxtest::readFile(dir.file(out));
          const size_t at = text.find(mark);
          return at != std::string::npos && text.find('\n', at) != std::string::npos;
        },
        30s))
        << qxtest::readFile(dir.file(out));
    const std::string text = qxtest::readFile(dir.file(out));
    const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + text.find(mark) + mark.size()));
    for (const char* folder : {"/MyStorage/", "/public_html/"}) {
      std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-u", kUser + ":" + kPassword};
      if (upload) argv.insert(argv.end(), {"-F", "File=@" + dir.file("upload.txt"), base + folder});
      else argv.push_back(base + folder + "upload.txt");  // an access line of this run
      auto r = qxtest::runCommand(argv, 30s);
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    ::kill(driver.pid(), SIGTERM);
    const int status = driver.wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  run("first.txt", true);
  run("second.txt", false);  // the first run's logs become the copies
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(storage), 0700u);
  EXPECT_EQ(mode(program), 0700u);
  EXPECT_EQ(mode(pub), 0755u);
  EXPECT_EQ(mode(storage + "/upload.txt"), 0600u);
  EXPECT_EQ(mode(pub + "/upload.txt"), 0644u);
  for (const std::string& log : {storage + "/accesslog.txt", storage + "/accesslog_bak.txt",
                                 program + "/systemlog.txt", program + "/systemlog_bak.txt"})
    EXPECT_EQ(mode(log), 0600u) << log;
  EXPECT_NE(qxtest::readFile(storage + "/accesslog_bak.txt").find("PUT \\My Documents\\MyStorage\\upload.txt"),
            std::string::npos);
  const std::string said = storage + "/ was open to other users of this machine; it is now its owner's alone";
  // Only MyStorage was found open: the program folder was made shut.
  EXPECT_EQ(qxtest::countOccurrences(qxtest::readFile(dir.file("first.txt")), said), 1)
      << qxtest::readFile(dir.file("first.txt"));
  EXPECT_EQ(qxtest::countOccurrences(qxtest::readFile(dir.file("first.txt")), "was open"), 1)
      << qxtest::readFile(dir.file("first.txt"));
  EXPECT_EQ(qxtest::readFile(dir.file("second.txt")).find("was open"), std::string::npos)
      << qxtest::readFile(dir.file("second.txt"));
}

// A driver that makes no folders (createFolders = 0) keeps the rules of
// one that does: a MyStorage found open to other users is shut and said;
// one of another user is refused (as root); one that is a link to another
// disk is refused with the setting that leads out of it.
TEST(Driver, AStartThatMakesNoFoldersKeepsTheSameRules) {
  qxtest::TempDir dir("drivercheck");
  const std::string device = dir.path() + "/device", storage = device + "/My Documents/MyStorage";
  std::filesystem::create_directories(storage);
  std::filesystem::create_directories(device + "/My Documents/public_html");
  std::filesystem::create_directories(device + "/Program Files/Dovemark");  // made by whoever set the device up
  std::filesystem::create_directories(dir.file("disk"));
  const std::string conf = dir.file("node.conf");
  qxtest::writePrivateFile(conf, "deviceRoot = " + device + "\ncreateFolders = 0\nuser = " + kUser + "\npassword = " +
                              kPassword + "\nnodeHost = mynode\nfolder.MyStorage = \\My Documents\\MyStorage\\\n"
                              "folder.public_html = \\My Documents\\public_html\\\n"
                              "bind = 127.0.0.1\nport = 0\nport80 = 0\nreadTimeoutMs = 2000\nacceptWaitMs = 100\n");
  const std::string driver = std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver";
  // What one run until it listens says.
  const auto said = [&](const std::string& out) {
    qxtest::Child::Options options;
    options.stdoutFile = dir.file(out);
    options.stderrFile = "=";
    qxtest::Child child({driver, conf}, options);
    EXPECT_TRUE(qxtest::waitUntil([&] { return qxtest::readFile(dir.file(out)).find("listening ") != std::string::npos; },
                                  30s))
        << qxtest::readFile(dir.file(out));
    ::kill(child.pid(), SIGTERM);
    child.wait(20s);
    return qxtest::readFile(dir.file(out));
  };
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_EQ(::chmod(storage.c_str(), 0777), 0);
  const std::string open = said("open.txt");
  EXPECT_NE(open.find(storage + "/ was open to other users of this machine; it is now its owner's alone"),
            std::string::npos)
      << open;
  EXPECT_EQ(mode(storage), 0700u);
  if (qxtest::isRoot()) {
    ASSERT_EQ(::chown(storage.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(storage.c_str(), 0755), 0);
    const auto other = qxtest::runCommand({driver, conf}, 30s);
    EXPECT_EQ(other.exitCode, 2) << other.output;
    EXPECT_NE(other.output.find("the private folder " + storage + "/ (folder.MyStorage) belongs to another user of "
                                "this machine (owner nobody (uid 65534), mode 0755)"),
              std::string::npos)
        << other.output;
    EXPECT_NE(other.output.find("or set folder.MyStorage to a folder of root's own"), std::string::npos)
        << other.output;
    EXPECT_EQ(mode(storage), 0755u);
  }
  std::filesystem::remove_all(storage);
  std::filesystem::create_directory_symlink(dir.file("disk"), storage);
  const auto linked = qxtest::runCommand({driver, conf}, 30s);
  EXPECT_EQ(linked.exitCode, 2) << linked.output;
  EXPECT_NE(linked.output.find("goes through the link " + storage), std::string::npos) << linked.output;
  EXPECT_NE(linked.output.find("it leads to " + dir.file("disk") + ", outside the device root"), std::string::npos)
      << linked.output;
  EXPECT_NE(linked.output.find("set folder.MyStorage to it"), std::string::npos) << linked.output;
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

// Reads a download at about 1 MB/s, until the server ends the connection
// or Stop is called: steadily enough that the server's sends never wait
// long (they would run into its time-out), slowly enough that a large file
// takes an hour.
class SlowReader {
 public:
  SlowReader(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + path + " HTTP/1.0\r\nAuthorization: Basic " + kToken + "\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ended_ = true;
    else
      thread_ = std::thread([this] { Run(); });
  }
  ~SlowReader() {
    Stop();
    ::close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // From now on reads what has come as fast as it comes.
  void Hurry() { hurry_ = true; }
  size_t Received() const { return received_.load(); }
  bool Ended() const { return ended_.load(); }

 private:
  void Run() {
    char buffer[16384];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_ += static_cast<size_t>(n);
      if (!hurry_.load()) std::this_thread::sleep_for(16ms);
    }
    ended_ = !stop_.load();
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false}, ended_{false}, hurry_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The driver's stop ends what is left as the service's does: after a
// bounded wait the connections still open are shut down, so a client that
// reads a large file slowly (an hour for this one) cannot hold the program,
// and "stopped" is said once the connection has ended.
TEST(Driver, ItsStopEndsASlowReaderThenSaysStopped) {
  qxtest::TempDir dir("driverstop");
  const std::string conf = dir.file("node.conf");
  qxtest::writePrivateFile(conf, "deviceRoot = " + dir.path() + "/device\nuser = " + kUser + "\npassword = " + kPassword +
                              "\nfolder.MyStorage = \\My Documents\\MyStorage\\\n"
                              "folder.public_html = \\My Documents\\public_html\\\n"
                              "bind = 127.0.0.1\nport = 0\nreadTimeoutMs = 5000\nacceptWaitMs = 100\n");
  const std::string big = dir.path() + "/device/My Documents/MyStorage/big.bin";
  std::filesystem::create_directories(std::filesystem::path(big).parent_path());
  qxtest::writeFile(big, "");
  std::filesystem::resize_file(big, 4ull << 30);  // sparse
  qxtest::Child::Options options;
  options.stdoutFile = dir.file("out.txt");
  options.stderrFile = dir.file("events.txt");
  qxtest::Child driver({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", "--events", conf}, options);
  ASSERT_TRUE(qxtest::waitForFileText(dir.file("out.txt"), "listening 127.0.0.1:", 1, 60s))
      << qxtest::readFile(dir.file("out.txt"));
  const std::string out = qxtest::readFile(dir.file("out.txt"));
  const int port = std::atoi(out.substr(out.find("listening 127.0.0.1:") + 20).c_str());

  SlowReader reader(port, "/MyStorage/big.bin");
  for (int i = 0; i < 600 && reader.Received() < 65536 && !reader.Ended(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(reader.Received(), 65536u) << "the download did not start";
  ::kill(driver.pid(), SIGTERM);
  // The drain is the read time-out and 5 s; the shutdown ends the
  // connection at once.
  const int status = driver.wait(90s);
  ASSERT_NE(status, -1) << "still running long after the stop\n" << qxtest::readFile(dir.file("events.txt"));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // What the server had sent before its stop is still on the way.
  reader.Hurry();
  for (int i = 0; i < 600 && !reader.Ended(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reader.Ended()) << "the connection outlived the program";
  EXPECT_LT(reader.Received(), 4ull << 30);

  const std::vector<std::string> lines = Lines(qxtest::readFile(dir.file("out.txt")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "stopped");
  // The events on stderr: the wait, then the shutdown and the
  // connection's end (in either order: the connection may say its end
  // before the stop has said the shutdown that caused it), the listener's,
  // and "stopped" last.
  const std::string said = qxtest::readFile(dir.file("events.txt"));
  const std::vector<std::string> events = Lines(said);
  const auto at = [&](const char* step) {
    size_t i = 0;
    while (i < events.size() && events[i].find(step) == std::string::npos) ++i;
    EXPECT_LT(i, events.size()) << "missing: " << step << "\n" << said;
    return i;
  };
  const size_t waiting = at("] stopping: waiting up to 10 s for 1 open connection(s) to end.");
  const size_t shut = at("] 1 connection(s) still open after 10000 ms; shut down.");
  const size_t cut = at("] local network: cut short GET /MyStorage/big.bin after ");
  const size_t listenerStopped = at("] local web server stopped.");
  EXPECT_LT(waiting, std::min(shut, cut)) << said;
  EXPECT_LT(std::max(shut, cut), listenerStopped) << said;
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("] stopped"), std::string::npos) << said;
}

}  // namespace
}  // namespace servertest
