/*
 * Keeps one process-wide ServerState pointer behind a mutex. A reader's callback runs while the
 * mutex is held, so setting or clearing the pointer waits until that read ends.
 */
#include "app/server/service/plugin_state.h"

#include <mutex>

namespace dovemark::server {

namespace {
std::mutex stateLock;
ServerState* current = nullptr;  // guarded by stateLock
}  // namespace

void SetPluginServerState(ServerState* state) {
  std::lock_guard<std::mutex> g(stateLock);
  current = state;
}

void ClearPluginServerState(const ServerState* state) {
  std::lock_guard<std::mutex> g(stateLock);
  if (current == state) current = nullptr;
}

void ReadPluginServerState(const std::function<void(const ServerState*)>& read) {
  std::lock_guard<std::mutex> g(stateLock);
  read(current);
}

}  // namespace dovemark::server
