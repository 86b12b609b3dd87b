// qxprobe: connects the tunnel session client to a node service (the local
// stand-in in tests), prints what the session negotiated, exchanges N echo
// frames and disconnects. Exits 0 on success; on failure it prints the
// error's class, text and code and exits 1 (2 for bad arguments).
//
//   qxprobe --broker URI [--ca FILE] --account NAME --password-file FILE
//           [--mode ppp|hub] [--plain-session] [--proxy HOST:PORT
//           [--proxy-user USER --proxy-password-file FILE]] [--frames N]
//           [--timeout SECONDS]
//
// Passwords are read from files (or QXPROBE_PASSWORD) so that they never
// show in the process list.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/exceptions.h"
#include "lib/client/hub_client.h"
#include "lib/client/ppp_client.h"
#include "platform/fs/phone_fs.h"

namespace {

using namespace Kstn::QX::Protocol;
using namespace Kstn::System::Net;

// Defaults when a flag is absent: ppp mode, 10 echo frames and a 30-second wait. An empty string
// means its option was not given.
struct Options {
  std::string broker, caFile, account, passwordFile, mode = "ppp";
  bool plainSession = false;
  std::string proxy, proxyUser, proxyPasswordFile;
  int frames = 10;
  int timeoutSeconds = 30;
};

// Printed to stdout for --help. On a bad argument it goes to stderr after the reason.
const char kUsage[] =
    "usage: qxprobe --broker URI [--ca FILE] --account NAME --password-file FILE\n"
    "        [--mode ppp|hub] [--plain-session] [--proxy HOST:PORT [--proxy-user USER\n"
    "        --proxy-password-file FILE]] [--frames N] [--timeout SECONDS]\n"
    "Connects the tunnel session client to a node service and reports what it saw.\n";

// Every bad-argument path ends the process here with status 2, so callers never continue after
// calling it.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "qxprobe: %s\n%s", why, kUsage);
  std::exit(2);
}

// A password file holds the password on its first line.
std::string readSecret(const std::string& path, const char* what) {
  std::string text;
  // An unreadable file counts as a bad argument: it exits through usage with status 2, not 1.
  if (!platform::fs::ReadWholeFile(path, text)) usage((std::string("cannot read the ") + what + " file").c_str());
  // Keeps only the text before the first CR or LF, so a trailing line break is not part of the
  // password. For example, "pw\r\n" gives "pw", and a file with no line break is returned whole.
  auto end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

// Accepts only a whole decimal number from 0 to 1000000 with nothing after it. Inputs such as
// "12x", "" or "-1" end in usage with "bad " and the name passed in.
int toInt(const char* text, const char* what) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000) usage((std::string("bad ") + what).c_str());
  return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop does not read it again as a flag. A
    // flag given last with no value ends in usage.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    // Exits as soon as it is reached, so arguments after it are never checked.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--broker") o.broker = value();
    else if (a == "--ca") o.caFile = value();
    else if (a == "--account") o.account = value();
    else if (a == "--password-file") o.passwordFile = value();
    else if (a == "--mode") o.mode = value();
    else if (a == "--plain-session") o.plainSession = true;
    else if (a == "--proxy") o.proxy = value();
    else if (a == "--proxy-user") o.proxyUser = value();
    else if (a == "--proxy-password-file") o.proxyPasswordFile = value();
    else if (a == "--frames") o.frames = toInt(value(), "frame count");
    else if (a == "--timeout") o.timeoutSeconds = toInt(value(), "time-out");
    else usage(("unknown argument " + a).c_str());
  }
  // These checks run after every argument is read, so flags may come in any order.
  if (o.broker.empty() || o.account.empty()) usage("--broker and --account are required");
  if (o.mode != "ppp" && o.mode != "hub") usage("--mode is ppp or hub");
  // The variable only has to exist here; run reads its value when no password file is given.
  if (o.passwordFile.empty() && !std::getenv("QXPROBE_PASSWORD")) usage("--password-file (or QXPROBE_PASSWORD) is required");
  return o;
}

// Collects echoed data frames; the null frame marks the end of the session.
class Echoes {
 public:
  // Trampoline handed to the client together with the Echoes object as context; each frame, or the
  // final null, goes to Take.
  static void Sink(TunnelFrame* frame, void* context) { static_cast<Echoes*>(context)->Take(frame); }

  // The predicate also becomes true when the session ends, so the size is checked again. The
  // result is true only when at least count payloads arrived within the limit.
  bool WaitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [&] { return payloads_.size() >= count || ended_; }) &&
           payloads_.size() >= count;
  }
  // Returns a copy taken under the lock, so the caller can compare it while the sink keeps
  // running.
  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> g(lock_);
    return payloads_;
  }

 private:
  // Data frames (type 0) are kept in arrival order. Other types are dropped but still wake the
  // waiter.
  void Take(TunnelFrame* frame) {
    std::lock_guard<std::mutex> g(lock_);
    if (frame == nullptr) ended_ = true;
    else if (frame->type == 0) payloads_.emplace_back(reinterpret_cast<const char*>(frame->payload), frame->length);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
  bool ended_ = false;
};

// Prints one line on stderr and gives the exit status 1.
int fail(const char* type, const char* message, int code) {
  std::fprintf(stderr, "qxprobe: %s: %s (code %d)\n", type, message, code);
  return 1;
}

int run(const Options& o) {
  std::unique_ptr<CQXClient> client;
  // parse allows only ppp or hub, so every other value here means ppp.
  if (o.mode == "hub") client = std::make_unique<CQXHubClient>();
  else client = std::make_unique<CQXPppClient>();
  Echoes echoes;
  client->SetFrameSink(&Echoes::Sink, &echoes);
  client->SetBrokerURI(o.broker);
  client->SetAccount(o.account);
  const char* envPassword = std::getenv("QXPROBE_PASSWORD");
  // A password file takes precedence; the environment variable is used only when no file was
  // given.
  client->SetPassword(o.passwordFile.empty() ? std::string(envPassword) : readSecret(o.passwordFile, "password"));
  client->SetSessionSSL(!o.plainSession);
  // One PEM file serves as the CA for both the broker and the session.
  if (!o.caFile.empty()) {
    std::string pem;
    if (!platform::fs::ReadWholeFile(o.caFile, pem)) usage("cannot read the CA file");
    client->SetBrokerCACert(pem);
    client->SetSessionCACert(pem);
  }
  if (!o.proxy.empty()) {
    // Splits at the last colon, so "proxy.local:3128" gives host "proxy.local" and port 3128.
    // toInt allows up to 1000000; the next line narrows that to 1–65535.
    auto colon = o.proxy.rfind(':');
    if (colon == std::string::npos) usage("--proxy is HOST:PORT");
    int port = toInt(o.proxy.c_str() + colon + 1, "proxy port");
    if (port < 1 || port > 65535) usage("bad proxy port");
    client->SetProxyHost(o.proxy.substr(0, colon));
    client->SetProxyPort(static_cast<uint16_t>(port));
    // Proxy credentials are set only when a user is given. The proxy password file must then be
    // readable, or usage exits.
    if (!o.proxyUser.empty()) {
      client->SetProxyUser(o.proxyUser);
      client->SetProxyPassword(readSecret(o.proxyPasswordFile, "proxy password"));
    }
  }

  // A failed connect throws; main turns the exception into the error line.
  client->connect(false);
  // One "key value" line per negotiated setting, then one line per route and DNS server, flushed
  // so a reader sees them before the echo phase.
  std::printf("mode %s\nversion %u\naddress %s\nprefix %u\n", o.mode.c_str(), client->GetProtocolVersion(),
              client->GetTunnelAddress().c_str(), client->GetPrefixLength());
  for (const auto& r : client->GetRoutes()) std::printf("route %s\n", r.c_str());
  for (const auto& d : client->GetDnsServers()) std::printf("dns %s\n", d.c_str());
  std::fflush(stdout);

  std::vector<std::string> sent;
  for (int i = 0; i < o.frames; ++i) {
    // Each payload carries its index, so frame 3 is "qxprobe echo 3", and the final comparison can
    // detect reordering.
    std::string payload = "qxprobe echo " + std::to_string(i);
    TunnelFrame* frame = client->AllocFrame();
    if (frame == nullptr) {
      client->disconnect();
      // Running out of frames ends the run with code -1 after disconnecting.
      return fail("qxprobe", "no free frame", -1);
    }
    frame->type = 0;
    frame->length = static_cast<uint16_t>(payload.size());
    std::memcpy(frame->payload, payload.data(), payload.size());
    client->QueueFrame(frame);
    sent.push_back(payload);
  }
  // Every frame is queued before the wait, so the time-out covers the whole batch.
  bool echoed = echoes.WaitFor(sent.size(), std::chrono::seconds(o.timeoutSeconds));
  auto got = echoes.Payloads();
  client->disconnect();
  // Comparing whole vectors demands the exact count, content and order. The code printed is how
  // many payloads arrived.
  if (!echoed || got != sent) return fail("qxprobe", "echo frames missing or out of order", static_cast<int>(got.size()));
  std::printf("echoed %zu frames\ndisconnected\n", sent.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Called outside the try: parse exits by itself on bad arguments.
  Options o = parse(argc, argv);
  try {
    return run(o);
  } catch (const CQXProtocolException& e) {
    // Each exception class gets its own label: protocol errors are "session", socket errors
    // "transport", and utility errors "broker URI".
    return fail("session", e.GetMessage(), e.GetCode());
  } catch (const CSocketLibException& e) {
    return fail("transport", e.GetMessage(), e.GetCode());
  } catch (const Kstn::Util::CUtilException& e) {
    return fail("broker URI", e.GetMessage(), e.GetCode());
  }
}
