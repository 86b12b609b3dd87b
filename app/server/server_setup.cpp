#include "app/server/server_setup.h"

#include <filesystem>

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

void MakeDeviceFolder(const platform::fs::PhoneFs& fs, const std::string& phonePath) {
  const std::string host = fs.HostPath(phonePath);
  std::error_code ec;
  if (!host.empty()) std::filesystem::create_directories(host, ec);
}

void CopyMissingFiles(const std::string& fromFolder, const std::string& toFolder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fromFolder, ec)) {
    const auto target = std::filesystem::path(toFolder) / e.path().filename();
    if (e.is_regular_file() && !std::filesystem::exists(target)) std::filesystem::copy_file(e.path(), target, ec);
  }
}

void SetStorageCard(ServerState& state, const std::string& folder) {
  state.folders.Replace(kFolderPublic, "StorageCard", folder);
  state.SetCardPresent(!folder.empty());
}

}  // namespace dovemark::server
