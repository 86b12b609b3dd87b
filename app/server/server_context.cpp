#include "app/server/server_context.h"

#include <chrono>
#include <string>

namespace dovemark::server {

bool ServerContext::WaitNoConnections(int timeoutMs) {
  return WaitFewerConnections(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) == 0;
}

int ServerContext::WaitFewerConnections(int count, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(idleLock_);
  idle_.wait_until(g, deadline, [&] { return liveConnections.load() < count; });
  return liveConnections.load();
}

void ServerContext::WaitForRoom(int limit, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> g(idleLock_);
  idle_.wait(g, [&] { return liveConnections.load() < limit || stop.load(); });
}

void ServerContext::WakeCapWaiters() {
  std::lock_guard<std::mutex> g(idleLock_);
  idle_.notify_all();
}

void ServerContext::ListConnection(OutputStream* socket) {
  std::lock_guard<std::mutex> g(listLock_);
  listed_.insert(socket);
}

void ServerContext::UnlistConnection(OutputStream* socket) {
  std::lock_guard<std::mutex> g(listLock_);
  listed_.erase(socket);
  lingerers_.erase(socket);
}

bool ServerContext::BeginLinger(OutputStream* socket) {
  {
    std::lock_guard<std::mutex> g(listLock_);
    if (stopping_ || lingering.load() >= kMaxLingeringConnections || !listed_.count(socket)) return false;
    lingerers_.insert(socket);
    lingering.fetch_add(1);
  }
  connectionThreads.LingerBegan();
  ConnectionEnded();
  return true;
}

void ServerContext::LingerEnded() {
  connectionThreads.LingerEnded();
  lingering.fetch_sub(1);
}

void ServerContext::ShutdownLingering() {
  std::lock_guard<std::mutex> g(listLock_);
  for (OutputStream* s : lingerers_) s->Shutdown();
}

int ServerContext::ShutdownConnections() {
  std::lock_guard<std::mutex> g(listLock_);
  for (OutputStream* s : listed_) s->Shutdown();
  return static_cast<int>(listed_.size());
}

bool ServerContext::EndConnections(std::chrono::milliseconds limit, const std::function<void(int open)>& onWait) {
  // Those that linger have had their replies: they end at once, and the
  // connections still served close right after theirs. A later start
  // lingers again.
  {
    std::lock_guard<std::mutex> g(listLock_);
    stopping_ = true;
  }
  ShutdownLingering();
  const bool ended = WaitConnectionsEnded(limit, onWait);
  std::lock_guard<std::mutex> g(listLock_);
  stopping_ = false;
  return ended;
}

bool ServerContext::WaitConnectionsEnded(std::chrono::milliseconds limit,
                                         const std::function<void(int open)>& onWait) {
  int open = liveConnections.load();
  if (open == 0) return true;
  // Said when the wait starts, not only when it has run out: until then
  // nothing else tells why the program has not ended yet.
  const long long ms = limit.count();
  const std::string shown = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  log.Printf(kLogSystem, "stopping: waiting up to %s for %d open connection(s) to end.", shown.c_str(), open);
  if (onWait) onWait(open);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (open > 0) {
    const int left = WaitFewerConnections(open, deadline);
    if (left >= open) break;  // the time is up
    open = left;
    if (open > 0 && onWait) onWait(open);
  }
  if (open == 0) return true;
  // Connections still live after the limit have their sockets shut down
  // and get as long again. One stuck where no shutdown reaches it (a file
  // on a device that does not answer) is left to the program's end.
  const int shut = ShutdownConnections();
  log.Printf(kLogSystem, "%d connection(s) still open after %lld ms; shut down.", shut, ms);
  const int left = WaitFewerConnections(1, std::chrono::steady_clock::now() + limit);
  if (left > 0) log.Printf(kLogSystem, "%d connection(s) did not end; left to the program's end.", left);
  return false;
}

void ServerContext::ConnectionEnded() {
  std::lock_guard<std::mutex> g(idleLock_);
  liveConnections.fetch_sub(1);
  idle_.notify_all();
}

}  // namespace dovemark::server
