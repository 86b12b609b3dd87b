// qx-standin as a program, checked with clients we did not write: curl
// posts the client's broker request over HTTPS, openssl s_client walks
// the handshake up to the challenge. It stops on a signal and on its time
// limit and leaves no listener behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "standin/wire_client.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/host_forward.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

std::map<std::string, int> readPorts(const std::string& text) {
  std::map<std::string, int> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  return out;
}

// Waits until the file holds the "ready" line.
std::string waitReady(const std::string& path, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = readFile(path);
    if (text.find("ready\n") != std::string::npos) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// A transcript file appears once its exchange has ended.
std::string waitFile(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return readFile(path);
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// The inodes of the sockets a process holds ("socket:[N]" in /proc/PID/fd).
std::set<unsigned long> socketsOf(pid_t pid) {
  std::set<unsigned long> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[64];
    const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

// The inodes of the TCP sockets that listen on port (IPv4 and IPv6).
std::set<unsigned long> listenersOn(int port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
        out.insert(inode);
    }
  }
  return out;
}

// The processes that still hold one of the sockets, as "PID socket:[N]".
std::vector<std::string> holdersOf(const std::set<unsigned long>& inodes) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return {"/proc cannot be read"};
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    for (unsigned long inode : socketsOf(pid))
      if (inodes.count(inode)) out.push_back(std::to_string(pid) + " socket:[" + std::to_string(inode) + "]");
  }
  ::closedir(d);
  return out;
}

// The stand-in's own sockets, taken while it runs: each reported port
// (but "dead", bound and never listening) listens on one of them.
std::set<unsigned long> ownSockets(pid_t pid, const std::map<std::string, int>& ports) {
  const std::set<unsigned long> own = socketsOf(pid);
  for (const auto& [name, port] : ports) {
    if (port <= 0 || name == "dead") continue;
    bool found = false;
    for (unsigned long inode : listenersOn(port)) found = found || own.count(inode) > 0;
    EXPECT_TRUE(found) << name << " (" << port << ") listens on none of the stand-in's sockets";
  }
  // The check after the stop sees them while they are open.
  EXPECT_FALSE(holdersOf(own).empty());
  return own;
}

// Once the stand-in has ended, no process holds any socket it had: no
// listener is left behind. A port it freed is free for anyone, and
// another program on the machine may take it at once (here one does,
// when it still can); so the check looks at the stand-in's own sockets,
// never at who answers on the port.
void expectAllClosed(const std::set<unsigned long>& own, const std::map<std::string, int>& ports) {
  ASSERT_GT(ports.count("broker_http") ? ports.at("broker_http") : 0, 0);
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(ports.at("broker_http")));
  if (::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ::listen(other, 4);
  EXPECT_TRUE(holdersOf(own).empty()) << ::testing::PrintToString(holdersOf(own));
  ::close(other);
}

class StandInProgram : public ::testing::Test {
 protected:
  StandInProgram() : pki(dir.path()) {}
  Child start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {QX_STANDIN_PROGRAM, "--cert", pki.good.certPath, "--key", pki.good.keyPath,
                                     "--ports-file", dir.file("ports")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options o;
    o.stdoutFile = dir.file("stdout");
    o.stderrFile = dir.file("stderr");
    return Child(argv, o);
  }
  TempDir dir;
  TestPki pki;
};

TEST_F(StandInProgram, CurlGetsTheFiveKeyLinesAndOpensslSeesTheChallenge) {
  if (!haveProgram("curl") || !haveProgram("openssl")) GTEST_SKIP() << "needs curl and openssl (scripts/install-deps.sh)";
  writeFile(dir.file("standin.conf"),
            "# two accounts\nbanner_version = 2\n\n[account alice]\npassword = secret\n"
            "[account bob]\npassword = pw\nbroker_error = 405\n");
  Child standIn = start({"--config", dir.file("standin.conf"), "--time-limit", "60", "--transcript-dir", dir.path()});
  std::string text = waitReady(dir.file("ports"));
  ASSERT_FALSE(text.empty()) << readFile(dir.file("stderr"));
  EXPECT_EQ(readFile(dir.file("stdout")), text);
  auto ports = readPorts(text);
  ASSERT_GT(ports["broker_https"], 0);
  ASSERT_GT(ports["session_tls"], 0);

  const std::string body =
      "request=server.ppp&client.name=qxprotocol.dll&client.product.version=1.0.0.1&client.protocol.version=2"
      "&client.ostype=WindowsMobile&self.account.name=alice&self.account.password=secret";
  auto curl = [&](const std::string& b) {
    return runCommand({"curl", "-sS", "--max-time", "10", "--cacert", pki.ca.certPath, "-H", "Host: 127.0.0.1", "-H",
                       "Connection: close", "-H", "Content-Type: text/plain", "--data-binary", b,
                       "https://127.0.0.1:" + std::to_string(ports["broker_https"]) + "/broker"});
  };
  auto r = curl(body);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "broker.name=qx-standin\r\nbroker.product.version=1.0.0.0\r\nbroker.protocol.version=2\r\n"
                      "server.ppp.ipaddr=127.0.0.1\r\nserver.ppp.port=" +
                          std::to_string(ports["session_tls"]) + "\r\n");
  r = curl("request=server.hub&self.account.name=bob&self.account.password=pw");
  EXPECT_EQ(r.output, "error=405\r\n");
  std::string broker1 = waitFile(dir.file("broker-1.txt"));
  EXPECT_NE(broker1.find("event password ok"), std::string::npos) << broker1;
  EXPECT_NE(broker1.find("self.account.password=<redacted>"), std::string::npos) << broker1;
  EXPECT_EQ(broker1.find("secret"), std::string::npos) << broker1;
  EXPECT_NE(waitFile(dir.file("broker-2.txt")).find("answering error 405"), std::string::npos);

  // openssl s_client turns each LF into CR LF (-crlf).
  Child::Options o;
  o.pipeStdin = true;
  o.stdoutFile = dir.file("s_client.out");
  o.stderrFile = dir.file("s_client.err");
  Child client({"openssl", "s_client", "-quiet", "-crlf", "-connect",
                "127.0.0.1:" + std::to_string(ports["session_tls"]), "-CAfile", pki.ca.certPath,
                "-verify_return_error"},
               o);
  auto waitFor = [&](const std::string& needle) {
    for (int i = 0; i < 250; ++i) {
      if (readFile(dir.file("s_client.out")).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("QXStandin/1.0.0.0/PPP/2/200 OK\r\n")) << readFile(dir.file("s_client.err"));
  client.writeStdin("UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/2\n");
  ASSERT_TRUE(waitFor("200 OK\r\n"));
  client.writeStdin("USER alice\n");
  ASSERT_TRUE(waitFor("200 <"));
  std::string out = readFile(dir.file("s_client.out"));
  std::string challenge = out.substr(out.find("200 <") + 5);
  challenge = challenge.substr(0, challenge.find('>'));
  EXPECT_EQ(challenge.size(), 32u) << out;
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  client.stop();
  std::string session1 = waitFile(dir.file("session-1.txt"));
  EXPECT_NE(session1.find("c1 command USER alice"), std::string::npos) << session1;
  EXPECT_NE(session1.find("session ended"), std::string::npos) << session1;

  // SIGTERM: it ends on its own, and every listener is gone.
  const std::set<unsigned long> own = ownSockets(standIn.pid(), ports);
  ASSERT_EQ(::kill(standIn.pid(), SIGTERM), 0);
  int status = standIn.wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectAllClosed(own, ports);
}

TEST_F(StandInProgram, StopsOnSigintAndOnItsTimeLimit) {
  {
    Child standIn = start({"--account", "alice=secret"});
    auto ports = readPorts(waitReady(dir.file("ports")));
    ASSERT_GT(ports["session_plain"], 0);
    // A session in progress does not hold the stop up.
    WireClient c;
    ASSERT_TRUE(c.connect(ports["session_plain"]));
    EXPECT_FALSE(c.readSome().empty());
    const std::set<unsigned long> own = ownSockets(standIn.pid(), ports);
    ASSERT_EQ(::kill(standIn.pid(), SIGINT), 0);
    int status = standIn.wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    c.readAll(2000);
    EXPECT_TRUE(c.eof());
    expectAllClosed(own, ports);
  }
  {
    ::unlink(dir.file("ports").c_str());
    auto t0 = std::chrono::steady_clock::now();
    // Long enough to read its sockets after "ready" on a loaded machine.
    Child standIn = start({"--time-limit", "5", "--mode", "hub"});
    auto ports = readPorts(waitReady(dir.file("ports")));
    ASSERT_GT(ports["broker_http"], 0);
    const std::set<unsigned long> own = ownSockets(standIn.pid(), ports);
    int status = standIn.wait(60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
    expectAllClosed(own, ports);
  }
}

TEST_F(StandInProgram, ExampleConfigurationLoads) {
  Child standIn = start({"--config", std::string(QX_SOURCE_DIR) + "/tools/standin/example.conf", "--set",
                         "time_limit=30"});
  auto ports = readPorts(waitReady(dir.file("ports")));
  ASSERT_GT(ports["session_tls"], 0) << readFile(dir.file("stderr"));
}

// The libslirp forwards are open before "ready": one on a port another
// program holds ends the start with the reason; the ports the others got
// (0: any free port) are reported with the listeners', an IPv6 forward's
// ([::1], to the node's IPv6 address) under its own name. Until a
// session takes them they answer for an offline node.
TEST_F(StandInProgram, ForwardsAreOpenBeforeReady) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t size = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &size);
  const std::string held = std::to_string(ntohs(sa.sin_port));
  {
    Child standIn = start({"--slirp-forward", "0:8080", "--slirp-forward", held + ":80"});
    const int status = standIn.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(readFile(dir.file("stderr")).find("cannot forward 127.0.0.1:" + held + ": Address already in use"),
              std::string::npos)
        << readFile(dir.file("stderr"));
    EXPECT_EQ(readFile(dir.file("stdout")).find("ready"), std::string::npos) << readFile(dir.file("stdout"));
    EXPECT_NE(::access(dir.file("ports").c_str(), F_OK), 0) << "ports file written";
  }
  ::close(holder);

  Child standIn = start({"--slirp-forward", "0:8080", "--slirp-forward", "0:80", "--slirp-node6", "fec0::1",
                         "--slirp-forward6", "0:8080", "--slirp-udp-forward", "0:53", "--slirp-udp-forward6", "0:53",
                         "--time-limit", "60"});
  auto ports = readPorts(waitReady(dir.file("ports")));
  ASSERT_GT(ports["slirp_forward_8080"], 0) << readFile(dir.file("stderr"));
  ASSERT_GT(ports["slirp_forward_80"], 0);
  ASSERT_GT(ports["slirp_forward6_8080"], 0);
  ASSERT_GT(ports["slirp_udp_forward_53"], 0);
  ASSERT_GT(ports["slirp_udp_forward6_53"], 0);
  EXPECT_NE(ports["slirp_forward_8080"], ports["slirp_forward_80"]);
  // No session holds the forwards yet: curl hears at once that the node
  // is offline, on both web ports.
  if (!haveProgram("curl")) GTEST_SKIP() << "needs curl (scripts/install-deps.sh)";
  for (const char* name : {"slirp_forward_8080", "slirp_forward_80"}) {
    auto r = runCommand({"curl", "-sS", "-m", "20", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(ports[name]) + "/"},
                        30s);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.output;
    EXPECT_EQ(r.output, std::string(qxstandin::HostForward::kOfflineText) + "\n503") << name;
  }
}

TEST_F(StandInProgram, RefusesBadSettings) {
  writeFile(dir.file("bad.conf"), "[account alice]\nUSER.action = explode\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--config", dir.file("bad.conf")}, "bad.conf:2: bad action for USER.action: explode"},
      {{"--set", "nonsense=1"}, "unknown setting: nonsense"},
      {{"--mode", "ethernet"}, "mode must be ppp or hub"},
      {{"--config", dir.file("missing.conf")}, "cannot open"},
      {{"--slirp-forward", "70000:80"}, "--slirp-forward wants HOSTPORT[:NODEPORT]"},
      {{"--slirp-forward", "18080:0"}, "--slirp-forward wants HOSTPORT[:NODEPORT]"},
      {{"--slirp-forward6", "0:80"}, "--slirp-forward6 needs --slirp-node6"},
      {{"--slirp-udp-forward6", "0:53"}, "--slirp-udp-forward6 needs --slirp-node6"},
      {{"--slirp-udp-forward", "70000"}, "--slirp-udp-forward wants HOSTPORT[:NODEPORT]"},
      {{"--no-such-option"}, "unknown option --no-such-option"},
      {{"--config"}, "missing value for --config"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QX_STANDIN_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runCommand(argv, 10s);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace qxtest
