// The threads behind the local listener: connections served by threads
// that are reused (never more than the cap, idle ones ending after their
// time and at the stop), an accept loop that sleeps while it waits for a
// connection or for room under the cap, and a stop that wakes it wherever
// it waits instead of waiting its accept wait out.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/server/web_listener.h"
#include "raw_client.h"
#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using dovemark::server::kMaxLiveConnections;
using Clock = std::chrono::steady_clock;

// This process's threads of the given name, and the voluntary context
// switches they made so far (each one a wake-up after a sleep).
struct NamedThreads {
  int count = 0;
  long switches = 0;
};
NamedThreads Threads(const std::string& name) {
  NamedThreads out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm = qxtest::readFile(task + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    ++out.count;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.switches += std::stol(line.substr(24));
  }
  closedir(d);
  return out;
}

// The fewest voluntary switches the accept threads made in any of a few
// half-seconds: a thread asleep until it is needed makes none (or one, for
// a late step of its start-up), one that looks again every few
// milliseconds makes a hundred or more in each.
long QuietestAcceptHalfSecond() {
  long fewest = -1;
  for (int i = 0; i < 5 && (fewest < 0 || fewest > 2); ++i) {
    const long before = Threads("http-accept").switches;
    std::this_thread::sleep_for(500ms);
    const long made = Threads("http-accept").switches - before;
    if (fewest < 0 || made < fewest) fewest = made;
  }
  return fewest;
}

const char kRequest[] = "GET /MyStorage/a.txt HTTP/1.0\r\nAuthorization: Basic ";

class ConnectionThreadsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    MakeFile(Storage("a.txt"), "served");
  }
  dovemark::server::ConnectionThreads& Pool() { return service_->Context().connectionThreads; }
  bool WaitLive(int n) {
    for (int i = 0; i < 500; ++i) {
      if (service_->Context().liveConnections.load() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A whole request on a connection of its own; the reply's status line.
  std::string Fetch() {
    RawClient client(service_->Port());
    client.Send(std::string(kRequest) + kToken + "\r\n\r\n");
    const std::string reply = client.ReadAll(10s);
    return reply.substr(0, reply.find("\r\n"));
  }
};

TEST_F(ConnectionThreadsTest, OneThreadServesConnectionsOneAfterAnother) {
  StartServer();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Fetch(), "HTTP/1.0 200 OK") << i;
    // Back to idle once its connection is done, and no second thread.
    ASSERT_TRUE(Pool().WaitCounts(1, 1, 10000)) << i;
  }
  EXPECT_EQ(Threads("http-connection").count, 1);
}

TEST_F(ConnectionThreadsTest, AtMostTheCapBusyAndTheNextConnectionTakesAFreedThread) {
  settings_.readTimeoutMs = 30000;
  StartServer();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kMaxLiveConnections; ++i) held.push_back(std::make_unique<RawClient>(service_->Port()));
  ASSERT_TRUE(WaitLive(kMaxLiveConnections));
  ASSERT_TRUE(Pool().WaitCounts(kMaxLiveConnections, 0, 10000));

  // Capped: the next client waits in the listen queue, and the accept
  // loop sleeps until a connection ends instead of looking again and again.
  RawClient next(service_->Port());
  ASSERT_TRUE(next.Send(std::string(kRequest) + kToken + "\r\n\r\n"));
  EXPECT_EQ(next.ReadAll(700ms), "");
  EXPECT_LE(QuietestAcceptHalfSecond(), 2);
  EXPECT_EQ(service_->Context().liveConnections.load(), kMaxLiveConnections);

  held[0]->Close();
  const std::string reply = next.ReadAll(10s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  // Served by the thread the closed connection freed.
  EXPECT_LE(Pool().GetCounts().threads, kMaxLiveConnections);
  EXPECT_EQ(Threads("http-connection").count, Pool().GetCounts().threads);
  held.clear();
  ASSERT_TRUE(WaitLive(0));
  EXPECT_TRUE(Pool().WaitCounts(kMaxLiveConnections, kMaxLiveConnections, 10000));
}

TEST_F(ConnectionThreadsTest, IdleThreadsEndAfterTheirTimeAndAtTheStop) {
  struct Case {
    const char* name;
    int idleMs;
    bool stop;  // end them by stopping the server instead of waiting
  };
  for (const Case c : {Case{"idle time", 300, false}, Case{"stop", 600000, true}}) {
    SCOPED_TRACE(c.name);
    settings_.connectionThreadIdleMs = c.idleMs;
    StartServer();
    {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>(service_->Port()));
      ASSERT_TRUE(WaitLive(4));
      for (auto& client : clients) client->Send(std::string(kRequest) + kToken + "\r\n\r\n");
      for (auto& client : clients) EXPECT_EQ(client->ReadAll(10s).substr(0, 15), "HTTP/1.0 200 OK");
    }
    ASSERT_TRUE(WaitLive(0));
    if (c.stop) {
      ASSERT_TRUE(Pool().WaitCounts(4, 4, 10000));
      ASSERT_TRUE(service_->Stop(15000));
    }
    EXPECT_TRUE(Pool().WaitCounts(0, 0, 20000)) << Pool().GetCounts().threads;
    for (int i = 0; i < 100 && Threads("http-connection").count > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Threads("http-connection").count, 0);
    service_.reset();
  }
}

TEST_F(ConnectionThreadsTest, StopWakesTheAcceptLoopWhereverItWaits) {
  // A stop that waited its accept wait out would take a minute.
  settings_.acceptWaitMs = 60000;
  settings_.readTimeoutMs = 60000;
  struct Case {
    const char* name;
    int held;  // connections kept open while the stop comes
  };
  for (const Case c : {Case{"waiting for a connection", 0}, Case{"waiting for room under the cap", kMaxLiveConnections}}) {
    SCOPED_TRACE(c.name);
    StartServer();
    dovemark::server::LocalWebServer listener(service_->Context(), settings_.acceptWaitMs);
    ASSERT_TRUE(listener.Start());
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.held; ++i) held.push_back(std::make_unique<RawClient>(listener.Port()));
    ASSERT_TRUE(WaitLive(c.held));
    // Asleep meanwhile: no wake-ups of either accept loop.
    EXPECT_LE(QuietestAcceptHalfSecond(), 2);
    const auto start = Clock::now();
    listener.RequestStop();
    listener.WaitStopped();
    EXPECT_LT(Clock::now() - start, 20s);
    held.clear();
    ASSERT_TRUE(WaitLive(0));
    const auto stopStart = Clock::now();
    ASSERT_TRUE(service_->Stop(15000));
    EXPECT_LT(Clock::now() - stopStart, 20s);
    service_.reset();
  }
}

}  // namespace
}  // namespace servertest
