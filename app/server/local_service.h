// The node server on the local network as one object: it rotates the logs,
// fills the shared state, makes the log file sink current and runs the
// local listener; Stop is the orderly stop (listener, live connections,
// log sink). The service core does the same around its tunnel sessions;
// the driver and the tests use this directly.
#pragma once

#include <memory>
#include <string>

#include "app/server/log_file_sink.h"
#include "app/server/server_context.h"
#include "app/server/server_setup.h"
#include "app/server/local_socket.h"
#include "app/server/web_listener.h"

namespace dovemark::server {

class LocalService {
 public:
  // programFolder: the phone folder of the system log (trailing separator).
  LocalService(const ServerAccount& account, const ServerSettings& settings, const std::string& deviceRoot,
               const std::string& programFolder, IServiceUi& ui, LogBuffer& log);
  ~LocalService();

  bool Start(std::string* error);
  // The orderly stop: connections still live after waitMs are shut down
  // and get as long again (ServerContext::EndConnections). False when
  // some did not end by themselves within waitMs; Context().liveConnections
  // then tells whether any is left even so.
  bool Stop(int waitMs);

  int Port() const { return listener_ ? listener_->Port() : -1; }
  int Port80() const { return listener_ ? listener_->Port80() : -1; }
  ServerContext& Context() { return context_; }
  ServerState& State() { return state_; }
  const platform::fs::PhoneFs& Fs() const { return fs_; }
  const LogFileSink& Logs() const { return *sink_; }

 private:
  ServerAccount account_;
  ServerSettings settings_;
  platform::fs::PhoneFs fs_;
  ServerState state_;
  LogBuffer& log_;
  ServerContext context_;
  std::unique_ptr<LogFileSink> sink_;
  std::unique_ptr<LocalWebServer> listener_;
  bool started_ = false;
};

}  // namespace dovemark::server
