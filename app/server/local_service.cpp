/*
 * Wraps the local-network node server in one object with an ordered start and stop. The
 * constructor points a log file sink at the system log in the program folder and the access log in
 * the storage folder, and hands the upload tracker the UI. Start rotates those logs, fills the
 * shared state from the account, makes the sink current and starts the listener. Stop ends the
 * listener first, then drains live connections, then detaches the sink.
 */
#include "app/server/local_service.h"

namespace dovemark::server {

LocalService::LocalService(const ServerAccount& account, const ServerSettings& settings, const std::string& deviceRoot,
                           const std::string& programFolder, IServiceUi& ui, LogBuffer& log)
    : account_(account),
      settings_(settings),
      fs_(deviceRoot),
      log_(log),
      context_(state_, log_, ui, settings_, fs_) {
  // A folder that resolves to an empty host path gives its two logs empty paths, which the sink
  // then skips.
  std::string program = fs_.HostPath(programFolder);
  if (!program.empty() && program.back() != '/') program += '/';
  std::string storage = fs_.HostPath(account.myStorageFolder);
  if (!storage.empty() && storage.back() != '/') storage += '/';
  sink_ = std::make_unique<LogFileSink>(ServerContext::DeviceFence(fs_), program.empty() ? "" : program + "systemlog.txt",
                                        program.empty() ? "" : program + "systemlog_bak.txt",
                                        storage.empty() ? "" : storage + "accesslog.txt",
                                        storage.empty() ? "" : storage + "accesslog_bak.txt");
  state_.uploads.SetUi(&ui);
}

// The destructor allows ten seconds for connections to end.
LocalService::~LocalService() { Stop(10000); }

bool LocalService::Start(std::string* error) {
  if (started_) return true;
  // Rotation runs before the sink is set, so no line of this run reaches a log before the last
  // run's copy is made.
  sink_->Rotate();
  FillServerState(state_, account_);
  log_.SetSink(sink_.get());
  listener_ = std::make_unique<LocalWebServer>(context_, settings_.acceptWaitMs);
  if (!listener_->Start()) {
    if (error) *error = static_cast<TSocketListener&>(listener_->Source()).Error();
    log_.Write(kLogSystem, "local web server start failed.");
    // On failure the sink is detached again, leaving the front as it was before Start.
    log_.SetSink(nullptr);
    listener_.reset();
    return false;
  }
  log_.Write(kLogSystem, "local web server started.");
  started_ = true;
  return true;
}

bool LocalService::Stop(int waitMs) {
  if (!started_) return true;
  // The flag is cleared first, so a second Stop, including the destructor's, returns at once.
  started_ = false;
  // Waiting for the accept loop before draining ensures no new connection arrives while the live
  // ones are being ended.
  listener_->RequestStop();
  listener_->WaitStopped();
  const bool drained = context_.EndConnections(std::chrono::milliseconds(waitMs), nullptr);
  log_.Write(kLogSystem, "local web server stopped.");
  log_.SetSink(nullptr);
  listener_.reset();
  return drained;
}

}  // namespace dovemark::server
