// The time the service needs to bring a tunnel session up and take it
// down again: startTunnelSession (broker over HTTPS, session over TLS,
// authentication, the address on the stack) followed by Disconnect,
// against the in-process node-service stand-in on loopback. Two rows:
// the stand-in answering in the one-line form, where the client waits the
// protocol's quiet period after each reply that may still go on, and in
// the multi-line form, where every reply ends with its "." line. Prints
// the median, the 95th percentile and the extremes in milliseconds.
//
//   session_bench [--rounds N] [--warmup N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/server/service/tunnel_session.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/standin.h"

namespace {

const char kUsage[] = "usage: session_bench [--rounds N] [--warmup N]\n";

double Percentile(const std::vector<double>& sorted, double p) {
  const size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Milliseconds of each measured round, sorted; empty after a failure.
std::vector<double> Measure(const qxtest::TestPki& pki, bool multiLine, int rounds, int warmup) {
  qxstandin::Config config;
  config.certFile = pki.good.certPath;
  config.keyFile = pki.good.keyPath;
  config.account("alice").password = "secret";
  config.faults.multiLineReplies = multiLine;
  qxstandin::StandIn standIn(config);
  std::string error;
  if (!standIn.start(error)) {
    std::fprintf(stderr, "session_bench: stand-in: %s\n", error.c_str());
    return {};
  }
  dovemark::server::TunnelSessionOptions options;
  options.caText = pki.ca.cert;
  const std::string broker = standIn.brokerUri(true);
  std::vector<double> ms;
  for (int i = 0; i < warmup + rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    auto* sdk = dovemark::server::startTunnelSession("alice", "secret", broker, options, code);
    if (sdk == nullptr) {
      std::fprintf(stderr, "session_bench: round %d: %s (%d)\n", i, dovemark::server::tunnelErrorText().c_str(), code);
      return {};
    }
    sdk->Disconnect();
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= warmup) ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100, warmup = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((a == "--rounds" || a == "--warmup") && i + 1 < argc) {
      const int n = std::atoi(argv[++i]);
      if (n < (a == "--rounds" ? 1 : 0)) {
        std::fprintf(stderr, "session_bench: bad number for %s: %s\n%s", a.c_str(), argv[i], kUsage);
        return 2;
      }
      (a == "--rounds" ? rounds : warmup) = n;
    } else {
      std::fprintf(stderr, "session_bench: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  qxtest::TempDir dir("session-bench");
  qxtest::TestPki pki(dir.path());
  std::printf("startTunnelSession + Disconnect, TLS broker and session on loopback, %d rounds after %d to warm up\n",
              rounds, warmup);
  std::printf("| replies | median | 95th percentile | min | max |\n|---|---|---|---|---|\n");
  for (bool multiLine : {false, true}) {
    const std::vector<double> ms = Measure(pki, multiLine, rounds, warmup);
    if (ms.empty()) return 1;
    std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n", multiLine ? "multi-line form" : "one-line form",
                Percentile(ms, 0.5), Percentile(ms, 0.95), ms.front(), ms.back());
  }
  return 0;
}
