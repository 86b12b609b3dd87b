// The node server reached through the tunnel: the driver in tunnel mode
// (a separate program linked against libQXStack.so) connects to the
// node-service stand-in, and curl on the far side downloads, asks for a
// range, is refused without credentials and uploads. Two far ends: a TUN
// device in a network namespace (the kernel's TCP/IP; needs root) and
// libslirp with a host port forward on 127.0.0.1 (no root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/trickling_clients.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_netns.h"
#include "support/test_pki.h"
#include "support/test_support.h"
#include "tools/standin/slirp_far_end.h"
#include "tools/standin/standin.h"
#include "tools/standin/tun_far_end.h"

using namespace std::chrono_literals;

namespace {

const std::string kUser = "owner@example.com";
const std::string kPassword = "pa>>w?d";
const char* kDevice = "qxsrvtun0";

// Runs curl with the given arguments, on this host or inside a namespace.
using CurlRunner = std::function<qxtest::CommandResult(std::vector<std::string>)>;


// The kernel's side of the tunnel: the browsers' side.
class Namespace : public qxtest::TunNamespace {
 public:
  Namespace() : TunNamespace("qxsrv", kDevice) {}
  qxtest::CommandResult inside(std::vector<std::string> argv) { return TunNamespace::inside(std::move(argv), 60s); }
};

using qxstandintest::sharedPki;

qxstandin::Config standInConfig(const std::string& nodeAddress) {
  qxstandin::Config config = qxstandintest::baseConfig();
  auto& account = config.account("alice");
  account.password = "tunnel-secret";
  account.ipAddr = nodeAddress;
  return config;
}

// The lines of base whose key the lines of extra do not set.
std::string WithoutKeysOf(const std::string& extra, const std::string& base) {
  auto keyOf = [](const std::string& line) { return line.substr(0, line.find(" =")); };
  std::set<std::string> replaced;
  std::istringstream extraLines(extra), baseLines(base);
  for (std::string line; std::getline(extraLines, line);) replaced.insert(keyOf(line));
  std::string kept;
  for (std::string line; std::getline(baseLines, line);)
    if (!replaced.count(keyOf(line))) kept += line + "\n";
  return kept;
}

// The driver in tunnel mode over a fresh device folder; stopped with
// SIGTERM at the end.
class TunnelDriver {
 public:
  // extraConfig: more "key = value" lines for the driver; a key there
  // replaces the line of the base that sets it (the driver refuses a key
  // set twice). events: the driver also prints a person's lines (--events).
  TunnelDriver(const qxstandin::StandIn& standIn, int privateMode, int acceptWaitMs = 200,
               const std::string& extraConfig = "", bool events = false)
      : dir_("srvtun") {
    device_ = dir_.path() + "/device";
    qxtest::writePrivateFile(dir_.file("tunnel-password"), "tunnel-secret\n");
    const std::string conf = dir_.file("node.conf");
    qxtest::writePrivateFile(conf, WithoutKeysOf(extraConfig, "deviceRoot = " + device_ +
                                "\n"
                                "user = " + kUser + "\npassword = " + kPassword +
                                "\n"
                                "nodeHost = mynode\nprivateMode = " + std::to_string(privateMode) +
                                "\n"
                                "folder.MyStorage = \\My Documents\\MyStorage\\\n"
                                "folder.public_html = \\My Documents\\public_html\\\n"
                                "bind = 127.0.0.1\nport = 0\nreadTimeoutMs = 5000\nacceptWaitMs = " +
                                std::to_string(acceptWaitMs) +
                                "\n"
                                "tunnel = 1\n"
                                "tunnelBroker = " + standIn.brokerUri(false) +
                                "\n"
                                "tunnelCaFile = " + sharedPki().ca.certPath +
                                "\n"
                                "tunnelAccount = alice\n"
                                "tunnelPasswordFile = " + dir_.file("tunnel-password") +
                                "\n"
                                "tunnelRetryMs = 500\n") + extraConfig);
    qxtest::Child::Options options;
    options.stdoutFile = dir_.file("out.txt");
    options.stderrFile = "=";
    std::vector<std::string> argv = {NODESERVER_PATH, conf};
    if (events) argv.insert(argv.begin() + 1, "--events");
    child_ = std::make_unique<qxtest::Child>(argv, options);
  }
  ~TunnelDriver() { Stop(); }

  int Stop() {
    if (!child_) return -1;
    ::kill(child_->pid(), SIGTERM);
    int status = child_->wait(20s);
    child_.reset();
    return status;
  }

  // Waits until the output holds text (counting from the given occurrence).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit, int occurrence = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(text) >= occurrence) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int Count(const std::string& text) const {
    const std::string out = Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string Output() const { return qxtest::readFile(dir_.file("out.txt")); }
  std::string Storage(const std::string& name) const { return device_ + "/My Documents/MyStorage/" + name; }
  std::string File(const std::string& name) const { return dir_.file(name); }

 private:
  qxtest::TempDir dir_;
  std::string device_;
  std::unique_ptr<qxtest::Child> child_;
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A stand-in whose far end is libslirp (node 10.0.2.15), with the node's
// port 8080 forwarded from a free port on 127.0.0.1 (forward->hostPort()),
// and with forward80 its public port 80 too.
std::unique_ptr<qxstandin::StandIn> startSlirpStandIn(std::shared_ptr<qxstandin::HostForward>& forward,
                                                      std::shared_ptr<qxstandin::HostForward>* forward80 = nullptr) {
  std::string error;
  forward = qxstandin::HostForward::open(0, 8080, error);
  EXPECT_TRUE(forward) << error;
  if (!forward) return nullptr;
  qxstandin::SlirpFarEndOptions slirp;
  slirp.nodeAddress = "10.0.2.15";
  slirp.forwards = {forward};
  if (forward80) {
    *forward80 = qxstandin::HostForward::open(0, 80, error);
    EXPECT_TRUE(*forward80) << error;
    if (!*forward80) return nullptr;
    slirp.forwards.push_back(*forward80);
  }
  return qxstandintest::startStandIn(
      standInConfig("10.0.2.15/24"), [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
}

// The checks made through either far end. base is "http://HOST:PORT".
void downloadRangeAuthUpload(TunnelDriver& driver, const CurlRunner& curl, const std::string& base) {
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  qxtest::writeFile(driver.Storage("big.bin"), data);
  const std::string auth = kUser + ":" + kPassword;

  // Download, byte for byte.
  auto whole = curl({"-sS", "-m", "60", "-u", auth, "-o", driver.File("got.bin"), "-w", "%{http_code}",
                     base + "/MyStorage/big.bin"});
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  EXPECT_EQ(whole.output, "200");
  EXPECT_TRUE(qxtest::readFile(driver.File("got.bin")) == data) << "the download differs";

  // A range: 206 with the exact bytes and Content-Range.
  auto range = curl({"-sS", "-m", "30", "-u", auth, "-r", "1000-1999", "-D", driver.File("range.head"), "-o",
                     driver.File("range.bin"), base + "/MyStorage/big.bin"});
  ASSERT_EQ(range.exitCode, 0) << range.output;
  const std::string head = qxtest::readFile(driver.File("range.head"));
  EXPECT_EQ(head.rfind("HTTP/1.1 206", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Range: bytes 1000-1999/" + std::to_string(data.size())), std::string::npos) << head;
  EXPECT_TRUE(qxtest::readFile(driver.File("range.bin")) == data.substr(1000, 1000));

  // No credentials.
  auto refused = curl({"-sS", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", base + "/MyStorage/big.bin"});
  ASSERT_EQ(refused.exitCode, 0) << refused.output;
  EXPECT_EQ(refused.output, "401");

  // Upload, then the file on disk.
  const std::string upload = pattern(512 * 1024 + 3).substr(7);
  qxtest::writeFile(driver.File("up load.bin"), upload);
  auto up = curl({"-sS", "-m", "60", "-u", auth, "-H", "Expect:", "-F", "File=@" + driver.File("up load.bin"),
                  "-o", "/dev/null", "-w", "%{http_code}", base + "/MyStorage/"});
  ASSERT_EQ(up.exitCode, 0) << up.output;
  EXPECT_EQ(up.output, "200");
  EXPECT_TRUE(qxtest::readFile(driver.Storage("up load.bin")) == upload) << "the upload differs";
}

TEST(ServerTunnel, ThroughTunDeviceInANamespace) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("curl") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs curl and ip";
  Namespace ns;
  ASSERT_TRUE(ns.ok());
  qxstandin::TunFarEndOptions tun{kDevice, ns.name()};
  auto standIn = qxstandintest::startStandIn(
      standInConfig("198.18.0.2/24"), [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  ASSERT_TRUE(standIn);

  TunnelDriver driver(*standIn, 0);
  ASSERT_TRUE(driver.WaitFor("tunnel port80 198.18.0.2:80", 30s)) << driver.Output();
  CurlRunner curl = [&ns](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns.name(), "curl"});
    return qxtest::runCommand(args, 90s);
  };
  downloadRangeAuthUpload(driver, curl, "http://198.18.0.2:8080");

  // A browser's burst: more clients at once than the connection cap, all
  // served (the listen queue holds those above the cap).
  qxtest::writeFile(driver.Storage("small.txt"), "small file");
  std::atomic<int> good{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 24; ++i)
    burst.emplace_back([&] {
      auto r = curl({"-sS", "-m", "30", "-u", kUser + ":" + kPassword, "http://198.18.0.2:8080/MyStorage/small.txt"});
      if (r.exitCode == 0 && r.output == "small file") good.fetch_add(1);
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(good.load(), 24);

  // A client that stops reading: the server gives up once a send has made
  // no progress for the read time-out (5 s here), so the client, reading
  // again later, gets only part of the file.
  const std::string stall =
      "import base64, socket, sys, time\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)\n"
      "s.connect(('198.18.0.2', 8080))\n"
      "token = base64.b64encode(sys.argv[1].encode()).decode()\n"
      "s.sendall(('GET /MyStorage/big.bin HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Basic ' + token + "
      "'\\r\\n\\r\\n').encode())\n"
      "time.sleep(8)\n"
      "got = 0\n"
      "try:\n"
      "    while True:\n"
      "        b = s.recv(65536)\n"
      "        if not b: break\n"
      "        got += len(b)\n"
      "except OSError:\n"
      "    pass\n"
      "print(got)\n";
  auto stalled = ns.inside({"/usr/bin/python3", "-c", stall, kUser + ":" + kPassword});
  ASSERT_EQ(stalled.exitCode, 0) << stalled.output;
  EXPECT_GT(std::atoll(stalled.output.c_str()), 0) << stalled.output;
  EXPECT_LT(std::atoll(stalled.output.c_str()), 3 * 1024 * 1024) << stalled.output;

  // Port 80 serves the public website without credentials.
  qxtest::writeFile(driver.Storage("../public_html/index.html"), "hello public");
  auto pub = curl({"-sS", "-m", "30", "http://198.18.0.2/"});
  EXPECT_EQ(pub.output, "hello public");

  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ServerTunnel, ThroughSlirpAndReconnectsAfterALostSession) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  const int hostPort = forward->hostPort();
  qxstandin::SlirpFarEndOptions slirp;
  slirp.nodeAddress = "10.0.2.15";
  slirp.forwards = {forward};
  // The first session is dropped by the server soon after it is up; the
  // driver connects again and the checks run on the second session.
  qxstandin::Config config = standInConfig("10.0.2.15/24");
  config.account("alice").sessionFaults[1].disconnectAfterMs = 1500;
  auto standIn = qxstandintest::startStandIn(
      config, [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);

  TunnelDriver driver(*standIn, 1);
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  ASSERT_TRUE(driver.WaitFor("tunnel lost", 20s)) << driver.Output();
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s, 2)) << driver.Output();
  EXPECT_EQ(driver.Count("tunnel port80"), 0) << "private mode opens 8080 only";
  CurlRunner curl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "curl");
    return qxtest::runCommand(args, 90s);
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(hostPort);
  downloadRangeAuthUpload(driver, curl, base);

  // The local listener serves the same folders: the file uploaded through
  // the tunnel is there.
  const std::string out = driver.Output();
  const size_t at = out.find("listening 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const int localPort = std::atoi(out.c_str() + at + 20);
  auto local = curl({"-sS", "-m", "30", "-u", kUser + ":" + kPassword, "-o", driver.File("local.bin"),
                     "http://127.0.0.1:" + std::to_string(localPort) + "/MyStorage/up%20load.bin"});
  ASSERT_EQ(local.exitCode, 0) << local.output;
  EXPECT_EQ(qxtest::readFile(driver.File("local.bin")), qxtest::readFile(driver.Storage("up load.bin")));

  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// A connect that fails says what went wrong, where and why: a broker
// nothing listens at (with the cause the network gives), a tunnel
// password the node service refuses.
TEST(ServerTunnel, AFailedConnectSaysWhatWhereAndWhy) {
  auto standIn = qxstandintest::startStandIn(standInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  qxtest::TempDir dir("srvtunfail");
  qxtest::writePrivateFile(dir.file("wrong-password"), "not-the-password\n");
  const std::string dead = std::to_string(standIn->ports().dead);
  const std::string deadBroker = "http://127.0.0.1:" + dead + "/broker";
  const struct {
    std::string extra, says;
  } cases[] = {
      {"tunnelBroker = " + deadBroker + "\n",
       "tunnel error 6 QX_ERROR_SESSION_ERROR the broker " + deadBroker +
           " cannot be reached: connection refused (nothing listens on 127.0.0.1 port " + dead + ")\n"},
      {"tunnelPasswordFile = " + dir.file("wrong-password") + "\n",
       "tunnel error 14 QX_ERROR_AUTH wrong tunnel account or password: the node service (the broker " +
           standIn->brokerUri(false) + ") refused the tunnel account \"alice\" with its password\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    TunnelDriver driver(*standIn, 1, 200, c.extra);
    EXPECT_TRUE(driver.WaitFor(c.says, 60s)) << driver.Output();
    const int status = driver.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
  }
}

// The tunnel listener's connections: sixteen clients trickle a head, a
// byte every 200 ms, through the host forward into every connection slot.
// The head's deadline frees them, so a plain GET behind them is answered;
// each trickler got 408 or a closed connection.
TEST(ServerTunnel, TrickledHeadsThroughSlirpAreCutOffAtTheHeadDeadline) {
  std::shared_ptr<qxstandin::HostForward> forward;
  auto standIn = startSlirpStandIn(forward);
  ASSERT_TRUE(standIn);
  constexpr int kHeadTimeoutMs = 1500;
  TunnelDriver driver(*standIn, 1, 200, "headTimeoutMs = " + std::to_string(kHeadTimeoutMs) + "\n");
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  qxtest::writeFile(driver.Storage("small.txt"), "small file");

  servertest::TricklingClients tricklers(forward->hostPort(), 16, 200ms);
  // The slots are taken once the bytes flow (slirp connects each client on
  // to the node as it comes).
  for (int i = 0; i < 250 && !tricklers.AllSentAtLeast(3); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tricklers.AllSentAtLeast(3));

  servertest::RawClient last(forward->hostPort());
  // kUser:kPassword in Basic form.
  ASSERT_TRUE(last.Send("GET /MyStorage/small.txt HTTP/1.0\r\nAuthorization: Basic "
                        "b3duZXJAZXhhbXBsZS5jb206cGE+Pnc/ZA==\r\n\r\n"));
  const std::string reply = last.ReadAll(std::chrono::milliseconds(kHeadTimeoutMs) + 20s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "the slots stayed held";
  EXPECT_EQ(reply.substr(reply.size() >= 10 ? reply.size() - 10 : 0), "small file");

  tricklers.WaitAllEnded(30s);
  tricklers.Stop();
  for (const auto& o : tricklers.Outcomes()) {
    EXPECT_TRUE(o.closed || !o.reply.empty()) << "a trickler still held its slot";
    if (!o.reply.empty()) {
      EXPECT_EQ(o.reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << o.reply;
    }
  }
  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// Through the tunnel listener too, a head that stops coming is answered
// 408, with its access line, when the read time-out ends before the
// head's allowance: one set shorter than the head's, or a head whose
// bytes earned it more time than one read waits. A connection that sends
// nothing is answered so too ("(0 bytes)"); a client that closes its side
// mid-head gets no reply and no line.
TEST(ServerTunnel, AHeadThatStopsComingThroughSlirpGets408AtTheReadTimeout) {
  std::shared_ptr<qxstandin::HostForward> forward;
  auto standIn = startSlirpStandIn(forward);
  ASSERT_TRUE(standIn);
  const struct {
    const char* what;
    int readTimeoutMs, headTimeoutMs;
    size_t bytes;  // of the head sent, then nothing
    bool closes;   // the client then ends its sending side: no reply, no access line
  } cases[] = {
      {"a read time-out shorter than the head's", 1000, 20000, 40, false},
      {"a head that earned more time than one read waits", 1500, 1000, 600, false},
      {"nothing at all", 1000, 20000, 0, false},
      {"a client that closes mid-head", 20000, 20000, 40, true},
  };
  for (const auto& c : cases) {
    TunnelDriver driver(*standIn, 1, 200,
                        "readTimeoutMs = " + std::to_string(c.readTimeoutMs) +
                            "\nheadTimeoutMs = " + std::to_string(c.headTimeoutMs) + "\n");
    ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << c.what << "\n" << driver.Output();
    std::string head = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
    head.resize(c.bytes, 'a');
    const auto t0 = std::chrono::steady_clock::now();
    servertest::RawClient client(forward->hostPort());
    ASSERT_TRUE(client.Connected()) << c.what;
    if (!head.empty()) {
      ASSERT_TRUE(client.Send(head)) << c.what;
    }
    if (c.closes) client.ShutdownSendForTest();
    bool closed = false;
    const std::string reply = client.ReadAll(std::chrono::milliseconds(c.readTimeoutMs) + 20s, &closed);
    EXPECT_TRUE(closed) << c.what;
    if (c.closes) {
      EXPECT_EQ(reply, "") << c.what;
      // The driver's stop waits for its connections: their lines are written by then.
      const int status = driver.Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
      const std::string log = qxtest::readFile(driver.Storage("accesslog.txt"));
      EXPECT_EQ(log.find("request head"), std::string::npos) << c.what << ": " << log;
      continue;
    }
    EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << c.what << ": " << reply;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.readTimeoutMs)) << c.what;
    const std::string log = qxtest::readFile(driver.Storage("accesslog.txt"));
    EXPECT_NE(log.find("] 408 request head not complete in time (" + std::to_string(c.bytes) + " bytes)"),
              std::string::npos)
        << c.what << ": " << log;
    const int status = driver.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
  }
}

// Through the tunnel listener (the SDK's sockets), a head larger than the
// request buffer is answered 431 and closed in order: the server ends its
// sending side and reads what the client still sends before it closes,
// instead of closing on unread bytes, which resets the connection.
TEST(ServerTunnel, AHeadTooLargeThroughSlirpGets431AndAnOrderlyClose) {
  std::shared_ptr<qxstandin::HostForward> forward;
  auto standIn = startSlirpStandIn(forward);
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 1, 200);
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  servertest::RawClient client(forward->hostPort());
  ASSERT_TRUE(client.Connected());
  // The client goes on sending while the reply comes (as a browser sends
  // its whole head before it reads), bytes that reach the node after the
  // reply among them.
  std::thread sender([&client] {
    std::string head = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
    head.resize(131072 + 192 * 1024, 'a');
    for (size_t at = 0; at < head.size(); at += 16384)
      if (!client.Send(head.substr(at, 16384))) break;
  });
  bool closed = false, reset = false;
  const std::string reply = client.ReadAll(20s, &closed, &reset);
  sender.join();
  const std::string status = "HTTP/1.0 431 Request Header Fields Too Large\r\n";
  EXPECT_EQ(reply.substr(0, status.size()), status) << reply.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(reset) << "the reply ended in a reset";
  client.Close();
  const int stopped = driver.Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << driver.Output();
  const std::string log = qxtest::readFile(driver.Storage("accesslog.txt"));
  EXPECT_NE(log.find("] 431 request head too large (no end within 131071 bytes)"), std::string::npos) << log;
}

// The tunnel listener reads heads and bodies with the same rules as the
// local one: a bad escape, a length beside Transfer-Encoding, chunked
// alone, bare LF line ends and another major version are refused in
// order (no reset) and nothing is stored; absolute-form and a leading
// empty line are served.
TEST(ServerTunnel, TheHeadAndFramingRulesHoldThroughSlirp) {
  std::shared_ptr<qxstandin::HostForward> forward;
  auto standIn = startSlirpStandIn(forward);
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 1, 200);
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  qxtest::writeFile(driver.Storage("ab.txt"), "the file ab");
  const std::string auth = "Authorization: Basic b3duZXJAZXhhbXBsZS5jb206cGE+Pnc/ZA==\r\n";
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"framed.txt\"\r\n\r\n"
                           "framed\r\n--B--\r\n";
  const std::string upload = "POST /MyStorage/ HTTP/1.1\r\nHost: 10.0.2.15\r\n" + auth +
                             "Content-Type: multipart/form-data; boundary=B\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", part.size());
  const std::string chunked = std::string(size) + "\r\n" + part + "\r\n0\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a bad escape", "GET /MyStorage/ab.txt% HTTP/1.1\r\nHost: 10.0.2.15\r\n" + auth + "\r\n", "400"},
      {"a length beside chunked",
       upload + "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunked.size()) + "\r\n\r\n" + chunked,
       "400"},
      {"chunked alone", upload + "Transfer-Encoding: chunked\r\n\r\n" + chunked, "411"},
      {"bare LF line ends", "GET /MyStorage/ab.txt HTTP/1.0\n\n", "400"},
      {"HTTP/2.0", "GET /MyStorage/ab.txt HTTP/2.0\r\nHost: 10.0.2.15\r\n" + auth + "\r\n", "505"},
      {"absolute-form", "GET http://10.0.2.15:8080/mynode/MyStorage/ab.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "200"},
      {"a leading empty line", "\r\nGET /MyStorage/ab.txt HTTP/1.0\r\n" + auth + "\r\n", "200"},
  };
  for (const auto& c : cases) {
    servertest::RawClient client(forward->hostPort());
    ASSERT_TRUE(client.Connected()) << c.what;
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    client.ShutdownSendForTest();
    bool closed = false, reset = false;
    const std::string reply = client.ReadAll(20s, &closed, &reset);
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.0 ") + c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_FALSE(reset) << c.what;
    EXPECT_EQ(reply.find("the file ab") != std::string::npos, std::string(c.status) == "200") << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(driver.Storage("framed.txt")));
  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// name escaped as the listing writes its links.
std::string Escaped(const std::string& name) { return qxtest::escapeUnreserved(name); }

// 85 kana: a name of 255 bytes of UTF-8, the longest a folder takes, whose
// link is 765 bytes once escaped. seed makes each one its own.
std::string KanaName(int seed) {
  std::string name;
  for (int i = 0; i < 85; ++i) {
    const unsigned code = 0x3041 + static_cast<unsigned>((i + seed) % 86);
    name += static_cast<char>(0xE0 | (code >> 12));
    name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    name += static_cast<char>(0x80 | (code & 0x3F));
  }
  return name;
}

// A file of the longest legal name, in a folder two folders of such names
// deep, goes the whole way through the web on both listeners: uploaded,
// listed, fetched by the listing's own link and deleted. Its links (about
// 2.3 KB) were past a 512-byte target limit: the file was stored and
// listed, and every request for it got a bare 400.
TEST(ServerTunnel, ALongNameInADeepFolderGoesTheWholeWayOnBothListeners) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  std::shared_ptr<qxstandin::HostForward> forward;
  auto standIn = startSlirpStandIn(forward);
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 1, 200);
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  const std::string out = driver.Output();
  const size_t at = out.find("listening 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string local = "http://127.0.0.1:" + std::to_string(std::atoi(out.c_str() + at + 20));
  const std::string tunnel = "http://127.0.0.1:" + std::to_string(forward->hostPort()) + "/mynode";

  const std::string outer = KanaName(1), inner = KanaName(2);
  const std::string folder = outer + "/" + inner + "/";
  std::filesystem::create_directories(driver.Storage(folder));
  const std::string folderUrl = "/MyStorage/" + Escaped(outer) + "/" + Escaped(inner) + "/";
  const std::string auth = kUser + ":" + kPassword;
  auto curl = [&](std::vector<std::string> args, const std::string& url, const std::string& bodyFile) {
    args.insert(args.begin(), {"curl", "-sS", "-m", "60", "-u", auth, "-o", bodyFile, "-w", "%{http_code}"});
    args.push_back(url);
    return qxtest::runCommand(args, 90s);
  };
  const struct {
    const char* listener;
    std::string base;
    int seed;
  } listeners[] = {{"the tunnel", tunnel, 3}, {"the local network", local, 4}};
  for (const auto& l : listeners) {
    const std::string name = KanaName(l.seed);
    ASSERT_EQ(name.size(), 255u);
    const std::string link = Escaped(name);
    const std::string content = std::string("sent through ") + l.listener;
    qxtest::writeFile(driver.File("upload.txt"), content);
    const std::string page = driver.File("page.html");

    auto up = curl({"-H", "Expect:", "-F", "File=@" + driver.File("upload.txt") + ";filename=" + name},
                   l.base + folderUrl, page);
    EXPECT_EQ(up.output, "200") << l.listener;
    EXPECT_EQ(qxtest::readFile(driver.Storage(folder + name)), content) << l.listener;

    auto listed = curl({}, l.base + folderUrl, page);
    EXPECT_EQ(listed.output, "200") << l.listener;
    EXPECT_NE(qxtest::readFile(page).find("<a href=\"" + link + "\""), std::string::npos) << l.listener;

    auto fetched = curl({}, l.base + folderUrl + link, page);
    EXPECT_EQ(fetched.output, "200") << l.listener;
    EXPECT_EQ(qxtest::readFile(page), content) << l.listener;

    auto deleted = curl({"--data", "eid=" + link + "&delete=Delete"}, l.base + folderUrl, page);
    EXPECT_EQ(deleted.output, "200") << l.listener;
    EXPECT_FALSE(std::filesystem::exists(driver.Storage(folder + name))) << l.listener;
  }
  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// The tunnel listener's two ports: more clients than slots trickle heads to
// port 80 and connect again whenever the head deadline cuts them off; a
// request on port 8080 still gets one of the freed slots within a few
// rounds of cut-offs. (The selector hands out ready sockets in the order
// their events queued, and one it handed out goes back to the end of that
// queue while it stays ready, so the two ports take turns.)
TEST(ServerTunnel, OwnersPortIsServedWhileClientsQueueOnThePublicPort) {
  std::shared_ptr<qxstandin::HostForward> forward, forward80;
  auto standIn = startSlirpStandIn(forward, &forward80);
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 0, 200, "headTimeoutMs = 500\n");
  ASSERT_TRUE(driver.WaitFor("tunnel port80 10.0.2.15:80", 30s)) << driver.Output();
  qxtest::writeFile(driver.Storage("small.txt"), "small file");

  servertest::TricklingClients tricklers(forward80->hostPort(), 48, 50ms, 1, /*reconnect=*/true);
  ASSERT_TRUE(tricklers.WaitCutOffs(2 * 16, 60s));
  servertest::RawClient owner(forward->hostPort());
  ASSERT_TRUE(owner.Send("GET /MyStorage/small.txt HTTP/1.0\r\nAuthorization: Basic "
                         "b3duZXJAZXhhbXBsZS5jb206cGE+Pnc/ZA==\r\n\r\n"));
  bool answered = false;
  const std::string reply = tricklers.ReadWhileCutOffs(owner, 10 * 16, &answered);
  EXPECT_TRUE(answered) << "no answer while ten rounds of public clients were cut off and let in";
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(reply.substr(reply.size() >= 10 ? reply.size() - 10 : 0), "small file");
  tricklers.Stop();
  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// Each console line of a request names the listener that served it and
// the address as the browser gave it, the node's prefix included: the
// tunnel's port 8080 and its public port 80, and the local network.
TEST(ServerTunnel, ConsoleLinesNameTheListenerAndTheAddressAsGiven) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  std::shared_ptr<qxstandin::HostForward> forward, forward80;
  auto standIn = startSlirpStandIn(forward, &forward80);
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 0, 200, "", true);
  ASSERT_TRUE(driver.WaitFor("tunnel port80 10.0.2.15:80", 30s)) << driver.Output();
  qxtest::writeFile(driver.Storage("a.txt"), "a");
  qxtest::writeFile(driver.Storage("../public_html/p.txt"), "p");
  const std::string out = driver.Output();
  const size_t at = out.find("listening 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string local = "http://127.0.0.1:" + std::to_string(std::atoi(out.c_str() + at + 20));
  const std::string tunnel = "http://127.0.0.1:" + std::to_string(forward->hostPort());
  const std::string public80 = "http://127.0.0.1:" + std::to_string(forward80->hostPort());
  const struct {
    std::string url;
    bool logIn;
    std::string line;
  } cases[] = {
      {tunnel + "/mynode/MyStorage/a.txt", true, "] tunnel 8080: served GET /mynode/MyStorage/a.txt\n"},
      {tunnel + "/MyStorage/a.txt", true, "] tunnel 8080: served GET /MyStorage/a.txt\n"},
      {tunnel + "/mynode/MyStorage/none.txt", true, "] tunnel 8080: refused GET /mynode/MyStorage/none.txt: 404 Not Found (nothing of that name is served here)\n"},
      {public80 + "/mynode/p.txt", false, "] tunnel 80 public: served GET /mynode/p.txt\n"},
      {public80 + "/none.txt", false, "] tunnel 80 public: refused GET /none.txt: 404 Not Found (nothing of that name is served here)\n"},
      {local + "/mynode/MyStorage/a.txt", true, "] local network: served GET /mynode/MyStorage/a.txt\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-sS", "-m", "30", "-o", "/dev/null", c.url};
    if (c.logIn) argv.insert(argv.begin() + 1, {"-u", kUser + ":" + kPassword});
    qxtest::runCommand(argv, 60s);
    EXPECT_TRUE(driver.WaitFor(c.line, 30s)) << c.url << "\n" << driver.Output();
  }
  const int status = driver.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
  // Every request's line names its listener.
  EXPECT_EQ(driver.Count(": served GET ") + driver.Count(": refused GET "), 6) << driver.Output();
  EXPECT_EQ(driver.Count("] served ") + driver.Count("] refused "), 0) << driver.Output();
}

// Both listeners wait a minute for a connection here; the stop wakes them
// (the tunnel listener's selector through its wake-up socket) instead of
// waiting that out.
TEST(ServerTunnel, StopDoesNotWaitOutTheAcceptWaits) {
  qxstandin::SlirpFarEndOptions slirp;
  slirp.nodeAddress = "10.0.2.15";
  auto standIn = qxstandintest::startStandIn(
      standInConfig("10.0.2.15/24"),
      [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);
  TunnelDriver driver(*standIn, 0, 60000);
  ASSERT_TRUE(driver.WaitFor("tunnel port80 10.0.2.15:80", 30s)) << driver.Output();
  // Let both accept loops settle into their waits.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const int status = driver.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// A broker that accepts and never answers holds the SDK's connect for its
// whole time-out (16 s and more): a stop in the middle of it ends the
// connect at once, as dovemark's does, instead of waiting it out.
TEST(ServerTunnel, AStopDuringAConnectToASilentBrokerIsPrompt) {
  auto standIn = qxstandintest::startStandIn(standInConfig("198.18.0.2/24"));
  ASSERT_TRUE(standIn);
  const std::string mute = "http://127.0.0.1:" + std::to_string(standIn->ports().mute) + "/broker";
  TunnelDriver driver(*standIn, 1, 200, "tunnelBroker = " + mute + "\n");
  // The connect is under way once the silent broker has its connection.
  ASSERT_TRUE(qxtest::waitUntil(
      [&] { return standIn->events().contains(qxstandin::Kind::Event, "mute listener: connection from port"); }, 60s))
      << driver.Output();
  const auto start = std::chrono::steady_clock::now();
  const int status = driver.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << driver.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << driver.Output();
}

// A far end that also notes every SYN the far end sends towards the node
// (source port and sequence number): the same one twice is a SYN sent again.
class SynNotingFarEnd : public qxstandin::FarEnd {
 public:
  struct Notes {
    std::mutex mu;
    std::map<std::pair<int, uint32_t>, int> syns;  // guarded by mu
    int resent() {
      std::lock_guard<std::mutex> lock(mu);
      int n = 0;
      for (const auto& [key, count] : syns) n += count - 1;
      return n;
    }
  };
  SynNotingFarEnd(std::unique_ptr<qxstandin::FarEnd> inner, std::shared_ptr<Notes> notes)
      : inner_(std::move(inner)), notes_(std::move(notes)) {}
  bool start(ToClient toClient, std::string& error) override {
    return inner_->start(
        [this, toClient](const uint8_t* p, size_t n, bool more) {
          Note(p, n);
          toClient(p, n, more);
        },
        error);
  }
  void deliver(const uint8_t* data, size_t size) override { inner_->deliver(data, size); }
  void stop() override { inner_->stop(); }

 private:
  void Note(const uint8_t* p, size_t n) {
    if (n < 20 || (p[0] >> 4) != 4 || p[9] != 6) return;
    const size_t ihl = (p[0] & 15u) * 4;
    if (n < ihl + 20 || (p[ihl + 13] & 0x12) != 0x02) return;
    const int port = p[ihl] << 8 | p[ihl + 1];
    const uint32_t seq = uint32_t(p[ihl + 4]) << 24 | uint32_t(p[ihl + 5]) << 16 | uint32_t(p[ihl + 6]) << 8 | p[ihl + 7];
    std::lock_guard<std::mutex> lock(notes_->mu);
    ++notes_->syns[{port, seq}];
  }
  std::unique_ptr<qxstandin::FarEnd> inner_;
  std::shared_ptr<Notes> notes_;
};

// 64 downloads at once through the forward, as a browser that opens many
// connections: all whole, and no SYN towards the node had to be sent again
// (a full listen queue in the node's stack drops it; slirp then waits its
// retransmission time, seconds, before trying again).
TEST(ServerTunnel, ParallelDownloadsThroughSlirpNeedNoSecondSyn) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  qxstandin::SlirpFarEndOptions slirp;
  slirp.forwards = {forward};
  auto notes = std::make_shared<SynNotingFarEnd::Notes>();
  auto standIn = qxstandintest::startStandIn(standInConfig("10.0.2.15/24"), [slirp, notes](const qxstandin::SessionInfo&) {
    return std::make_unique<SynNotingFarEnd>(qxstandin::makeSlirpFarEnd(slirp), notes);
  });
  ASSERT_TRUE(standIn);
  // 48 of the downloads wait for a slot; on a loaded machine (the sanitizer
  // trees) one that is being served may stall past the fixture's 5 s send
  // time-out, which is not what this test is about.
  TunnelDriver driver(*standIn, 1, 200, "readTimeoutMs = 120000\n");
  ASSERT_TRUE(driver.WaitFor("tunnel listening 10.0.2.15:8080", 30s)) << driver.Output();
  const std::string data = pattern(256 * 1024);
  qxtest::writeFile(driver.Storage("parallel.bin"), data);

  constexpr int kParallel = 64;
  std::vector<qxtest::CommandResult> results(kParallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      results[i] = qxtest::runCommand({"curl", "-sS", "-m", "120", "-u", kUser + ":" + kPassword, "-o",
                                       driver.File("p" + std::to_string(i)), "-w", "%{http_code}",
                                       "http://127.0.0.1:" + std::to_string(forward->hostPort()) + "/MyStorage/parallel.bin"},
                                      150s);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kParallel; ++i) {
    EXPECT_EQ(results[i].output, "200") << "download " << i;
    EXPECT_TRUE(qxtest::readFile(driver.File("p" + std::to_string(i))) == data) << "download " << i << " differs";
  }
  EXPECT_EQ(notes->resent(), 0) << "SYNs sent again towards the node";
  {
    std::lock_guard<std::mutex> lock(notes->mu);
    EXPECT_GE(notes->syns.size(), static_cast<size_t>(kParallel));
  }
}

}  // namespace
