// The driver's tunnel mode: connects the tunnel through the SDK and runs
// the tunnel listener over the same server state as the local listener.
// After a failed connect or a lost tunnel it waits a little and connects
// again, until stopped. It prints one line per event on stdout:
//   tunnel listening ADDRESS:8080
//   tunnel port80 ADDRESS:80          (unless in private mode)
//   tunnel lost
//   tunnel error CODE NAME TEXT      (TEXT: what went wrong, with the broker
//                                     and, where it cannot be reached, why)
// and, when given console events, the same in words (see console_events.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/server/console_events.h"
#include "app/server/server_context.h"
#include "platform/http/http_client.h"
#include "tools/nodeserver/driver_config.h"

namespace nodeserver {

class TunnelRunner {
 public:
  using Print = std::function<void(const std::string&)>;
  // events may be null.
  TunnelRunner(const TunnelConfig& config, dovemark::server::ServerContext& context, Print print,
               dovemark::server::ConsoleEvents* events = nullptr);
  ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Reads the password and CA files; false with a message when either
  // cannot be read.
  bool Start(std::string* error);
  // Stops the listener and disconnects; waits for the runner's thread.
  void Stop();

 private:
  void Run();
  bool PauseUnlessStopped(int ms);
  static int OnLost(void* self);

  TunnelConfig config_;
  dovemark::server::ServerContext& context_;
  Print print_;
  dovemark::server::ConsoleEvents* events_;
  std::string password_, ca_;
  platform::http::CancelToken reachCancel_;  // ends the broker's reach of a failure's words at Stop
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool lost_ = false;
  // The runner's thread is inside the SDK's Connect, which only a
  // Disconnect from another thread ends (a broker that never answers
  // would hold a stop for the connect's whole time-out).
  std::atomic<bool> connecting_{false};
  std::thread thread_;
};

}  // namespace nodeserver
