#include "app/server/server_context.h"

#include <chrono>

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
}

int ServerContext::ShutdownConnections() {
  std::lock_guard<std::mutex> g(listLock_);
  for (OutputStream* s : listed_) s->Shutdown();
  return static_cast<int>(listed_.size());
}

void ServerContext::ConnectionEnded() {
  std::lock_guard<std::mutex> g(idleLock_);
  liveConnections.fetch_sub(1);
  idle_.notify_all();
}

}  // namespace dovemark::server
