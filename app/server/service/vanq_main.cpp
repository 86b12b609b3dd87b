#include "app/server/service/vanq_main.h"

#include <condition_variable>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "app/res/string_table.h"
#include "app/server/local_socket.h"
#include "app/server/service/plugin_state.h"
#include "app/server/tunnel/tqx_listener.h"
#include "app/server/tunnel/tunnel_failure.h"
#include "lib/sdk/include/Quexway.h"
#include "platform/registry/registry.h"

namespace dovemark::server {

using namespace std::chrono_literals;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

// After kMaxAttempts failed connects the service latches.
constexpr int kMaxAttempts = 50;

constexpr auto kIdlePoll = 1s;        // the main loop while disabled
constexpr auto kLatchPoll = 3s;       // the main loop while latched
constexpr auto kEndPause = 1500ms;    // before the loop ends for want of an address
constexpr auto kDialFailPause = 2s;   // main loop after a failed dial-up
constexpr auto kWatchSlice = 1s;      // the watcher looks at the session's state this often
constexpr auto kWatcherPause = 3500ms;
constexpr auto kIdleCheck = 1s;
constexpr auto kIdleSettle = 1s;      // idle checker, before acting on a lost address
constexpr auto kIdleAfterAction = 3s; // idle checker, after a dial-up failure or a disconnect
constexpr auto kConnectAbortPoll = 20ms;
// The local listener's port that another program holds is tried again
// every 3 s for a minute, then every 30 s, for as long as the service runs.
constexpr int kLocalQuickTries = 20;
constexpr auto kLocalQuickWait = 3s;
constexpr auto kLocalSlowWait = 30s;
static_assert(kLocalQuickWait == 3s && kLocalSlowWait == 30s && kLocalQuickTries * kLocalQuickWait == 1min,
              "the failure line says the schedule in words");

bool IsConnectionError(int code) { return code >= QX_ERROR_SESSION_ERROR && code <= QX_ERROR_SSL_HANDSHAKE; }

std::string Slashed(std::string hostPath) {
  if (!hostPath.empty() && hostPath.back() != '/') hostPath += '/';
  return hostPath;
}

}  // namespace

// One tunnel session's end: set by the disconnect handler, by the
// watcher's look at the state, and by the main loop when it ends the
// session itself (ended). The watcher holds it as long as it runs.
struct CVanqMain::SessionLink {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;  // guarded by lock
  std::atomic<bool> ended{false};

  void Signal() {
    {
      std::lock_guard<std::mutex> g(lock);
      signalled = true;
    }
    changed.notify_all();
  }
  bool WaitSignalled(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, d, [this] { return signalled; });
  }
};

// The answer to a message box, which may come after the service is gone.
class CVanqMain::MessageWait {
 public:
  void Answer() {
    {
      std::lock_guard<std::mutex> g(lock_);
      answered_ = true;
    }
    changed_.notify_all();
  }
  void Cancel() { Answer(); }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [this] { return answered_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool answered_ = false;  // guarded by lock_
};

namespace {

// The user interface as connections reach it. Cut off once the service
// has stopped: its owner may delete it while a stuck connection still runs.
class CutOffUi : public IServiceUi {
 public:
  explicit CutOffUi(IServiceUi& ui) : ui_(&ui) {}
  void CutOff() {
    std::unique_lock<std::shared_mutex> g(lock_);
    ui_ = nullptr;
  }
  void OnServiceCommand(int id, int value) override {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (ui_) ui_->OnServiceCommand(id, value);
  }
  void OnUploadDone(const std::string& storagePath) override {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (ui_) ui_->OnUploadDone(storagePath);
  }
  void OnUploadError(const std::string& text) override {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (ui_) ui_->OnUploadError(text);
  }
  void ShowMessageBox(int textId, int captionId, std::function<void()> answered) override {
    {
      std::shared_lock<std::shared_mutex> g(lock_);
      if (ui_) return ui_->ShowMessageBox(textId, captionId, std::move(answered));
    }
    answered();
  }
  void BeginWaitCursor() override {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (ui_) ui_->BeginWaitCursor();
  }
  void EndWaitCursor() override {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (ui_) ui_->EndWaitCursor();
  }

 private:
  std::shared_mutex lock_;
  IServiceUi* ui_;  // guarded by lock_
};

}  // namespace

struct CVanqMain::Served {
  Served(const ServiceEnvironment& environment, LogBuffer& log, IServiceUi& realUi)
      : settings(environment.server), fs(environment.deviceRoot), ui(realUi), context(state, log, ui, settings, fs) {
    state.uploads.SetUi(&ui);
  }
  const ServerSettings settings;
  const platform::fs::PhoneFs fs;
  ServerState state;
  CutOffUi ui;
  ServerContext context;  // last: its threads end before the rest goes
};

void CVanqMain::KeepForTheProgramsEnd(std::unique_ptr<Served> served) {
  // Never freed: a stuck connection may come back to it at any time.
  static auto* lock = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<Served>>;
  served->context.connectionThreads.Abandon();
  std::lock_guard<std::mutex> g(*lock);
  kept->push_back(std::move(served));
}

CVanqMain::CVanqMain(const ServiceEnvironment& environment, IServiceUi& ui, platform::netinfo::NetworkHelper& network,
                     ServiceClock& clock, LogBuffer& log)
    : environment_(environment),
      ui_(ui),
      network_(network),
      clock_(clock),
      log_(log),
      fs_(environment.deviceRoot),
      served_(std::make_unique<Served>(environment_, log_, ui_)),
      state_(served_->state),
      context_(served_->context) {
  SetPluginServerState(&state_);
  NotifyStatus(kStatusStopped);
}

CVanqMain::~CVanqMain() {
  // Normally Run's orderly stop has done all of this already.
  quitting_.store(true);
  clock_.WakeAll();
  idleThread_.Join();
  watcherThread_.Join();
  localRetryThread_.Join();
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    webServer_.reset();
    localWebServer_.reset();
  }
  ClearPluginServerState(&state_);
  served_->ui.CutOff();
  // Connections the orderly stop left running still use it.
  if (context_.liveConnections.load() > 0) KeepForTheProgramsEnd(std::move(served_));
}

// --- Inputs.

// The setters of single inputs, for callers that have one value; the
// program hands the whole record with SetInputs.
void CVanqMain::SetQgid(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.account.qgid = v; }); }
void CVanqMain::SetBrokerUrl(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.account.brokerUrl = v; }); }
void CVanqMain::SetNodePassword(const std::string& v) {
  UpdateInputs([&](ServiceInputs& in) { in.account.nodePassword = v; });
}
void CVanqMain::SetNodeHost(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.account.nodeHost = v; }); }
void CVanqMain::SetMailAddress(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.mailAddress = v; }); }
// The web log-in's password takes effect at once: a person changes it to
// shut the old one out, so the running listeners check the new one from
// the next request on (the other inputs wait for the next start).
void CVanqMain::SetPassword(const std::string& v) {
  std::lock_guard<std::mutex> g(dataLock_);
  inputs_.password = v;
  state_.SetPassword(v);
}
void CVanqMain::SetLocalUrl(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.localUrl = v; }); }
void CVanqMain::SetGlobalUrl(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.globalUrl = v; }); }
void CVanqMain::SetCardFolder(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.cardFolder = v; }); }
void CVanqMain::SetMyStorageFolder(const std::string& v) {
  UpdateInputs([&](ServiceInputs& in) { in.myStorageFolder = v; });
}
void CVanqMain::SetPublicFolder(const std::string& v) { UpdateInputs([&](ServiceInputs& in) { in.publicFolder = v; }); }

void CVanqMain::UpdateInputs(const std::function<void(ServiceInputs&)>& change) {
  std::lock_guard<std::mutex> g(dataLock_);
  change(inputs_);
}

void CVanqMain::SetInputs(const ServiceInputs& inputs) {
  std::lock_guard<std::mutex> g(dataLock_);
  inputs_ = inputs;
}

void CVanqMain::SetStorageCard(const std::string& folder) {
  server::SetStorageCard(state_, folder);
  std::lock_guard<std::mutex> g(dataLock_);
  inputs_.cardFolder = folder;
}

// --- Controls.

int CVanqMain::Start() {
  enabled_.store(true);
  if (retryLatch_.load() && !latchSaid_.exchange(true))
    log_.Write(kLogSystem, "main - the last error is not retried; the service stays stopped until it runs again.");
  clock_.WakeAll();
  return 1;
}

int CVanqMain::Stop() {
  enabled_.store(false);
  if (quitting_.load()) return 1;
  reconnectPending_.store(true);
  // The service thread ends the session and disconnects; a disconnect
  // joins the tunnel client's threads and may take seconds.
  RequestTunnelListenerStop();
  clock_.WakeAll();
  return 1;
}

void CVanqMain::RequestQuit() {
  quitting_.store(true);
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    if (webServer_) webServer_->RequestStop();
    if (localWebServer_) localWebServer_->RequestStop();
  }
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    if (session_) session_->Signal();
    if (messageWait_) messageWait_->Cancel();
  }
  network_.CancelConnect();
  reachCancel_.Cancel();
  clock_.WakeAll();
}

void CVanqMain::NotifyStatus(int status) { ui_.OnServiceCommand(CMD_STATUS, status); }

int CVanqMain::DisconnectCallback(void* context) {
  auto* self = static_cast<CVanqMain*>(context);
  std::shared_ptr<SessionLink> session;
  {
    std::lock_guard<std::mutex> g(self->sessionLock_);
    session = self->session_;
  }
  if (session) session->Signal();
  return 0;
}

std::string CVanqMain::TunnelAddress() const {
  std::lock_guard<std::mutex> g(dataLock_);
  return tunnelAddress_;
}

std::string CVanqMain::LossReason() const {
  std::lock_guard<std::mutex> g(dataLock_);
  return lossReason_;
}

void CVanqMain::NoteLoss(const std::string& why) {
  std::lock_guard<std::mutex> g(dataLock_);
  if (lossReason_.empty()) lossReason_ = why;
}

std::string CVanqMain::LastLocalAddress() const {
  std::lock_guard<std::mutex> g(dataLock_);
  return lastLocalAddress_;
}

bool CVanqMain::TunnelListenerRunning() const { return HaveTunnelListener(); }

int CVanqMain::LocalPort() const {
  std::lock_guard<std::mutex> g(listenerLock_);
  return localWebServer_ && localWebServer_->Running() ? localWebServer_->Port() : -1;
}

int CVanqMain::LocalPort80() const {
  std::lock_guard<std::mutex> g(listenerLock_);
  return localWebServer_ && localWebServer_->Running() ? localWebServer_->Port80() : -1;
}

bool CVanqMain::HaveTunnelListener() const {
  std::lock_guard<std::mutex> g(listenerLock_);
  return webServer_ != nullptr;
}

void CVanqMain::RequestTunnelListenerStop() {
  std::lock_guard<std::mutex> g(listenerLock_);
  if (webServer_) webServer_->RequestStop();
}

bool CVanqMain::Pause(const char* who, std::chrono::milliseconds d, std::function<bool()> stopsWhen) {
  return clock_.Sleep(who, d, [this, &stopsWhen] { return quitting_.load() || (stopsWhen && stopsWhen()); });
}

// --- Logs.

void CVanqMain::WriteLog(int level, const std::string& line) {
  std::lock_guard<std::mutex> g(sinkLock_);
  if (sink_) sink_->WriteLog(level, line);
}

std::string CVanqMain::TakeNotice() {
  std::lock_guard<std::mutex> g(sinkLock_);
  return sink_ ? sink_->TakeNotice() : std::string();
}

void CVanqMain::SetupLogs() {
  ServiceInputs in;
  {
    std::lock_guard<std::mutex> g(dataLock_);
    in = inputs_;
  }
  const std::string program = Slashed(fs_.HostPath(environment_.programFolder));
  const std::string storage = Slashed(fs_.HostPath(in.myStorageFolder));
  {
    std::lock_guard<std::mutex> g(sinkLock_);
    sink_ = std::make_unique<LogFileSink>(ServerContext::DeviceFence(fs_), program.empty() ? "" : program + "systemlog.txt",
                                          program.empty() ? "" : program + "systemlog_bak.txt",
                                          storage.empty() ? "" : storage + "accesslog.txt",
                                          storage.empty() ? "" : storage + "accesslog_bak.txt");
    sink_->Rotate();
  }
  ServerAccount account;
  account.nodeHost = in.account.nodeHost;
  account.mailAddress = in.mailAddress;
  // "{port}" in the local URL is the listener's port: known now when it
  // is set, else once the listener is bound.
  account.localUrl = environment_.server.port != 0 ? WithListenerPort(in.localUrl, environment_.server.port)
                                                   : in.localUrl;
  account.globalUrl = in.globalUrl;
  account.privateMode = in.privateMode;
  account.myStorageFolder = in.myStorageFolder;
  account.publicFolder = in.publicFolder;
  account.cardFolder = in.cardFolder;
  account.authFolder = environment_.authFolder;
  // Under the inputs' lock: a password that SetPassword changed since the
  // copy above is not set back.
  std::lock_guard<std::mutex> g(dataLock_);
  account.password = inputs_.password;
  FillServerState(state_, account);
}

int RetryWaitSeconds(int attempts) { return attempts <= 20 ? 3 : attempts <= 30 ? 30 : 300; }

std::string RegistryFileOf(const ServiceEnvironment& environment) {
  if (!environment.registryFile.empty()) return environment.registryFile;
  const std::string program = Slashed(platform::fs::PhoneFs(environment.deviceRoot).HostPath(environment.programFolder));
  return program.empty() ? std::string() : program + "registry.txt";
}

bool CreateRegistryKey(const ServiceEnvironment& environment) {
  const std::string file = RegistryFileOf(environment);
  return !file.empty() && platform::registry::Registry(file).CreateKey(kRegistryKey);
}

void CVanqMain::SaveMsearch() {
  const std::string file = RegistryFileOf(environment_);
  if (file.empty()) return;
  // Written only under a key that exists; a missing key or a damaged file
  // writes nothing, and nothing is reported.
  platform::registry::Registry(file).SetDword(kRegistryKey, "msearch",
                                              static_cast<uint32_t>(state_.ParamInt("msearch")));
}

// --- Run.

int CVanqMain::Run() {
  if (HaveTunnelListener() || running_.exchange(true)) return 0;
  idleThread_.Start(platform::thread::StackRole::kIdleChecker, [this] { IdleTimeChecker(); });
  log_.SetSink(this);
  SetupLogs();
  RunMainLoop();
  SaveMsearch();
  OrderlyStop();
  running_.store(false);
  return 1;
}

void CVanqMain::OrderlyStop() {
  quitting_.store(true);
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    if (session_) session_->Signal();
  }
  clock_.WakeAll();
  // Its pause ends with the quit; no start comes after this.
  localRetryThread_.Join();
  std::unique_ptr<LocalWebServer> local;
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    if (localWebServer_) localWebServer_->RequestStop();
    local = std::move(localWebServer_);
  }
  if (local) local->WaitStopped();
  watcherThread_.Join();
  idleThread_.Join();
  // Connections end by themselves (a tunnel connection at once, since the
  // session is gone), else they are shut down; one that not even that ends
  // is left to the program's end: the destructor keeps what it uses.
  context_.EndConnections(environment_.drainLimit, [this](int open) { ui_.OnStopWait(open); });
  // The handler's context is this object, which the owner deletes next.
  if (handlerRegistered_) QuexwayCreator::CreateSingletonSdk()->SetDisconnectHandler(nullptr, nullptr);
  handlerRegistered_ = false;
  ClearPluginServerState(&state_);
  served_->ui.CutOff();
  // The log ends with the service's end also where no session ever came
  // up (a broker that could not be reached, say).
  if (!stoppedSaid_) log_.Write(kLogSystem, "service stopped.");
  stoppedSaid_ = true;
  log_.SetSink(nullptr);
  NotifyStatus(kStatusStopped);
}

void CVanqMain::RunMainLoop() {
  int attempts = 0;
  while (!quitting_.load()) {
    if (!enabled_.load()) {
      Pause("main", kIdlePoll, [this] { return enabled_.load(); });
      continue;
    }
    if (network_.lookupLocalAddress() != 0) {
      if (attempts > kMaxAttempts) {
        Stop();
        Pause("main", kEndPause);
        log_.Write(kLogSystem, "main - can not reconnect.");
        return;
      }
      ++attempts;
      log_.Write(kLogSystem, "main - dialing...");
      bool autoDial;
      {
        std::lock_guard<std::mutex> g(dataLock_);
        autoDial = IsFlagOn(inputs_.adia);
      }
      if (enabled_.load() && autoDial) {
        ui_.BeginWaitCursor();
        const int connected = network_.connectInternet();
        ui_.EndWaitCursor();
        if (connected == 0) {
          log_.Write(kLogSystem, "main - dial up failed.");
          Pause("main", kDialFailPause);
        }
        continue;
      }
      NoInternetNotice();
      Stop();
      Pause("main", kEndPause);
      return;
    }
    if (retryLatch_.load()) {
      Pause("main", kLatchPoll, [this] { return !enabled_.load(); });
      continue;
    }
    if (!Attempt(attempts)) return;
  }
}

void CVanqMain::NoInternetNotice() {
  auto wait = std::make_shared<MessageWait>();
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    if (quitting_.load()) return;
    messageWait_ = wait;
  }
  ui_.ShowMessageBox(res::IDS_NO_INTERNET, res::IDS_CAPTION_INFO, [wait] { wait->Answer(); });
  wait->Wait();
  std::lock_guard<std::mutex> g(sessionLock_);
  messageWait_.reset();
}

void CVanqMain::EnsureLocalListener() {
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    if (localWebServer_) return;  // listening, or its retry thread is at it
    localWebServer_ = std::make_unique<LocalWebServer>(context_, environment_.server.acceptWaitMs);
  }
  if (StartLocalListener(true)) return;
  if (!localRetryThread_.Start(platform::thread::StackRole::kListenerRetry, [this] { LocalListenerRetry(); }))
    log_.Write(kLogSystem, "local web server: no thread to try the port again; it is tried at the next start");
}

bool CVanqMain::StartLocalListener(bool sayFailure) {
  std::string error;
  int listening = 0;
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    // The orderly stop is under way: the listener is not started again.
    if (quitting_.load() || !localWebServer_) return false;
    if (localWebServer_->Start()) {
      listening = localWebServer_->Port();
      state_.SetLocalUrl(WithListenerPort(state_.LocalUrl(), listening));
      log_.Printf(kLogSystem, "local web server listening on %s:%d.", environment_.server.bindAddress.c_str(),
                  listening);
    } else {
      error = static_cast<TSocketListener&>(localWebServer_->Source()).Error();
    }
  }
  // A port of the system's choosing is known only now; the pages that
  // name it are written again at once, not when a tunnel comes up.
  if (listening > 0) {
    ui_.OnLocalListening(listening);
    return true;
  }
  // Said once: the retries that follow fail the same way until the port
  // is free, and then the listening line says so.
  if (sayFailure)
    log_.Printf(kLogSystem,
                "local web server start failed: cannot listen on %s:%d (%s); tried again every 3 s (every 30 s "
                "after a minute) until it listens",
                environment_.server.bindAddress.c_str(), environment_.server.port, error.c_str());
  return false;
}

void CVanqMain::LocalListenerRetry() {
  platform::thread::NameThisThread("local-retry");
  for (int tries = 0; !quitting_.load(); ++tries) {
    if (!Pause("local", tries < kLocalQuickTries ? kLocalQuickWait : kLocalSlowWait)) return;
    if (StartLocalListener(false)) return;
  }
}

void CVanqMain::Latch() {
  retryLatch_.store(true);
  latchSaid_.store(false);
  NotifyStatus(kStatusStopped);
}

bool CVanqMain::RetryWait(int& attempts) {
  if (attempts > kMaxAttempts) {
    log_.Write(kLogSystem, "can not retry");
    Latch();
    return false;
  }
  const int seconds = RetryWaitSeconds(attempts);
  log_.Printf(kLogSystem, "retry after %dsec", seconds);
  Pause("main", std::chrono::seconds(seconds), [this] { return !enabled_.load(); });
  ++attempts;
  // A quit cut the wait short: nothing is tried again.
  if (quitting_.load()) return true;
  log_.Write(kLogSystem, "retry...");
  return true;
}

void CVanqMain::LogStartFailure(int code, const TunnelAccount& account) {
  const std::string logged = "ERROR: " + tunnelErrorText() + "(" + std::to_string(code) + ")";
  // The log keeps its line as it stands; whoever reads the console is
  // told what went wrong, where and why.
  std::string words;
  if (log_.HasEcho())
    words = ExplainTunnelFailure(code, {account.brokerUrl, account.qgid, environment_.tunnel.caText}, &reachCancel_);
  log_.Write(kLogSystem, logged, words.empty() ? logged : logged + ": " + words);
}

bool CVanqMain::Attempt(int& attempts) {
  {
    std::lock_guard<std::mutex> g(dataLock_);
    lossReason_.clear();
  }
  NotifyStatus(kStatusConnecting);
  EnsureLocalListener();

  TunnelAccount account;
  {
    std::lock_guard<std::mutex> g(dataLock_);
    account = inputs_.account;
  }
  int code = 0;
  connecting_.store(true);
  ui_.BeginWaitCursor();
  IQuexwaySdk* sdk = quitting_.load()
                         ? nullptr
                         : startTunnelSession(account.qgid, account.nodePassword, account.brokerUrl,
                                              environment_.tunnel, code);
  ui_.EndWaitCursor();
  connecting_.store(false);
  {
    std::lock_guard<std::mutex> g(dataLock_);
    sdk_ = sdk;
  }
  if (quitting_.load()) {
    if (sdk) sdk->Disconnect();
    return false;
  }
  if (sdk == nullptr) {
    LogStartFailure(code, account);
    if (IsConnectionError(code)) {
      RetryWait(attempts);
      return true;
    }
    Latch();
    return true;
  }
  if (!enabled_.load()) {
    // Stopped while connecting: the session does not stay up, since a
    // person who logged out must not find the folders served on.
    sdk->Disconnect();
    reconnectPending_.store(false);
    NotifyStatus(kStatusStopped);
    return true;
  }
  return RunSession(sdk, attempts);
}

bool CVanqMain::RunSession(IQuexwaySdk* sdk, int& attempts) {
  {
    std::lock_guard<std::mutex> g(dataLock_);
    lastLocalAddress_ = network_.LocalAddress();
    lastChange_ = {};
    lastChangeActedOn_ = false;
  }
  retryLatch_.store(false);
  reconnectPending_.store(false);

  auto session = std::make_shared<SessionLink>();
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    session_ = session;
  }
  sdk->SetDisconnectHandler(&CVanqMain::DisconnectCallback, this);
  handlerRegistered_ = true;
  watcherThread_.Start(platform::thread::StackRole::kWatcher, [this, session] { WatcherThread(session); });
  {
    const char* address = sdk->GetTunnelAddress();
    std::lock_guard<std::mutex> g(dataLock_);
    tunnelAddress_ = address != nullptr ? address : "";
  }

  log_.Write(kLogSystem, "web server start.");
  std::unique_ptr<ConnectionSource> source =
      environment_.tunnelSource ? environment_.tunnelSource(*sdk, environment_.server.readTimeoutMs)
                                : std::make_unique<TQXSocketListener>(*sdk, environment_.server.readTimeoutMs);
  auto* listener = dynamic_cast<TQXSocketListener*>(source.get());
  WebServer* server;
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    webServer_ = std::make_unique<WebServer>(context_, std::move(source), environment_.server.acceptWaitMs);
    server = webServer_.get();
  }
  const bool started = server->Start();
  if (started) {
    // A stop, a loss or a quit that came while the listener was being
    // made found nothing to stop yet.
    if (reconnectPending_.load() || !enabled_.load() || quitting_.load()) server->RequestStop();
    attempts = 0;
    log_.Write(kLogSystem, "service started.");
    stoppedSaid_ = false;
    NotifyStatus(kStatusRunning);
    server->WaitStopped();
    log_.Write(kLogSystem, "service stopped.");
    stoppedSaid_ = true;
  } else {
    log_.Printf(kLogSystem, "service start failed. %s", listener ? listener->ErrorText().c_str() : "");
  }

  log_.Write(kLogSystem, "server remove start");
  {
    std::unique_ptr<WebServer> removed;
    {
      std::lock_guard<std::mutex> g(listenerLock_);
      removed = std::move(webServer_);
    }
    removed.reset();
  }
  log_.Write(kLogSystem, "server remove finish");
  NotifyStatus(kStatusStopped);

  // The session ends here: its watcher stops watching before the
  // disconnect changes the state it looks at, and is joined before the
  // next session starts.
  session->ended.store(true);
  session->Signal();
  clock_.WakeAll();
  sdk->Disconnect();
  watcherThread_.Join();
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    session_.reset();
  }
  reconnectPending_.store(false);
  if (quitting_.load()) return false;
  // A tunnel listener that could not start is retried like a connection
  // error (latching after as many tries): it nearly always means a session
  // lost as it came up, and ending the service would end the program
  // without a word.
  if (!started) RetryWait(attempts);
  return true;
}

// --- Watcher and idle checker.

void CVanqMain::WatcherThread(std::shared_ptr<SessionLink> session) {
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  bool lost = false;
  for (;;) {
    if (session->WaitSignalled(kWatchSlice)) {
      lost = !session->ended.load();
      break;
    }
    if (quitting_.load() || session->ended.load()) break;
    // A loss between Connect and the handler's registration sets no
    // event; the state tells.
    if (sdk->GetState() != QX_STATE_CONNECTED) {
      lost = !session->ended.load();
      break;
    }
  }
  if (!lost) return;
  clock_.Sleep("watcher", kWatcherPause, [this, &session] { return quitting_.load() || session->ended.load(); });
  if (!quitting_.load() && !session->ended.load()) OnTunnelLost();
  log_.Write(kLogSystem, "QXWatcher disconnect");
}

void CVanqMain::OnTunnelLost() {
  // The checker below names its own reason before it disconnects.
  NoteLoss("the session with the node service ended");
  reconnectPending_.store(true);
  log_.Write(kLogSystem, "stopping server...");
  RequestTunnelListenerStop();
  log_.Write(kLogSystem, "server stopped");
  clock_.WakeAll();
}

void CVanqMain::IdleTimeChecker() {
  while (!quitting_.load()) {
    Pause("idle", kIdleCheck);
    if (quitting_.load()) break;
    IQuexwaySdk* sdk;
    std::string last;
    bool autoDial;
    {
      std::lock_guard<std::mutex> g(dataLock_);
      sdk = sdk_;
      last = lastLocalAddress_;
      autoDial = IsFlagOn(inputs_.adia);
    }
    if (sdk == nullptr) continue;
    if (network_.lookupLocalAddress() != 0) {
      if (!Pause("idle", kIdleSettle)) break;
      log_.Write(kLogSystem, "detect disconnect.");
      if (autoDial) {
        log_.Write(kLogSystem, "idle time checker - dialing...");
        ui_.BeginWaitCursor();
        const int connected = network_.connectInternet();
        ui_.EndWaitCursor();
        if (connected == 0) {
          log_.Write(kLogSystem, "idle time checker - dial up failed.");
          Pause("idle", kIdleAfterAction);
        }
      }
      if (HaveTunnelListener() && !quitting_.load()) {
        NoteLoss("this machine has no network address");
        log_.Write(kLogSystem, "idle time checker - qx disconnect...");
        sdk->Disconnect();
        Pause("idle", kIdleAfterAction);
      }
      continue;
    }
    const std::string now = network_.LocalAddress();
    if (last.empty() || now == last) continue;
    // One change is reported once and acted on once: the session it ends
    // takes longer to go than the pause below, and until the next one is
    // up the old address stays the session's. A change seen while there was
    // nothing to end (a session still being made) is acted on as soon as
    // there is. The next session forgets it, so the same change later (A
    // to B, back to A, then A to B again) is acted on again; a session that
    // came up since `last` was read watches its own address.
    const bool listening = HaveTunnelListener();
    const bool act = !quitting_.load() && !reconnectPending_.load() && listening;
    bool seen;
    {
      const auto change = std::make_pair(last, now);
      std::lock_guard<std::mutex> g(dataLock_);
      if (last != lastLocalAddress_) continue;
      seen = change == lastChange_;
      if (seen && (lastChangeActedOn_ || !act)) continue;
      lastChange_ = change;
      lastChangeActedOn_ = act;
    }
    if (act) {
      // The session ends through the handler and the watcher; the next
      // one comes up with the new address.
      NoteLoss("this machine's address changed from " + last + " to " + now);
      sdk->Disconnect();
      log_.Printf(kLogSystem, "disconnect:Local IP change %s to %s", last.c_str(), now.c_str());
      Pause("idle", kIdleAfterAction);
    } else {
      const int bits = (!quitting_.load() ? 1 : 0) | (!reconnectPending_.load() ? 2 : 0) | (!listening ? 4 : 0);
      log_.Printf(kLogSystem, "Local IP change %s to %s : %2x", last.c_str(), now.c_str(), bits);
    }
  }
  EndConnectInProgress();
}

void CVanqMain::EndConnectInProgress() {
  // The service thread may be inside Connect, which only a Disconnect
  // from another thread ends; one made just before Connect began would
  // be lost, so it is repeated until the service thread is out.
  IQuexwaySdk* sdk = nullptr;
  while (connecting_.load()) {
    if (sdk == nullptr) sdk = QuexwayCreator::CreateSingletonSdk();
    sdk->Disconnect();
    std::this_thread::sleep_for(kConnectAbortPoll);
  }
}

}  // namespace dovemark::server
