// Filling the shared server state from the account and the folders, as the
// service does before its listeners start.
#pragma once

#include <string>
#include <vector>

#include "app/server/server_state.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

// Where the ".auth" folder (page assets, served without authorisation)
// lives on the phone.
inline constexpr const char* kDefaultAuthFolder = "\\Program Files\\Dovemark\\.auth";

struct ServerAccount {
  std::string nodeHost;     // first path segment of the node's global URL
  std::string mailAddress;  // the Basic authorisation user
  std::string password;
  std::string localUrl, globalUrl;
  int privateMode = 0;
  std::string myStorageFolder, publicFolder, cardFolder;  // phone paths
  std::string authFolder = kDefaultAuthFolder;
};

// Credentials, host, URLs, mode, and the folders in this order:
// "MyStorage" (private), "public_html", "StorageCard" and ".auth" (public).
void FillServerState(ServerState& state, const ServerAccount& account);

// Replaces "StorageCard"; the card counts as present when the path is not
// empty. An empty path resolves to nothing.
void SetStorageCard(ServerState& state, const std::string& folder);

// "{port}" in a configured URL stands for the local listener's port,
// which is known only once it is bound when the setting is 0.
std::string WithListenerPort(std::string url, int port);

}  // namespace dovemark::server
