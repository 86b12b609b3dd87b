// The listeners' accept loop, shared by the local listener (platform
// sockets, port 8080) and the tunnel listener (SDK sockets, port 8080 and
// 80 in public mode). Each accepted connection is served by a new
// HttpConnection on one of the context's connection threads; at most
// kMaxLiveConnections are live at once, and the next client waits in the
// listen queue meanwhile (the loop sleeps until a connection ends). A stop
// request wakes the loop wherever it waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/server/http_records.h"
#include "app/server/output_stream.h"
#include "app/server/server_context.h"

namespace dovemark::server {

class WebListener {
 public:
  WebListener(ServerContext& context, std::unique_ptr<ConnectionSource> source, ListenerKind kind,
              int acceptWaitMs = kAcceptWaitMs);
  virtual ~WebListener();
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;

  // Listens and starts the accept thread; false when either fails.
  bool StartOn(int port, int port2);
  bool Running() const { return thread_.joinable(); }
  // The loop ends at once: its accept wait or its wait for room is woken.
  void RequestStop();
  void ClearStop() { stop_.store(false); }
  // Waits for the accept thread, then closes the listening sockets.
  // Connections already accepted end by themselves.
  void WaitStopped();

  ConnectionSource& Source() { return *source_; }
  const ConnectionSource& Source() const { return *source_; }

 protected:
  ServerContext& context_;

 private:
  void AcceptLoop();

  std::unique_ptr<ConnectionSource> source_;
  const ListenerKind kind_;
  int acceptWaitMs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool countedWithThreads_ = false;  // told the connection threads it runs
  // The pause after a failed accept, cut short by a stop request.
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
};

// The local network's listener: platform sockets on the configured bind
// address and port (8080 on the phone), and the optional port served
// under the public website's rules.
class LocalWebServer : public WebListener {
 public:
  explicit LocalWebServer(ServerContext& context, int acceptWaitMs = kAcceptWaitMs);
  bool Start();
  int Port() const;
  int Port80() const;
};

// The tunnel's listener: port 8080, and port 80 unless the node is in
// private mode. Its connection source wraps SDK sockets (listen backlog
// kTunnelListenBacklog) and is supplied by the tunnel side.
class WebServer : public WebListener {
 public:
  WebServer(ServerContext& context, std::unique_ptr<ConnectionSource> sdkSource, int acceptWaitMs = kAcceptWaitMs);
  bool Start();
};

}  // namespace dovemark::server
