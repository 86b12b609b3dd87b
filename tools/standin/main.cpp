// qx-standin: the node-service stand-in as a program.
//
//   qx-standin [--config FILE] [--set KEY=VALUE]... [--account NAME=PASSWORD]...
//              [--account-set NAME KEY=VALUE]... [--session-set K KEY=VALUE]...
//              [--mode ppp|hub] [--banner-version N|none] [--cert FILE --key FILE]
//              [--time-limit SECONDS] [--ports-file FILE] [--transcript-dir DIR]
//              [--accounts-file FILE] [--slirp-forward HOSTPORT[:NODEPORT]]... [--slirp-node6 ADDRESS]
//              [--slirp-forward6 HOSTPORT[:NODEPORT]]...
//              [--slirp-udp-forward HOSTPORT[:NODEPORT]]...
//              [--slirp-udp-forward6 HOSTPORT[:NODEPORT]]... [--tun DEVICE[@NETNS]]
//
// Beside the broker and session server it runs the account web API and
// mail relay (HTTPS, with --cert/--key) and the product site (HTTP); their
// users are [user MAIL] sections (see example.conf). Sign-up keys, which
// the real service mails, are printed on stderr. With --accounts-file the
// accounts and users live in FILE from run to run (account_book.h): read
// after the other settings, rewritten at the start and at every change.
// A log-in of an account that has a session ends the older session
// (new_login_ends_older = no keeps both); the stand-in says so on stderr.
//
// With --slirp-forward every session's far end is libslirp (no root
// needed) instead of the echo: 127.0.0.1:HOSTPORT reaches the node's
// NODEPORT (default 8080); HOSTPORT 0 takes any free port. The flag may be
// repeated, one forward each. The node's address must then lie inside
// slirp's network: give the account "--account-set NAME ipaddr=10.0.2.15/24".
// --slirp-node6 names the node's IPv6 address inside slirp's fec0::/64
// (an account with "ipaddr=fec0::/64" gets fec0::1), and --slirp-forward6
// forwards [::1]:HOSTPORT to it ("slirp_forward6_NODEPORT=HOSTPORT").
// --slirp-udp-forward and --slirp-udp-forward6 do the same for UDP
// ("slirp_udp_forward_NODEPORT=HOSTPORT"): datagrams to the host port reach
// the node's port and its answers return to their sender. The forwards
// reach the address of whichever session is up (its IPADDR); a session
// whose address lies outside slirp's network is refused with the reason.
// The product site's page (GET /) lists the forwards to ports 8080 and 80.
// With --tun the far end is the kernel behind an existing TUN device (in
// network namespace NETNS when given; needs root), as the tests use it.
//
// Flags apply after the file, in their order. Once every listener and
// forward is open it prints one "name=port" line a listener (a forward:
// "slirp_forward_NODEPORT=HOSTPORT") and then "ready" on stdout, and writes
// the same lines to the ports file. A listener or forward that cannot be
// opened ends it before that, with the reason on stderr and status 1;
// a bad flag or setting with status 2. Errors of the far end during the
// run go to stderr, each text once. It stops on SIGINT, SIGTERM or its time
// limit, closing every listener and connection.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/standin/host_forward.h"
#include "tools/standin/slirp_far_end.h"
#include "tools/standin/standin.h"
#include "tools/standin/tun_far_end.h"

namespace {

const char kUsage[] =
    "usage: qx-standin [--config FILE] [--set KEY=VALUE]... [--account NAME=PASSWORD]...\n"
    "                  [--account-set NAME KEY=VALUE]... [--session-set K KEY=VALUE]...\n"
    "                  [--mode ppp|hub] [--banner-version N|none] [--cert FILE --key FILE]\n"
    "                  [--time-limit SECONDS] [--ports-file FILE] [--transcript-dir DIR]\n"
    "                  [--accounts-file FILE]\n"
    "                  [--slirp-forward HOSTPORT[:NODEPORT]]... [--slirp-node6 ADDRESS]\n"
    "                  [--slirp-forward6 HOSTPORT[:NODEPORT]]...\n"
    "                  [--slirp-udp-forward HOSTPORT[:NODEPORT]]... [--slirp-udp-forward6 HOSTPORT[:NODEPORT]]...\n"
    "                  [--tun DEVICE[@NETNS]]\n"
    "The node-service stand-in: broker, tunnel session server, account web API and a\n"
    "far end (echo; libslirp with --slirp-forward; a TUN device with --tun, as root).\n"
    "Prints its ports, then \"ready\". --accounts-file keeps the accounts and users\n"
    "(sign-ups, changed passwords) in FILE from run to run.\n";

// Far-end errors on stderr, stamped, each text once: a node that connects
// again every few seconds into the same failure would repeat it.
class ErrorLog {
 public:
  void operator()(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (seen_.size() >= 256 || !seen_.insert(text).second) return;
    qxstandin::printStamped(text);
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

bool splitKeyValue(const std::string& text, std::string& key, std::string& value) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

// "H" or "H:N": H a port from 0 (any free port) to 65535, N from 1.
bool parseForward(const std::string& text, int& hostPort, int& nodePort) {
  auto port = [](const std::string& t, int& out, int least) {
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(t);
    return out >= least && out <= 65535;
  };
  nodePort = 8080;
  auto colon = text.find(':');
  if (colon == std::string::npos) return port(text, hostPort, 0);
  return port(text.substr(0, colon), hostPort, 0) && port(text.substr(colon + 1), nodePort, 1);
}

bool writePortsFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << text)) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qxstandin;
  ::signal(SIGPIPE, SIG_IGN);
  // Every thread blocks the stop signals; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Config config;
  bool slirp = false;
  struct Forward {
    int hostPort = 0, nodePort = 0;
    bool ipv6 = false, udp = false;
  };
  std::vector<Forward> forwards;
  std::string nodeAddress6;
  std::optional<TunFarEndOptions> tun;
  auto fail = [](const std::string& why, int status = 2) {
    std::cerr << "qx-standin: " << why << "\n";
    return status;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) { return i + n < argc; };
    std::string err, key, value;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--config" && need(1)) {
      err = loadConfigFile(config, argv[++i]);
    } else if (a == "--set" && need(1)) {
      if (!splitKeyValue(argv[++i], key, value)) return fail(std::string("bad --set ") + argv[i]);
      err = applySetting(config, "", key, value);
    } else if ((a == "--slirp-forward" || a == "--slirp-forward6" || a == "--slirp-udp-forward" ||
                a == "--slirp-udp-forward6") &&
               need(1)) {
      Forward f;
      f.ipv6 = a.back() == '6';
      f.udp = a.find("-udp-") != std::string::npos;
      if (!parseForward(argv[++i], f.hostPort, f.nodePort)) return fail(a + " wants HOSTPORT[:NODEPORT]");
      forwards.push_back(f);
      slirp = true;
    } else if (a == "--slirp-node6" && need(1)) {
      nodeAddress6 = argv[++i];
    } else if (a == "--tun" && need(1)) {
      const std::string spec = argv[++i];
      const size_t at = spec.find('@');
      tun = TunFarEndOptions{spec.substr(0, at), at == std::string::npos ? "" : spec.substr(at + 1)};
      if (tun->device.empty()) return fail("--tun wants DEVICE[@NETNS]");
    } else if (a == "--account" && need(1)) {
      if (!splitKeyValue(argv[++i], key, value)) return fail("--account wants NAME=PASSWORD");
      err = applySetting(config, "account " + key, "password", value);
    } else if (a == "--account-set" && need(2)) {
      std::string name = argv[++i];
      if (!splitKeyValue(argv[++i], key, value)) return fail(std::string("bad --account-set ") + argv[i]);
      err = applySetting(config, "account " + name, key, value);
    } else if (a == "--session-set" && need(2)) {
      std::string number = argv[++i];
      if (!splitKeyValue(argv[++i], key, value)) return fail(std::string("bad --session-set ") + argv[i]);
      err = applySetting(config, "session " + number, key, value);
    } else if ((a == "--mode" || a == "--banner-version" || a == "--cert" || a == "--key" || a == "--time-limit" ||
                a == "--ports-file" || a == "--transcript-dir" || a == "--accounts-file") &&
               need(1)) {
      static const std::pair<const char*, const char*> keys[] = {
          {"--mode", "mode"}, {"--banner-version", "banner_version"}, {"--cert", "cert"},
          {"--key", "key"},   {"--time-limit", "time_limit"},         {"--ports-file", "ports_file"},
          {"--transcript-dir", "transcript_dir"}, {"--accounts-file", "accounts_file"}};
      for (const auto& [flag, k] : keys)
        if (a == flag) err = applySetting(config, "", k, argv[++i]);
    } else {
      const bool known = std::string(kUsage).find("[" + a + " ") != std::string::npos;
      std::cerr << "qx-standin: " << (known ? "missing value for " : "unknown option ") << a << "\n" << kUsage;
      return 2;
    }
    if (!err.empty()) return fail(err);
  }

  FarEndFactory farEnds;
  std::string forwardPorts;
  if (slirp && tun) return fail("--tun and --slirp-forward exclude each other");
  if (tun) farEnds = [options = *tun](const SessionInfo&) { return makeTunFarEnd(options); };
  if (slirp) {
    SlirpFarEndOptions slirpOptions;
    slirpOptions.nodeAddress6 = nodeAddress6;
    for (const Forward& f : forwards) {
      if (f.ipv6 && nodeAddress6.empty()) return fail((f.udp ? "--slirp-udp-forward6" : "--slirp-forward6") + std::string(" needs --slirp-node6"));
      std::string error;
      auto forward = HostForward::open(f.hostPort, f.nodePort, error, f.ipv6, f.udp);
      if (!forward) return fail(error, 1);
      slirpOptions.forwards.push_back(forward);
      forwardPorts += std::string(f.udp ? "slirp_udp_forward" : "slirp_forward") + (f.ipv6 ? "6_" : "_") +
                      std::to_string(f.nodePort) + "=" + std::to_string(forward->hostPort()) + "\n";
      if (!f.udp && !f.ipv6 && (f.nodePort == 8080 || f.nodePort == 80))
        config.api.siteLinks.emplace_back(f.nodePort == 8080 ? "everything, with a log-in" : "the public website",
                                          "http://127.0.0.1:" + std::to_string(forward->hostPort()) + "/");
    }
    auto errors = std::make_shared<ErrorLog>();
    slirpOptions.onError = [errors](const std::string& text) { (*errors)(text); };
    farEnds = [slirpOptions](const SessionInfo& session) {
      return makeSlirpFarEnd(slirpOptionsFor(slirpOptions, session));
    };
  }
  // Sign-up mails go to the console: there is no mail server to send them.
  config.api.console = true;
  StandIn standIn(config, farEnds);
  std::string error;
  if (!standIn.start(error)) return fail(error, 1);
  std::string text = standIn.portsText() + forwardPorts + "ready\n";
  if (!config.portsFile.empty() && !writePortsFile(config.portsFile, text)) {
    standIn.stop();
    return fail("cannot write " + config.portsFile, 1);
  }
  std::cout << text << std::flush;

  timespec limit{config.timeLimitSec, 0};
  int sig = config.timeLimitSec > 0 ? sigtimedwait(&stopSignals, nullptr, &limit) : sigwaitinfo(&stopSignals, nullptr);
  while (sig < 0 && errno == EINTR)
    sig = config.timeLimitSec > 0 ? sigtimedwait(&stopSignals, nullptr, &limit) : sigwaitinfo(&stopSignals, nullptr);
  std::cerr << "qx-standin: stopping (" << (sig > 0 ? strsignal(sig) : "time limit") << ")\n";
  standIn.stop();
  return 0;
}
