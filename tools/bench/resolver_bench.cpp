// Answer times of the SDK's name look-ups through the tunnel against
// glibc's getaddrinfo, both asking the same dnsmasq: dnsmasq runs in the
// network namespace of a TUN far end (root), the SDK's queries cross the
// tunnel, glibc's come from a thread that joined the namespace (its
// resolver state pointed at dnsmasq). A UDP echo in the namespace gives
// the tunnel's own round trip in the same run. Rows, interleaved round by
// round so that load falls on all alike:
//   tunnel round trip   64-byte SDK datagram to the echo and back
//   glibc uncached      getaddrinfo of a new name, A only
//   SDK uncached        GetAddrInfo of a new name, family 2 (one A query)
//   SDK cached          GetAddrInfo of a name asked before (no packet)
// Prints median, 90th percentile and extremes in microseconds.
//
//   resolver_bench [--rounds N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/sdk/quexway_sdk.h"
#include "tests/sdk/sdk_fixture.h"
#include "tools/bench/bench_setup.h"
#include "tests/support/test_netns.h"
#include "tools/standin/tun_far_end.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(const std::vector<double>& sorted, double p) {
  const size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void Row(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("| %-18s | %6zu | %9.0f | %9.0f | %9.0f | %9.0f |\n", name, us.size(), Percentile(us, 0.5),
              Percentile(us, 0.9), us.front(), us.back());
}

// Runs jobs on one thread inside the namespace: getaddrinfo there asks
// dnsmasq, and the UDP echo lives there.
class NamespaceThread {
 public:
  explicit NamespaceThread(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (ok_) {
        // glibc's resolver state, per thread: dnsmasq only, one try.
        res_init();
        _res.nscount = 1;
        _res.nsaddr_list[0].sin_family = AF_INET;
        _res.nsaddr_list[0].sin_port = htons(53);
        ::inet_pton(AF_INET, "198.19.0.1", &_res.nsaddr_list[0].sin_addr);
        _res.retry = 1;
      }
      Loop();
    });
  }
  ~NamespaceThread() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Runs the job there and waits for it.
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(lock_);
    job_ = std::move(job);
    wake_.notify_all();
    wake_.wait(lock, [this] { return !job_; });
  }
  bool ok() {
    Run([] {});
    return ok_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      wake_.notify_all();
    }
  }
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool stop_ = false;
  std::atomic<bool> ok_{false};
};

// A UDP echo on 198.19.0.1:7 inside the namespace.
class Echo {
 public:
  explicit Echo(NamespaceThread& inside) {
    inside.Run([this] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7);
      ::inet_pton(AF_INET, "198.19.0.1", &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
    });
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      char buffer[2048];
      for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0 || buffer[0] == 'q') return;
        ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~Echo() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qxsdktest;
  int rounds = 2000;
  const char* usage =
      "usage: resolver_bench [--rounds N]\n"
      "Times name look-ups through the tunnel (uncached and cached) against glibc's\n"
      "getaddrinfo asking the same dnsmasq, beside the tunnel's round trip. Needs root.\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else qx::bench::usage(std::string("unknown argument ") + argv[i], usage);
  }
  if (!qxtest::isRoot()) qx::bench::fail("needs root");
  // Past this point errors return rather than exit, so that the namespace
  // and dnsmasq go with their owners.

  qxtest::TunNamespace ns("qxresbench", "qxrb0", 1500, qxtest::Ipv6Setup{false, true});
  if (!ns.ok()) return std::fprintf(stderr, "resolver_bench: namespace\n"), 1;
  Kstn::QX::ScopedTimings quick(quickTimings());
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = "198.18.0.2/24";
  config.account("alice").dns = {"198.19.0.1"};
  qxstandin::TunFarEndOptions tun{ns.device(), ns.name()};
  auto standIn = startStandIn(config, [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  if (!standIn) return std::fprintf(stderr, "resolver_bench: stand-in\n"), 1;
  IQuexwaySdk& sdk = *QuexwayCreator::CreateSingletonSdk();
  sdk.Initialise(QX_MODE_PPP);
  configureSdk(sdk, *standIn);
  if (sdk.Connect() != 1) return std::fprintf(stderr, "resolver_bench: Connect: %d\n", sdk.GetLastError()), 1;

  qxtest::TempDir dir;
  qxtest::Child::Options options;
  options.stdoutFile = dir.file("dnsmasq.log");
  options.stderrFile = "=";
  qxtest::Child dnsmasq({"ip", "netns", "exec", ns.name(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                         "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=198.19.0.1", "--port=53",
                         "--pid-file=" + dir.file("dnsmasq.pid"), "--log-facility=-",
                         "--address=/wild.test/198.18.0.30"},
                        options);
  NamespaceThread inside(ns.name());
  if (!inside.ok()) return std::fprintf(stderr, "resolver_bench: setns\n"), 1;
  Echo echo(inside);
  if (!echo.ok()) return std::fprintf(stderr, "resolver_bench: echo\n"), 1;

  auto glibcLookup = [&inside](const std::string& name) {
    int r = -1;
    inside.Run([&] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* list = nullptr;
      r = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
      if (list != nullptr) ::freeaddrinfo(list);
    });
    return r;
  };
  auto sdkLookup = [&sdk](const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    const int r = sdk.GetAddrInfo(name.c_str(), nullptr, &hints, &list);
    sdk.FreeAddrInfo(list);
    return r;
  };
  // dnsmasq is up once glibc gets an answer.
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (glibcLookup("ready.wild.test") != 0 && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (glibcLookup("ready.wild.test") != 0) return std::fprintf(stderr, "resolver_bench: dnsmasq\n"), 1;
  if (sdkLookup("cached.wild.test") != 0) return std::fprintf(stderr, "resolver_bench: SDK look-up\n"), 1;

  IQuexwaySocket* socket = sdk.CreateSocket(QX_SOCKET_DGRAM, 0);
  if (socket == nullptr) return std::fprintf(stderr, "resolver_bench: socket\n"), 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  ::inet_pton(AF_INET, "198.19.0.1", &to.sin_addr);

  std::vector<double> tunnel, glibc, uncached, cached;
  const uint64_t sentBefore = Kstn::QX::Sdk::ProcessSdk().Resolver().QueriesSent();
  uint64_t cachedPackets = 0;
  char payload[64] = "x";
  const int warmup = 50;
  for (int i = 0; i < warmup + rounds; ++i) {
    const bool keep = i >= warmup;
    auto t0 = Clock::now();
    char back[128];
    if (socket->SendTo(payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof payload ||
        socket->Recv(back, sizeof back, 0) != sizeof payload)
      return std::fprintf(stderr, "resolver_bench: echo round trip failed\n"), 1;
    if (keep) tunnel.push_back(Micros(Clock::now() - t0));

    t0 = Clock::now();
    if (glibcLookup("g" + std::to_string(i) + ".wild.test") != 0)
      return std::fprintf(stderr, "resolver_bench: glibc look-up failed\n"), 1;
    if (keep) glibc.push_back(Micros(Clock::now() - t0));

    t0 = Clock::now();
    if (sdkLookup("s" + std::to_string(i) + ".wild.test") != 0)
      return std::fprintf(stderr, "resolver_bench: SDK look-up failed: %d\n", sdk.GetLastError()), 1;
    if (keep) uncached.push_back(Micros(Clock::now() - t0));

    const uint64_t sent = Kstn::QX::Sdk::ProcessSdk().Resolver().QueriesSent();
    // Keep the name recently used so that it stays cached.
    t0 = Clock::now();
    if (sdkLookup("cached.wild.test") != 0) return std::fprintf(stderr, "resolver_bench: cached look-up\n"), 1;
    if (keep) cached.push_back(Micros(Clock::now() - t0));
    cachedPackets += Kstn::QX::Sdk::ProcessSdk().Resolver().QueriesSent() - sent;
  }
  std::printf("| row | samples | median µs | p90 µs | min µs | max µs |\n|---|---|---|---|---|---|\n");
  Row("tunnel round trip", tunnel);
  Row("glibc uncached", glibc);
  Row("SDK uncached", uncached);
  Row("SDK cached", cached);
  std::printf("queries sent: %llu (uncached rounds %d); packets of cached look-ups: %llu\n",
              static_cast<unsigned long long>(Kstn::QX::Sdk::ProcessSdk().Resolver().QueriesSent() - sentBefore),
              warmup + rounds, static_cast<unsigned long long>(cachedPackets));
  delete socket;
  sdk.Disconnect();
  return 0;
}
