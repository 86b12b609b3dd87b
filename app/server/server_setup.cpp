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

bool MakeDeviceFolders(const platform::fs::PhoneFs& fs, const std::vector<std::string>& phonePaths,
                       std::string& error) {
  namespace sfs = std::filesystem;
  const std::string root = fs.DeviceRoot().empty() ? "/" : fs.DeviceRoot();
  std::error_code ec;
  const sfs::path rootPath = sfs::absolute(root, ec).lexically_normal();
  const sfs::path inside = (rootPath / "").lexically_normal();
  std::vector<sfs::path> folders;
  for (const std::string& phonePath : phonePaths) {
    const std::string host = fs.HostPath(phonePath);
    if (host.empty()) continue;
    const sfs::path folder = sfs::absolute(host, ec).lexically_normal();
    const std::string f = (folder / "").lexically_normal().string();
    if (f.compare(0, inside.string().size(), inside.string()) != 0) {
      error = "the folder " + phonePath + " leads out of the device root " + root;
      return false;
    }
    folders.push_back(folder);
  }
  if (!sfs::is_directory(rootPath, ec)) {
    // The root itself may be made, in a folder that exists; never the
    // folders above it, which a mistyped path would scatter over the disk.
    const sfs::path above = (rootPath.has_filename() ? rootPath : rootPath.parent_path()).parent_path();
    if (sfs::exists(rootPath, ec) || !sfs::is_directory(above, ec)) {
      error = "the device root " + root + " cannot be used: " +
              (sfs::exists(rootPath, ec) ? std::string("it is not a folder")
                                         : "the folder " + above.string() + " above it does not exist") +
              " (createFolders makes the device root and the folders inside it, never the folders above it)";
      return false;
    }
    if (!sfs::create_directory(rootPath, ec) && ec) {
      error = "cannot make the device root " + root + ": " + ec.message();
      return false;
    }
  }
  for (const sfs::path& folder : folders) {
    sfs::create_directories(folder, ec);
    if (ec) {
      error = "cannot make " + folder.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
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
