// The process-wide server state that the plug-in exports read: set by the
// service object when it is made, cleared by its orderly stop (and its
// destructor). Readers run under the same lock, so the state cannot go
// away while a plug-in reads it.
#pragma once

#include <functional>

#include "app/server/server_state.h"

namespace dovemark::server {

void SetPluginServerState(ServerState* state);
// Clears the pointer only while it is still state.
void ClearPluginServerState(const ServerState* state);
// Runs read with the state (nullptr when there is none) under the lock.
void ReadPluginServerState(const std::function<void(const ServerState*)>& read);

}  // namespace dovemark::server
