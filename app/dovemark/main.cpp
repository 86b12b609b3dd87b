// dovemark: the node server. It reads its settings file. When the file
// names an account web API, the program is the phone application: its
// screens (a window when a display opens, the model alone otherwise),
// the start-up and the log-in thread, which runs the service
// (phone_program.h). Without one, the file hands the service its inputs
// and the program runs it until SIGTERM or SIGINT (Ctrl-C), printing one
// stamped line an event. A stop by signal is orderly and ends with status
// 0; a service that ends by itself (no internet connection) with 1; bad
// settings or arguments with 2. Once the service has stopped, the process
// ends with _exit, as the phone program does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/dovemark/console.h"
#include "app/dovemark/phone_account.h"
#include "app/dovemark/phone_program.h"
#include "app/dovemark/settings.h"
#include "app/server/program_folder_claim.h"
#include "app/server/server_setup.h"
#include "app/server/service/vanq_main.h"
#include "platform/fs/device_folders.h"
#include "platform/installer/shipped_files.h"
#include "platform/instance/single_instance.h"
#include "platform/netinfo/device_events.h"
#include "platform/netinfo/network_helper.h"
#include "platform/netinfo/wireless_lan_probe.h"
#include "platform/http/http_client.h"
#include "platform/thread/thread.h"

namespace {

using namespace dovemark;

// The usage, naming the settings example where this program finds it:
// the installed one beside an installation, the sources' in a build tree.
std::string Usage(const std::string& example) {
  return "usage: dovemark [--headless] [--script FILE] SETTINGS\n"
         "       dovemark --help\n"
         "\n"
         "Runs the node server: the local listener, and the tunnel through the\n"
         "node service while the tunnel account is accepted. Stops in order on\n"
         "SIGTERM or Ctrl-C. SETTINGS holds \"key = value\" lines; the example\n"
         "lists every key:\n"
         "  " + example + "\n"
         "\n"
         "With an account web API in SETTINGS (accountApiBase) it is the phone\n"
         "application: it logs in to the account service, writes the start and\n"
         "login pages, and shows a window when a display opens, else its\n"
         "screens run alone and print what they show. Without one it is the\n"
         "node server alone, on the account the settings give.\n"
         "  --headless     no window, even with a display\n"
         "  --script FILE  drive the screens from FILE (one command a line)\n"
         "\n"
         "Environment:\n"
         "  DOVEMARK_PORT_SETTING  where a program that writes SETTINGS at every\n"
         "                 start takes the local port from (scripts/run.sh:\n"
         "                 DOVEMARK_PORT): a port that cannot be had names it\n"
         "                 instead of SETTINGS' \"port\"\n";
}

// What to do when the local listener cannot have its port: change the
// settings file's "port", unless whoever wrote the file takes the port
// from a setting of its own and writes the file again at every start.
std::string ListenerHint(const std::string& settingsPath) {
  const char* from = std::getenv("DOVEMARK_PORT_SETTING");
  if (from && *from) return std::string("stop the program that holds the port, or set ") + from + " to another port";
  return "stop the program that holds the port, or change \"port\" (or \"bind\", an address of this machine) in " +
         settingsPath;
}

// The device's folders as the settings name them, made (createFolders =
// 1) or only looked at, by one rule either way: refused with the reason
// (a link on a folder's way, with the setting that leads out of it; a
// private folder that would shut the device root or the public website;
// a device root that is the machine's root; a private or public folder
// another user owns, or whose way such a user owns or may write), and
// each private folder found open shut, in notes. MyStorage and the
// program folder (the profile, the system log, the registry) are the
// owner's alone; the public folder is what anyone may read through the
// website, and the card's folder is the card's.
bool PrepareDeviceFolders(const app::Settings& settings, const platform::fs::PhoneFs& fs, std::string& error,
                          std::vector<std::string>& notes) {
  const auto& env = settings.environment;
  const auto& inputs = settings.inputs;
  // Each private folder's refusal offers the setting's usual value: a
  // folder of the same kind.
  const std::vector<platform::fs::DeviceFolder> folders = {
      {inputs.myStorageFolder, true, false, "myStorageFolder", "\\My Documents\\MyStorage\\"},
      {inputs.publicFolder, false, true, "publicFolder"},
      {inputs.cardFolder, false, false, "cardFolder"},
      {env.authFolder, false, false, "authFolder"},
      {env.programFolder, true, false, "programFolder", server::ServiceEnvironment().programFolder},
  };
  return settings.createFolders ? platform::fs::MakeDeviceFolders(fs, folders, error, &notes)
                                : platform::fs::CheckDeviceFolders(fs, folders, error, &notes);
}

// One program per program folder, in every mode, taken before anything
// touches the folder (its logs, the registry, the tunnel): a second start
// of the phone program asks the running one to bring its window forward;
// one of the node server alone only says who runs. -1 when this process
// holds the folder; else the status to end with.
int ClaimProgramFolder(platform::instance::SingleInstance& instance, const std::string& folder, bool phone) {
  const server::ProgramFolderClaim claim = server::ClaimProgramFolder(instance, folder, phone);
  if (claim.claim == platform::instance::Claim::kFirst) return -1;
  std::fprintf(stderr, "dovemark: %s\n", claim.said.c_str());
  return claim.claim == platform::instance::Claim::kRaisedOther ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const platform::installer::ShippedFiles shipped = platform::installer::FindShippedFiles(QX_DOVEMARK_BUILD_DIR);
  const std::string usage = Usage(shipped.settingsExample);
  app::UiArguments ui;
  std::string settingsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    // A wrong argument is named before the usage.
    std::string wrong;
    if (a == "--headless") {
      ui.headless = true;
    } else if (a == "--script") {
      if (i + 1 < argc) ui.script = argv[++i];
      else wrong = "--script needs a file";
    } else if (a.empty() || a[0] == '-') {
      wrong = "unknown option \"" + a + "\"";
    } else if (!settingsPath.empty()) {
      wrong = "one settings file only: \"" + settingsPath + "\" and \"" + a + "\"";
    } else {
      settingsPath = a;
    }
    if (!wrong.empty()) {
      std::fprintf(stderr, "dovemark: %s\n%s", wrong.c_str(), usage.c_str());
      return 2;
    }
  }
  if (settingsPath.empty()) {
    std::fprintf(stderr, "dovemark: no settings file\n%s", usage.c_str());
    return 2;
  }
  app::Settings settings;
  std::string error;
  if (!app::LoadSettings(settingsPath, shipped.settingsExample, settings, error)) {
    std::fprintf(stderr, "dovemark: %s\n", error.c_str());
    return 2;
  }

  // libcurl's global set-up (the account web API) is not safe beside other
  // threads: it runs first.
  platform::http::GlobalInit();

  // Before any thread: SIGPIPE never ends the program; SIGINT and SIGTERM
  // (and SIGUSR1, the signal thread's own end) reach only the signal thread.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto& env = settings.environment;
  auto& inputs = settings.inputs;
  platform::fs::PhoneFs fs(env.deviceRoot);
  std::vector<std::string> folderNotes;
  if (!PrepareDeviceFolders(settings, fs, error, folderNotes)) {
    std::fprintf(stderr, "dovemark: %s: %s\n", settingsPath.c_str(), error.c_str());
    return 2;
  }
  platform::instance::SingleInstance instance;
  if (const int status = ClaimProgramFolder(instance, fs.HostPath(env.programFolder), app::UsesAccountApi(settings));
      status >= 0)
    return status;
  // The service's registry key, as installing the program makes it.
  server::CreateRegistryKey(env);
  // The listing page's files: the setting's folder, else those installed
  // with the program. Without them the page still works, unstyled.
  const std::string assets = settings.assetsFrom.empty() ? shipped.pageAssets : settings.assetsFrom;
  const auto copied = platform::fs::CopyMissingFiles(assets, fs, env.authFolder);
  if (!copied.listed)
    std::fprintf(stderr, "dovemark: the file manager's page goes without its files: %s%s\n", copied.error.c_str(),
                 copied.targetReached ? " (set assetsFrom)" : "");
  for (const std::string& failed : copied.failed)
    std::fprintf(stderr, "dovemark: the file manager's page goes without %s\n", failed.c_str());

  // The process-wide objects: built before any thread, let go last.
  phone::ProcessObjects objects;
  app::Console console;
  // Every log line also reaches the console, for as long as it lives.
  struct EchoScope {
    explicit EchoScope(server::ILogHandler& echo) { server::LogBuffer::Process().SetEcho(&echo); }
    ~EchoScope() { server::LogBuffer::Process().SetEcho(nullptr); }
  } echoScope(console.LogEcho());
  console.AddHint("local web server start failed:", ListenerHint(settingsPath));
  for (const std::string& note : folderNotes) console.Print(note);
  if (app::UsesAccountApi(settings)) {
    settings.ui.app.installer = shipped.installer;
    return app::RunPhoneProgram(settings, ui, console, objects, started, instance);
  }
  if (!ui.script.empty() || ui.headless) {
    console.Print("--headless and --script need the screens: the settings name no account web API");
    return 2;
  }
  // Nothing logs in to the account service in this mode, so nothing
  // writes the pages the phone application writes at its log-in.
  const std::string publicSite =
      inputs.publicFolder.empty() ? std::string("none: publicFolder is not set")
                                  : "what publicFolder (" + fs.HostPath(inputs.publicFolder) + ") holds";
  console.Print("node server alone: " + settingsPath +
                " sets no accountApiBase, so nothing logs in to the account service, no start page (index.html) "
                "or login page (login.html) is written, and the public website is " + publicSite +
                "; set accountApiBase (the node service's account web API, with mailAddress and password) for the "
                "phone application");
  // The tunnel account is this file's: a refused one is mended here.
  console.AddHint("wrong tunnel account or password",
                  "set qgid, and the tunnel password in nodePasswordFile or nodePassword, in " + settingsPath);
  // A second start of the phone program is told that this one has no window.
  if (!instance.Listen({}, error)) console.Print("not answering second starts: " + error);
  platform::netinfo::LinuxNetworkHelper network(settings.network);
  platform::netinfo::WirelessLanProbe probe;
  server::ServiceClock clock;
  auto service = std::make_unique<server::CVanqMain>(env, console, network, clock);
  console.SetService(service.get());
  console.SetTunnelLinks(inputs.account.brokerUrl, inputs.globalUrl);
  service->SetInputs(inputs);

  std::unique_ptr<platform::netinfo::DeviceEventWatcher> deviceEvents;
  if (settings.deviceEvents) {
    deviceEvents = platform::netinfo::WatchDeviceEvents(network, probe, &error);
    if (!deviceEvents) console.Print("not following network changes: " + error);
  }

  std::atomic<bool> quitBySignal{false}, ending{false};
  platform::thread::Thread signals;
  signals.Start(platform::thread::StackRole::kSignals, [&] {
    for (;;) {
      int number = 0;
      if (sigwait(&stopSignals, &number) != 0) continue;
      if (ending.load()) return;
      if (number == SIGUSR1) continue;
      // Once: a second Ctrl-C while the stop waits for open connections
      // has the stop's own lines to read.
      if (!quitBySignal.exchange(true))
        console.Print(std::string("stopping (") + (number == SIGINT ? "interrupted" : "terminated") + ")");
      service->RequestQuit();
    }
  });

  if (settings.autoStart) service->Start();
  service->Run();

  ending.store(true);
  kill(getpid(), SIGUSR1);
  signals.Join();
  if (deviceEvents) deviceEvents->Stop();
  // The service's own end keeps what a connection the orderly stop gave
  // up on still uses; nothing else is destroyed: such a connection may
  // still be ending on its own thread, and no destructor of ours or a
  // static one may run beside it.
  console.SetService(nullptr);
  service.reset();
  console.Stopped();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(quitBySignal.load() ? 0 : 1);
}
