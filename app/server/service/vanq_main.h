// CVanqMain: the node server's service. It owns the shared server state,
// keeps the tunnel session up through the SDK, runs the tunnel listener
// while a session lasts and the local listener beside it, follows the
// host's local address, writes the logs and tells the user interface its
// state. The log-in thread makes one, hands it its inputs, calls Start
// when the profile asks for it and then Run on its own thread; the user
// interface calls Start, Stop and SetStorageCard, and RequestQuit when
// the program is to end.
//
// Threads: the service thread (Run and its main loop), the idle checker,
// one watcher per session, the callers of Start/Stop/RequestQuit, the
// tunnel client's receiver thread (DisconnectCallback) and every thread
// that logs. Start, Stop and RequestQuit never block; every pause of the
// service threads ends as soon as a stop makes it pointless.
//
// Main loop, one pass:
//   disabled -> poll; no local address -> dial or give up; latched -> poll;
//   attempt: local listener (the first; a held port is retried by a
//            thread of its own), startTunnelSession
//     failure: connection errors wait 3 s (21 times), 30 s (10), 300 s
//              (20) and then latch; every other error latches at once
//     success: watcher, tunnel listener until it is asked to stop, then
//              the session ends and the watcher is joined
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/server/log_buffer.h"
#include "app/server/log_file_sink.h"
#include "app/server/profile_flags.h"
#include "app/server/server_context.h"
#include "app/server/server_settings.h"
#include "app/server/server_setup.h"
#include "app/server/server_state.h"
#include "app/server/service/service_clock.h"
#include "app/server/service/service_inputs.h"
#include "app/server/service/tunnel_session.h"
#include "app/server/service_ui.h"
#include "app/server/web_listener.h"
#include "platform/fs/phone_fs.h"
#include "platform/http/http_client.h"
#include "platform/netinfo/network_helper.h"
#include "platform/thread/thread.h"

namespace Kstn::QX::Sdk {
class IQuexwaySdk;
}

namespace dovemark::server {

// Where the service runs; fixed for its life.
struct ServiceEnvironment {
  std::string deviceRoot = ".";                              // host folder of the phone's "\"
  std::string programFolder = "\\Program Files\\Dovemark\\";  // phone path: system log, registry
  std::string authFolder = kDefaultAuthFolder;               // phone path of ".auth"
  ServerSettings server;                                     // the listeners
  TunnelSessionOptions tunnel;                               // trust anchors, validity flag
  // The orderly stop waits this long for live connections before it
  // shuts their sockets down (and then waits for them to end).
  std::chrono::milliseconds drainLimit{10000};
  // Host path of the registry file; empty: "registry.txt" in the program folder.
  std::string registryFile;
  // Makes the tunnel listener's listening half over the session's SDK;
  // empty: SDK sockets (TQXSocketListener). Tests put a failing one here.
  std::function<std::unique_ptr<ConnectionSource>(Kstn::QX::Sdk::IQuexwaySdk& sdk, int readTimeoutMs)> tunnelSource;
};

// The wait in seconds before the next try after attempts failed ones (0
// for the first failure): 3 s for the first minute (attempts 0..20), 30 s
// for the next five (21..30), then 300 s. The tunnel's connects and the
// log-in to the account web API keep it.
int RetryWaitSeconds(int attempts);

inline constexpr const char* kRegistryKey = "HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Vantiqel";

// The registry file of a service in this environment: registryFile, else
// "registry.txt" in the program folder ("" when neither is known).
std::string RegistryFileOf(const ServiceEnvironment& environment);
// Makes kRegistryKey, as installing the program leaves it: the service
// writes "msearch" only under a key that exists and never makes it
// itself. False when the file cannot be written or is damaged.
bool CreateRegistryKey(const ServiceEnvironment& environment);

class CVanqMain : public ILogHandler {
 public:
  // Sets the plug-ins' server state and sends CMD_STATUS 0.
  CVanqMain(const ServiceEnvironment& environment, IServiceUi& ui, platform::netinfo::NetworkHelper& network,
            ServiceClock& clock, LogBuffer& log = LogBuffer::Process());
  // The owner deletes the object only after Run returned (or when Run
  // never ran).
  ~CVanqMain() override;
  CVanqMain(const CVanqMain&) = delete;
  CVanqMain& operator=(const CVanqMain&) = delete;

  // The inputs, as one record (service_inputs.h), stored as a copy; they
  // take effect when Run starts.
  void SetInputs(const ServiceInputs& inputs);
  // One input each, stored as a copy (SetPassword and SetStorageCard take
  // effect at once).
  void SetQgid(const std::string& v);
  void SetBrokerUrl(const std::string& v);
  void SetNodePassword(const std::string& v);
  void SetNodeHost(const std::string& v);
  void SetMailAddress(const std::string& v);
  void SetPassword(const std::string& v);
  void SetLocalUrl(const std::string& v);
  void SetGlobalUrl(const std::string& v);
  void SetCardFolder(const std::string& v);
  void SetMyStorageFolder(const std::string& v);
  void SetPublicFolder(const std::string& v);
  // Replaces the folder "StorageCard"; the card counts as present when
  // the path is not empty.
  void SetStorageCard(const std::string& folder);

  // Enables connecting; the main loop starts at once. A service that has
  // latched stays latched (said once in the log).
  int Start();
  // Disables connecting and ends the session; never blocks (the service
  // thread disconnects).
  int Stop();
  // The service; blocks until it has ended in order. 0 at once when a
  // tunnel listener exists (Run runs already).
  int Run();
  // Ends Run from any thread without blocking: every pause ends, both
  // listeners are asked to stop, a Connect in progress is given up.
  void RequestQuit();

  void WriteLog(int level, const std::string& line) override;
  std::string TakeNotice() override;
  void NotifyStatus(int status);
  // The SDK's disconnect handler: only marks the session's end.
  static int DisconnectCallback(void* context);

  // Copies for other threads (the About dialog, tests).
  std::string TunnelAddress() const;
  std::string LastLocalAddress() const;
  // Why the last session ended when the service did not end it on purpose
  // (the node service's side, this machine's address); empty while a
  // session is being made or is up, and after a stop.
  std::string LossReason() const;
  bool Enabled() const { return enabled_.load(); }
  bool Latched() const { return retryLatch_.load(); }
  bool Quitting() const { return quitting_.load(); }
  bool TunnelListenerRunning() const;
  // The local listener's bound port, -1 before it listens.
  int LocalPort() const;
  // Its second port, served as the public website; -1 when there is none.
  int LocalPort80() const;
  ServerState& State() { return state_; }
  ServerContext& Context() { return context_; }

 private:
  struct SessionLink;
  class MessageWait;
  struct Served;
  // Keeps what connections left running by the orderly stop still use, for
  // as long as the program lives.
  static void KeepForTheProgramsEnd(std::unique_ptr<Served> served);

  void UpdateInputs(const std::function<void(ServiceInputs&)>& change);
  void SetupLogs();
  void RunMainLoop();
  // One connection attempt and, on success, the session; false when the
  // loop is to end.
  bool Attempt(int& attempts);
  bool RunSession(Kstn::QX::Sdk::IQuexwaySdk* sdk, int& attempts);
  // A connection error: waits by the schedule (true) or latches (false).
  bool RetryWait(int& attempts);
  // The failed start's "ERROR: TEXT(CODE)" line; the console's copy says
  // in words what went wrong, with the broker and the cause.
  void LogStartFailure(int code, const TunnelAccount& account);
  void Latch();
  // The first attempt makes the local listener and starts it; when its
  // port cannot be had, the retry thread tries again on its own until it
  // listens or the service ends. (The phone tried again only at its next
  // connection attempt, which never comes while a tunnel stays up.) Later
  // attempts leave it to that thread.
  void EnsureLocalListener();
  // One start of the local listener, said in the log when it listens
  // (and, when `sayFailure`, when it cannot); false when it does not.
  bool StartLocalListener(bool sayFailure);
  void LocalListenerRetry();
  // The no-internet box; returns when it is answered or the service quits.
  void NoInternetNotice();
  void SaveMsearch();
  void OrderlyStop();

  void WatcherThread(std::shared_ptr<SessionLink> session);
  void OnTunnelLost();
  // Keeps why the session is about to end, unless a reason is kept already.
  void NoteLoss(const std::string& why);
  void IdleTimeChecker();
  void EndConnectInProgress();

  bool HaveTunnelListener() const;
  void RequestTunnelListenerStop();
  // Pause of the service thread; ends early on a quit and on what
  // stopsWhen says.
  bool Pause(const char* who, std::chrono::milliseconds d, std::function<bool()> stopsWhen = {});

  const ServiceEnvironment environment_;
  IServiceUi& ui_;
  platform::netinfo::NetworkHelper& network_;
  ServiceClock& clock_;
  LogBuffer& log_;
  platform::fs::PhoneFs fs_;
  // What the connections use, held apart from this object: a connection
  // that outlives the orderly stop's bound keeps it when the owner deletes
  // the service.
  std::unique_ptr<Served> served_;
  ServerState& state_;
  ServerContext& context_;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> reconnectPending_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> retryLatch_{false};
  std::atomic<bool> latchSaid_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> running_{false};

  mutable std::mutex dataLock_;
  ServiceInputs inputs_;                          // guarded by dataLock_
  Kstn::QX::Sdk::IQuexwaySdk* sdk_ = nullptr;     // guarded by dataLock_
  std::string tunnelAddress_;                     // guarded by dataLock_
  std::string lastLocalAddress_;                  // guarded by dataLock_
  // The address change the idle checker last saw (old, new), and whether
  // it ended the session for it; cleared when a session comes up, since
  // that session's address is the one to watch.
  std::pair<std::string, std::string> lastChange_;  // guarded by dataLock_
  bool lastChangeActedOn_ = false;                  // guarded by dataLock_
  std::string lossReason_;                        // guarded by dataLock_

  // The service thread creates and deletes the listeners under this lock;
  // every other thread only asks them to stop, under it.
  mutable std::mutex listenerLock_;
  std::unique_ptr<WebServer> webServer_;             // guarded by listenerLock_
  std::unique_ptr<LocalWebServer> localWebServer_;   // guarded by listenerLock_

  mutable std::mutex sessionLock_;
  std::shared_ptr<SessionLink> session_;       // guarded by sessionLock_
  std::shared_ptr<MessageWait> messageWait_;   // guarded by sessionLock_

  std::mutex sinkLock_;
  std::unique_ptr<LogFileSink> sink_;  // guarded by sinkLock_

  // Ends a reach for the broker (the words of a failed start) at a quit.
  platform::http::CancelToken reachCancel_;
  bool handlerRegistered_ = false;  // service thread only
  // Whether the system log says "service stopped." after the last
  // "service started." (or, with no session, whether it needs saying at
  // the end at all); service thread only.
  bool stoppedSaid_ = false;
  platform::thread::Thread idleThread_;
  platform::thread::Thread watcherThread_;  // the current session's; joined before the next
  platform::thread::Thread localRetryThread_;  // while the local listener's port cannot be had
};

}  // namespace dovemark::server
