// Everything a listener hands to each connection: the shared state, the
// log, the user interface, settings, the file system, the count of live
// connections that caps how many are served at once, and the threads that
// serve them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "app/server/connection_threads.h"
#include "app/server/folder_rule.h"
#include "app/server/log_buffer.h"
#include "app/server/output_stream.h"
#include "app/server/server_settings.h"
#include "app/server/server_state.h"
#include "app/server/service_ui.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

struct ServerContext {
  ServerContext(ServerState& s, LogBuffer& l, IServiceUi& u, const ServerSettings& st, const platform::fs::PhoneFs& f)
      : state(s), log(l), ui(u), settings(st), fs(f), fence(DeviceFence(f)),
        connectionThreads(st.connectionThreadIdleMs) {}

  // The device root as the fence through which everything the server
  // writes into a folder goes (uploads, deletes, logs).
  static platform::fs::PathFence DeviceFence(const platform::fs::PhoneFs& f) {
    return platform::fs::PathFence(f.DeviceRoot().empty() ? "/" : f.DeviceRoot(), {});
  }

  ServerState& state;
  LogBuffer& log;
  IServiceUi& ui;
  const ServerSettings& settings;
  const platform::fs::PhoneFs& fs;
  // The one way a connection changes a file in a served folder: the
  // folder judged, then reached from the device root without following a
  // link, and the file made, renamed or removed relative to it. Set up
  // (its test hook too) before the listeners start; read-only after.
  platform::fs::PathFence fence;
  // Whether public_html holds a log-in folder, for the public listener.
  LogInFolderWatch logInFolders;

  // Live HTTP connections of both listeners; they accept no new one while
  // it is kMaxLiveConnections or more.
  std::atomic<int> liveConnections{0};

  // Waits until no connection is live (the service's orderly stop).
  bool WaitNoConnections(int timeoutMs);
  // Waits until fewer than count connections are live or deadline has
  // passed; returns how many are live then.
  int WaitFewerConnections(int count, std::chrono::steady_clock::time_point deadline);
  void ConnectionEnded();
  // The listeners' cap: waits until fewer than `limit` connections are
  // live or `stop` is set; WakeCapWaiters ends every such wait to look at
  // its stop flag again.
  void WaitForRoom(int limit, const std::atomic<bool>& stop);
  void WakeCapWaiters();

  // A connection's socket is listed while it is served, so that an
  // orderly stop can end the connections that outlive its drain. A
  // connection leaves the list before it closes its socket.
  void ListConnection(OutputStream* socket);
  void UnlistConnection(OutputStream* socket);
  // Shuts down every listed socket; returns how many there were.
  int ShutdownConnections();

  // Connections that, their reply sent, read and drop what their client
  // still sends (a refusal's linger, a body's drain): they do so outside
  // the kMaxLiveConnections slots, so that a client that neither closes
  // nor stops sending cannot keep the slot past its reply.
  std::atomic<int> lingering{0};
  // Gives the connection's slot back and counts it lingering; false (the
  // slot kept) when kMaxLingeringConnections linger already or a stop is
  // under way. The socket stays listed, as lingering.
  bool BeginLinger(OutputStream* socket);
  // A lingering connection has ended (its destructor, in place of
  // ConnectionEnded).
  void LingerEnded();

  // The end of the connections still open at an orderly stop (the
  // service's and the local service's): those that linger are shut down
  // at once (they have had their replies), and none begins to until the
  // stop is over; waits up to `limit` for the others to end by
  // themselves, then shuts down the sockets of those still open and
  // waits as long again, saying each step in the system log. onWait (may
  // be empty) hears how many are open when the first wait begins and each
  // time that number falls. True when every connection ended by itself
  // within the limit; liveConnections then counts those that not even the
  // shutdown ended (stuck where it does not reach).
  bool EndConnections(std::chrono::milliseconds limit, const std::function<void(int open)>& onWait);

 private:
  std::mutex idleLock_;
  std::condition_variable idle_;
  // Shuts down the sockets of the lingering connections.
  void ShutdownLingering();
  // EndConnections' waits, and the shutdown between them.
  bool WaitConnectionsEnded(std::chrono::milliseconds limit, const std::function<void(int open)>& onWait);

  std::mutex listLock_;
  std::set<OutputStream*> listed_;     // guarded by listLock_
  std::set<OutputStream*> lingerers_;  // guarded by listLock_; listed, and lingering
  bool stopping_ = false;              // guarded by listLock_; no new linger

 public:
  // Last: its threads end before the rest of the context goes.
  ConnectionThreads connectionThreads;
};

}  // namespace dovemark::server
