#include "platform/fs/device_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fs/atomic_file.h"
#include "platform/fs/folder_walk.h"

namespace platform::fs {

namespace {

namespace sfs = std::filesystem;

struct Planned {
  const DeviceFolder* folder;
  std::vector<std::string> parts;  // below the root
};

// The names of a phone folder below the device root.
bool PhoneFolderNames(std::string phoneFolder, std::vector<std::string>& parts) {
  std::replace(phoneFolder.begin(), phoneFolder.end(), '\\', '/');
  return SplitFolderNames(phoneFolder, parts);
}

std::string RootOf(const PhoneFs& fs) { return fs.DeviceRoot().empty() ? "/" : fs.DeviceRoot(); }

// Why a walk to a device folder stopped, as the start says it.
std::string WalkError(const FolderWalk& walk, const std::string& phonePath, const std::string& root) {
  if (walk.result == WalkResult::kLink)
    return "the folder " + phonePath + " goes through the link " + walk.stoppedAt +
           ": the device's folders are made and filled only through real folders, never through a link that "
           "could lead out of the device root " + root;
  return "cannot make " + walk.stoppedAt + ": " + std::strerror(walk.error);
}

// Takes other users' permissions away from a private folder of this
// user's own (a folder made by an older version, or under a wide umask).
void ShutToOthers(int folder, const std::string& hostPath, std::vector<std::string>& notes) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  unique_fd itself = OpenFolderItself(folder);
  if (itself && ::fchmod(itself.get(), st.st_mode & 07700) == 0) {
    notes.push_back(hostPath + " was open to other users of this machine; it is now its owner's alone");
    return;
  }
  notes.push_back(hostPath + " is open to other users of this machine and could not be shut to them: " +
                     std::strerror(errno));
}

}  // namespace

bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                       std::vector<std::string>* shutNotes) {
  const std::string root = RootOf(fs);
  std::error_code ec;
  const sfs::path rootPath = sfs::absolute(root, ec).lexically_normal();
  const std::string inside = (rootPath / "").lexically_normal().string();
  std::vector<Planned> planned;
  for (const DeviceFolder& folder : folders) {
    const std::string host = fs.HostPath(folder.phonePath);
    if (host.empty()) continue;
    const std::string f = (sfs::absolute(host, ec).lexically_normal() / "").lexically_normal().string();
    Planned p{&folder, {}};
    if (f.compare(0, inside.size(), inside) != 0 || !SplitFolderNames(f.substr(inside.size()), p.parts)) {
      error = "the folder " + folder.phonePath + " leads out of the device root " + root;
      return false;
    }
    planned.push_back(std::move(p));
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
  // Every path is looked at before anything is made: one that goes
  // through a link, or through a file, makes nothing at all.
  for (const Planned& p : planned) {
    const FolderWalk walk = WalkFolders(rootPath.string(), p.parts);
    if (walk.result == WalkResult::kLink || walk.result == WalkResult::kNotFolder ||
        walk.result == WalkResult::kFailed) {
      error = WalkError(walk, p.folder->phonePath, root);
      return false;
    }
  }
  // The private folders first: a folder made on the way to another (the
  // program folder on the way to its .auth) would otherwise be made open
  // to all, and then found open.
  std::stable_partition(planned.begin(), planned.end(), [](const Planned& p) { return p.folder->isPrivate; });
  for (const Planned& p : planned) {
    WalkOptions options;
    options.make = true;
    options.lastMode = p.folder->isPrivate ? kPrivateFolderMode : 0777;
    const FolderWalk walk = WalkFolders(rootPath.string(), p.parts, options);
    if (walk.result != WalkResult::kReached) {
      error = WalkError(walk, p.folder->phonePath, root);
      return false;
    }
    if (p.folder->isPrivate && shutNotes) ShutToOthers(walk.folder.get(), fs.HostPath(p.folder->phonePath), *shutNotes);
  }
  return true;
}

bool MakeSubfolders(const PhoneFs& fs, const std::string& phoneFolder, const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  if (fs.HostPath(phoneFolder).empty() || !PhoneFolderNames(phoneFolder, parts)) return false;
  const FolderWalk walk = WalkFolders(RootOf(fs), parts);
  if (walk.result != WalkResult::kReached) return false;
  bool made = true;
  for (const std::string& name : names) {
    std::vector<std::string> one;
    if (!SplitFolderNames(name, one) || one.size() != 1 ||
        (::mkdirat(walk.folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST))
      made = false;
  }
  return made;
}

CopiedFiles CopyMissingFiles(const std::string& fromFolder, const PhoneFs& fs, const std::string& toPhoneFolder) {
  CopiedFiles result;
  const std::string to = fs.HostPath(toPhoneFolder);
  std::vector<std::string> parts;
  if (to.empty() || !PhoneFolderNames(toPhoneFolder, parts)) {
    result.targetReached = false;
    result.error = "the folder " + toPhoneFolder + " leads out of the device root " + RootOf(fs);
    return result;
  }
  const FolderWalk walk = WalkFolders(RootOf(fs), parts);
  if (walk.result != WalkResult::kReached) {
    result.targetReached = false;
    result.error = walk.result == WalkResult::kLink
                       ? "cannot copy into " + to + ": it is reached through the link " + walk.stoppedAt +
                             ", and files go only into real folders of the device"
                       : "cannot copy into " + to + ": " + walk.stoppedAt + ": " + std::strerror(walk.error);
    return result;
  }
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
    switch (CopyFileAt(fromFolder + "/" + name, walk.folder.get(), to, name, options, false, error)) {
      case WriteResult::Written: result.copied.push_back(name); break;
      case WriteResult::Exists: result.kept.push_back(name); break;
      case WriteResult::Failed: result.failed.push_back(name + ": " + error); break;
    }
  }
  return result;
}

}  // namespace platform::fs
