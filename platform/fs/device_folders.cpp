#include "platform/fs/device_folders.h"

#include <algorithm>
#include <filesystem>

#include "platform/fs/atomic_file.h"

namespace platform::fs {

bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<std::string>& phonePaths, std::string& error) {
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
              " (the device root and the folders inside it are made, never the folders above it)";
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

CopiedFiles CopyMissingFiles(const std::string& fromFolder, const std::string& toFolder) {
  CopiedFiles result;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fromFolder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    result.error = "cannot read " + fromFolder + ": " + ec.message();
    return result;
  }
  result.listed = true;
  std::sort(names.begin(), names.end());
  AtomicWriteOptions options;
  options.durable = true;
  options.noReplace = true;
  for (const std::string& name : names) {
    std::string error;
    switch (CopyFileAtomically(fromFolder + "/" + name, toFolder + "/" + name, options, false, error)) {
      case WriteResult::Written: result.copied.push_back(name); break;
      case WriteResult::Exists: result.kept.push_back(name); break;
      case WriteResult::Failed: result.failed.push_back(name + ": " + error); break;
    }
  }
  return result;
}

}  // namespace platform::fs
