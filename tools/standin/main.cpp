// qx-standin: the node-service stand-in as a program.
//
//   qx-standin [--config FILE] [--set KEY=VALUE]... [--account NAME=PASSWORD]...
//              [--account-set NAME KEY=VALUE]... [--session-set K KEY=VALUE]...
//              [--mode ppp|hub] [--banner-version N|none] [--cert FILE --key FILE]
//              [--time-limit SECONDS] [--ports-file FILE] [--transcript-dir DIR]
//              [--slirp-forward HOSTPORT[:NODEPORT]]
//
// Beside the broker and session server it runs the account web API and
// mail relay (HTTPS, with --cert/--key) and the product site (HTTP); their
// users are [user MAIL] sections (see example.conf). Sign-up keys, which
// the real service mails, are printed on stderr.
//
// With --slirp-forward every session's far end is libslirp (no root
// needed) instead of the echo: 127.0.0.1:HOSTPORT reaches the node's
// NODEPORT (default 8080). The node's address must then lie inside slirp's
// network: give the account "--account-set NAME ipaddr=10.0.2.15/24".
//
// Flags apply after the file, in their order. Once every listener is open
// it prints one "name=port" line a listener and then "ready" on stdout
// (and writes the same lines to the ports file). It stops on SIGINT,
// SIGTERM or its time limit, closing every listener and connection.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/standin/slirp_far_end.h"
#include "tools/standin/standin.h"

namespace {

void usage() {
  std::cerr << "usage: qx-standin [--config FILE] [--set KEY=VALUE]... [--account NAME=PASSWORD]...\n"
               "                  [--account-set NAME KEY=VALUE]... [--session-set K KEY=VALUE]...\n"
               "                  [--mode ppp|hub] [--banner-version N|none] [--cert FILE --key FILE]\n"
               "                  [--time-limit SECONDS] [--ports-file FILE] [--transcript-dir DIR]\n"
               "                  [--slirp-forward HOSTPORT[:NODEPORT]]\n";
}

bool splitKeyValue(const std::string& text, std::string& key, std::string& value) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

// "H" or "H:N", each a port from 1 to 65535.
bool parseForward(const std::string& text, qxstandin::SlirpFarEndOptions& options) {
  auto port = [](const std::string& t, int& out) {
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(t);
    return out >= 1 && out <= 65535;
  };
  auto colon = text.find(':');
  if (colon == std::string::npos) return port(text, options.hostPort);
  return port(text.substr(0, colon), options.hostPort) && port(text.substr(colon + 1), options.guestPort);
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
  SlirpFarEndOptions slirpOptions;
  auto fail = [](const std::string& why) {
    std::cerr << "qx-standin: " << why << "\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) { return i + n < argc; };
    std::string err, key, value;
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--config" && need(1)) {
      err = loadConfigFile(config, argv[++i]);
    } else if (a == "--set" && need(1)) {
      if (!splitKeyValue(argv[++i], key, value)) return fail(std::string("bad --set ") + argv[i]);
      err = applySetting(config, "", key, value);
    } else if (a == "--slirp-forward" && need(1)) {
      if (!parseForward(argv[++i], slirpOptions)) return fail("--slirp-forward wants HOSTPORT[:NODEPORT]");
      slirp = true;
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
                a == "--ports-file" || a == "--transcript-dir") &&
               need(1)) {
      static const std::pair<const char*, const char*> keys[] = {
          {"--mode", "mode"}, {"--banner-version", "banner_version"}, {"--cert", "cert"},
          {"--key", "key"},   {"--time-limit", "time_limit"},         {"--ports-file", "ports_file"},
          {"--transcript-dir", "transcript_dir"}};
      for (const auto& [flag, k] : keys)
        if (a == flag) err = applySetting(config, "", k, argv[++i]);
    } else {
      usage();
      return 2;
    }
    if (!err.empty()) return fail(err);
  }

  FarEndFactory farEnds;
  if (slirp) farEnds = [slirpOptions](const SessionInfo&) { return makeSlirpFarEnd(slirpOptions); };
  // Sign-up mails go to the console: there is no mail server to send them.
  config.api.console = true;
  StandIn standIn(config, farEnds);
  std::string error;
  if (!standIn.start(error)) return fail(error);
  std::string text = standIn.portsText() + "ready\n";
  if (!config.portsFile.empty() && !writePortsFile(config.portsFile, text)) {
    standIn.stop();
    return fail("cannot write " + config.portsFile);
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
