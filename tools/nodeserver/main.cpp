// nodeserver: runs the node server on the local network from a
// configuration file (folders, account, bind address and ports), until
// SIGINT or SIGTERM. It prints the bound ports on stdout:
//   listening 127.0.0.1:PORT
//   port80 127.0.0.1:PORT      (when a port-80 stand-in is configured)
// and the user-interface notices (upload done, upload error) as lines
// starting with "ui ". With "tunnel = 1" it also serves inside the tunnel
// (see tunnel_runner.h for its lines). With --events it also tells a
// person at a terminal what happens, stamped and in words, on stderr
// (see app/server/console_events.h). At SIGINT or SIGTERM it waits for
// the open connections for the read time-out and 5 s more, shuts down
// those still open, and prints "stopped" once they have ended.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/server/console_events.h"
#include "app/server/local_service.h"
#include "app/server/program_folder_claim.h"
#include "app/server/server_setup.h"
#include "platform/fs/device_folders.h"
#include "platform/http/http_client.h"
#include "platform/instance/single_instance.h"
#include "platform/text/collation.h"
#include "tools/nodeserver/driver_config.h"
#include "tools/nodeserver/tunnel_runner.h"

namespace {

using namespace dovemark::server;

const char kUsage[] =
    "usage: nodeserver [--events] CONFIG\n"
    "Runs the node server from a configuration file (tools/nodeserver/nodeserver.conf.example\n"
    "lists every key; a relative assetsFrom is taken from the file's folder)\n"
    "until SIGINT or SIGTERM; prints its ports and notices on stdout.\n"
    "  --events   also print what happens, stamped and in words, on stderr\n";

// Prints what the main window would show; never blocks the caller for
// longer than one line of output.
class ConsoleUi : public IServiceUi {
 public:
  void OnServiceCommand(int id, int value) override {
    if (id == CMD_STATUS) Print("ui status " + std::to_string(value));
  }
  // The events' lines of an upload come through the log's echo.
  void OnUploadDone(const std::string& path) override { Print("ui upload-done " + path); }
  void OnUploadError(const std::string& text) override { Print("ui upload-error " + text); }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::mutex lock_;
};

// Takes the program folder (the lock dovemark takes) before anything
// touches its logs; false, said, when another process holds it.
bool ClaimProgramFolder(platform::instance::SingleInstance& instance, const std::string& folder) {
  const ProgramFolderClaim claim = dovemark::server::ClaimProgramFolder(instance, folder, false);
  if (claim.claim != platform::instance::Claim::kFirst) {
    std::fprintf(stderr, "nodeserver: %s\n", claim.said.c_str());
    return false;
  }
  // A second start of dovemark's phone program is told there is no window.
  std::string error;
  if (!instance.Listen({}, error)) std::fprintf(stderr, "nodeserver: not answering second starts: %s\n", error.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool withEvents = false;
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--events") {
      withEvents = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "nodeserver: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (configPath.empty()) {
      configPath = a;
    } else {
      std::fprintf(stderr, "nodeserver: one configuration file only\n%s", kUsage);
      return 2;
    }
  }
  if (configPath.empty()) {
    std::fprintf(stderr, "nodeserver: no configuration file\n%s", kUsage);
    return 2;
  }
  nodeserver::DriverConfig config;
  std::string error;
  if (!nodeserver::LoadDriverConfig(configPath, config, error)) {
    std::fprintf(stderr, "nodeserver: %s\n", error.c_str());
    return 2;
  }

  // libcurl's global set-up (a failed tunnel's broker is reached again to
  // tell why) is not safe beside other threads: it runs first.
  platform::http::GlobalInit();
  // SIGPIPE never ends the program; SIGINT and SIGTERM are taken by sigwait.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platform::fs::PhoneFs fs(config.deviceRoot);
  // MyStorage and the program folder (the system log) are the owner's
  // alone, as in dovemark; the folders are made, or only looked at, by
  // the same rule (a link on the way refused, a private folder found open
  // shut, one another user owns or controls the way to refused).
  std::vector<std::string> folderNotes;
  const std::vector<platform::fs::DeviceFolder> folders = {
      {config.account.myStorageFolder, true, false, "folder.MyStorage"},
      {config.account.publicFolder, false, true, "folder.public_html"},
      {config.account.cardFolder, false, false, "folder.StorageCard"},
      {config.account.authFolder, false, false, "folder.auth"},
      {config.programFolder, true, false, "programFolder"},
  };
  if (!(config.createFolders ? platform::fs::MakeDeviceFolders(fs, folders, error, &folderNotes)
                             : platform::fs::CheckDeviceFolders(fs, folders, error, &folderNotes))) {
    std::fprintf(stderr, "nodeserver: %s\n", error.c_str());
    return 2;
  }
  for (const std::string& note : folderNotes) std::fprintf(stderr, "nodeserver: %s\n", note.c_str());
  // One program per program folder, as dovemark: a second server on the
  // same folder would move the first's logs aside and take its tunnel.
  platform::instance::SingleInstance instance;
  if (!ClaimProgramFolder(instance, fs.HostPath(config.programFolder))) return 1;
  // Without them the file manager's page still works, unstyled: said, as
  // the program says it.
  if (!config.assetsFrom.empty()) {
    const auto copied = platform::fs::CopyMissingFiles(config.assetsFrom, fs, config.account.authFolder);
    if (!copied.listed)
      std::fprintf(stderr, "nodeserver: the file manager's page goes without its files: %s%s\n", copied.error.c_str(),
                   copied.targetReached ? " (set assetsFrom)" : "");
    for (const std::string& failed : copied.failed)
      std::fprintf(stderr, "nodeserver: the file manager's page goes without %s\n", failed.c_str());
  }

  std::unique_ptr<ConsoleEvents> events;
  if (withEvents) {
    events = std::make_unique<ConsoleEvents>([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
  }
  // The echo is set for as long as the events live (the service's last log
  // line comes from its destructor, which runs before this one's).
  struct EchoScope {
    explicit EchoScope(ConsoleEvents* e) { LogBuffer::Process().SetEcho(e); }
    ~EchoScope() { LogBuffer::Process().SetEcho(nullptr); }
  } echoScope(events.get());
  // Lists in another order than a person expects are said once, in the
  // system log (and so with --events on stderr).
  platform::text::SetCollationNotice([](const std::string& text) { LogBuffer::Process().Write(kLogSystem, text); });
  ConsoleUi ui;
  if (config.settings.port != 0)
    config.account.localUrl = WithListenerPort(config.account.localUrl, config.settings.port);
  LocalService service(config.account, config.settings, config.deviceRoot, config.programFolder, ui,
                       LogBuffer::Process());
  if (!service.Start(&error)) {
    std::fprintf(stderr, "nodeserver: cannot listen on %s:%d: %s\n", config.settings.bindAddress.c_str(),
                 config.settings.port, error.c_str());
    return 1;
  }
  service.State().SetLocalUrl(WithListenerPort(config.account.localUrl, service.Port()));
  ui.Print("listening " + config.settings.bindAddress + ":" + std::to_string(service.Port()));
  if (service.Port80() > 0) ui.Print("port80 " + config.settings.bindAddress + ":" + std::to_string(service.Port80()));

  std::unique_ptr<nodeserver::TunnelRunner> tunnel;
  if (config.tunnel.enabled) {
    tunnel = std::make_unique<nodeserver::TunnelRunner>(
        config.tunnel, service.Context(), [&ui](const std::string& line) { ui.Print(line); }, events.get());
    if (!tunnel->Start(&error)) {
      std::fprintf(stderr, "nodeserver: %s\n", error.c_str());
      service.Stop(config.settings.readTimeoutMs + 5000);
      return 2;
    }
  }

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  if (tunnel) tunnel->Stop();
  // The stop ends the connections that outlast the drain (a client that
  // reads a large file slowly would hold the program for as long as it
  // reads); "stopped" is said once they have ended.
  const bool idle = service.Stop(config.settings.readTimeoutMs + 5000);
  const bool stuck = service.Context().liveConnections.load() > 0;
  if (events) events->Stopped();
  ui.Print("stopped");
  if (stuck) {
    // A connection that not even a shutdown ends still uses the service
    // and its threads: no destructor may run beside it.
    std::fflush(stderr);
    _exit(1);
  }
  return idle ? 0 : 1;
}
