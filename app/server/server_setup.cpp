/*
 * Copies a ServerAccount into the shared ServerState: credentials, host, URLs and mode go through
 * locked setters, then the four folders. The card goes through SetStorageCard, so its presence
 * flag follows its path.
 */
#include "app/server/server_setup.h"

namespace dovemark::server {

void FillServerState(ServerState& state, const ServerAccount& account) {
  state.SetNodeHost(account.nodeHost);
  state.SetUserName(account.mailAddress);
  state.SetPassword(account.password);
  state.SetLocalUrl(account.localUrl);
  state.SetGlobalUrl(account.globalUrl);
  state.SetPrivateMode(account.privateMode);
  state.folders.Add(kFolderPrivate, "MyStorage", "MyStorage", account.myStorageFolder);
  state.folders.Add(kFolderPublic, "public_html", "public_html", account.publicFolder);
  SetStorageCard(state, account.cardFolder);
  state.folders.Add(kFolderPublic, ".auth", ".auth", account.authFolder);
}

std::string WithListenerPort(std::string url, int port) {
  for (size_t at; (at = url.find("{port}")) != std::string::npos;) url.replace(at, 6, std::to_string(port));
  return url;
}

void SetStorageCard(ServerState& state, const std::string& folder) {
  state.folders.Replace(kFolderPublic, "StorageCard", folder);
  state.SetCardPresent(!folder.empty());
}

}  // namespace dovemark::server
