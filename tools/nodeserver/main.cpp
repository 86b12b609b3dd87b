// nodeserver: runs the node server on the local network from a
// configuration file (folders, account, bind address and ports), until
// SIGINT or SIGTERM. It prints the bound ports on stdout:
//   listening 127.0.0.1:PORT
//   port80 127.0.0.1:PORT      (when a port-80 stand-in is configured)
// and the user-interface notices (upload done, upload error) as lines
// starting with "ui ". With "tunnel = 1" it also serves inside the tunnel
// (see tunnel_runner.h for its lines).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/server/local_service.h"
#include "tools/nodeserver/driver_config.h"
#include "tools/nodeserver/tunnel_runner.h"

namespace {

using namespace dovemark::server;

// Prints what the main window would show; never blocks the caller for
// longer than one line of output.
class ConsoleUi : public IServiceUi {
 public:
  void OnServiceCommand(int id, int value) override {
    if (id == CMD_STATUS) Print("ui status " + std::to_string(value));
  }
  void OnUploadDone(const std::string& path) override { Print("ui upload-done " + path); }
  void OnUploadError(const std::string& text) override { Print("ui upload-error " + text); }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::mutex lock_;
};

void MakeFolder(const platform::fs::PhoneFs& fs, const std::string& phonePath) {
  std::string host = fs.HostPath(phonePath);
  if (host.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
}

void CopyAssets(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    auto target = std::filesystem::path(to) / e.path().filename();
    if (e.is_regular_file() && !std::filesystem::exists(target))
      std::filesystem::copy_file(e.path(), target, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
    return 2;
  }
  nodeserver::DriverConfig config;
  std::string error;
  if (!nodeserver::LoadDriverConfig(argv[1], config, error)) {
    std::fprintf(stderr, "nodeserver: %s\n", error.c_str());
    return 2;
  }

  // SIGPIPE never ends the program; SIGINT and SIGTERM are taken by sigwait.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platform::fs::PhoneFs fs(config.deviceRoot);
  if (config.createFolders) {
    for (const std::string* p : {&config.account.myStorageFolder, &config.account.publicFolder,
                                 &config.account.cardFolder, &config.account.authFolder, &config.programFolder})
      MakeFolder(fs, *p);
  }
  if (!config.assetsFrom.empty()) CopyAssets(config.assetsFrom, fs.HostPath(config.account.authFolder));

  ConsoleUi ui;
  LocalService service(config.account, config.settings, config.deviceRoot, config.programFolder, ui,
                       LogBuffer::Process());
  if (!service.Start(&error)) {
    std::fprintf(stderr, "nodeserver: cannot listen on %s:%d: %s\n", config.settings.bindAddress.c_str(),
                 config.settings.port, error.c_str());
    return 1;
  }
  ui.Print("listening " + config.settings.bindAddress + ":" + std::to_string(service.Port()));
  if (service.Port80() > 0) ui.Print("port80 " + config.settings.bindAddress + ":" + std::to_string(service.Port80()));

  std::unique_ptr<nodeserver::TunnelRunner> tunnel;
  if (config.tunnel.enabled) {
    tunnel = std::make_unique<nodeserver::TunnelRunner>(config.tunnel, service.Context(),
                                                        [&ui](const std::string& line) { ui.Print(line); });
    if (!tunnel->Start(&error)) {
      std::fprintf(stderr, "nodeserver: %s\n", error.c_str());
      service.Stop(config.settings.readTimeoutMs + 5000);
      return 2;
    }
  }

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  if (tunnel) tunnel->Stop();
  bool idle = service.Stop(config.settings.readTimeoutMs + 5000);
  std::printf("stopped\n");
  return idle ? 0 : 1;
}
