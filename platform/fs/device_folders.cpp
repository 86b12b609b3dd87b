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
#include "platform/fs/trusted_path.h"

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

std::string Named(const DeviceFolder& folder) {
  return folder.phonePath + (folder.setting.empty() ? std::string() : " (" + folder.setting + ")");
}

std::string SettingOf(const DeviceFolder& folder) {
  return folder.setting.empty() ? std::string("the setting that names it") : folder.setting;
}

// A host folder inside the device root as the phone names it.
std::string PhonePathOf(const std::string& real, const std::string& realRoot) {
  std::string rest = real.substr(realRoot == "/" ? 0 : realRoot.size());
  std::replace(rest.begin(), rest.end(), '/', '\\');
  if (rest.empty() || rest.back() != '\\') rest += '\\';
  return rest;
}

// Why a walk to a device folder stopped, as the start says it; for a
// link, with the way out: the setting naming the real folder.
std::string WalkError(const FolderWalk& walk, const DeviceFolder& folder, const PhoneFs& fs) {
  const std::string root = RootOf(fs);
  if (walk.result != WalkResult::kLink) return "cannot make " + walk.stoppedAt + ": " + std::strerror(walk.error);
  std::string text = "the folder " + folder.phonePath + " goes through the link " + walk.stoppedAt +
                     ": the device's folders are made, filled and served only through real folders, never "
                     "through a link that could lead out of the device root " + root + "; ";
  const std::string real = RealPath(fs.HostPath(folder.phonePath)), realRoot = RealPath(root);
  if (real.empty())
    text += "the link leads to no folder: remove it, or set " + SettingOf(folder) +
            " to a real folder inside the device root";
  else if (!realRoot.empty() && IsWithin(real, realRoot))
    text += "set " + SettingOf(folder) + " to the real folder " + PhonePathOf(real, realRoot);
  else
    text += "it leads to " + real + ", outside the device root: move that folder into the device root (or mount "
            "it there) and set " + SettingOf(folder) + " to it";
  return text;
}

// What is said of a private folder found there: one open to other users
// (and this user's own) is shut to them; one of another user is left as
// it is, and said, since that user can read and change what it holds.
void JudgePrivateFolder(int folder, const DeviceFolder& device, const std::string& hostPath,
                        std::vector<std::string>& notes) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return;
  if (st.st_uid != ::geteuid()) {
    notes.push_back(hostPath + " belongs to another user of this machine (uid " + std::to_string(st.st_uid) +
                    "), who can read and change what it holds; it is left as it is (give it to the user this "
                    "program runs as, or set " + SettingOf(device) + " to a folder of that user's own)");
    return;
  }
  if ((st.st_mode & 077) == 0) return;
  unique_fd itself = OpenFolderItself(folder);
  if (itself && ::fchmod(itself.get(), st.st_mode & 07700) == 0) {
    notes.push_back(hostPath + " was open to other users of this machine; it is now its owner's alone");
    return;
  }
  notes.push_back(hostPath + " is open to other users of this machine and could not be shut to them: " +
                  std::strerror(errno));
}

bool IsPrefix(const std::vector<std::string>& above, const std::vector<std::string>& below) {
  return above.size() <= below.size() && std::equal(above.begin(), above.end(), below.begin());
}

// The refusals both starts share, before anything is made or changed:
// the root, paths out of it, private folders that would shut the root or
// the public website, and links on every folder's way.
bool PlanDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, sfs::path& rootPath,
                       std::vector<Planned>& planned, std::string& error) {
  const std::string root = RootOf(fs);
  std::error_code ec;
  rootPath = sfs::absolute(root, ec).lexically_normal();
  const std::string real = RealPath(rootPath.string());
  if (rootPath == rootPath.root_path() || real == "/") {
    error = "the device root " + root + " is the machine's root folder: the program makes its folders there and "
            "shuts its private folders to the other users of the machine; set deviceRoot to a folder of its own "
            "(such as /var/lib/dovemark/device)";
    return false;
  }
  const std::string inside = (rootPath / "").lexically_normal().string();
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
  for (const Planned& p : planned) {
    if (!p.folder->isPrivate) continue;
    if (p.parts.empty()) {
      error = "the private folder " + Named(*p.folder) + " is the device root " + root +
              " itself: shut to the machine's other users, it would hide every folder inside it, the public "
              "website's among them; set " + SettingOf(*p.folder) + " to a folder inside the device root" +
              (p.folder->example.empty() ? std::string() : ", such as " + p.folder->example);
      return false;
    }
    for (const Planned& other : planned)
      if (other.folder->isPublic && IsPrefix(p.parts, other.parts)) {
        error = "the private folder " + Named(*p.folder) + " holds the public folder " + Named(*other.folder) +
                ": shut to the machine's other users, it would hide the public website from them; choose "
                "folders apart";
        return false;
      }
  }
  // Every path is looked at before anything is made: one that goes
  // through a link, or through a file, makes nothing at all. A root that
  // is not there yet has nothing below it to look at.
  if (sfs::is_directory(rootPath, ec)) {
    for (const Planned& p : planned) {
      const FolderWalk walk = WalkFolders(rootPath.string(), p.parts);
      if (walk.result == WalkResult::kLink || walk.result == WalkResult::kNotFolder ||
          walk.result == WalkResult::kFailed) {
        error = WalkError(walk, *p.folder, fs);
        return false;
      }
    }
  }
  // The private folders and the public one, and every folder on their way
  // from "/" that is there (the device root's among them), by the rule
  // of trusted folders: a folder that another user owns or may write
  // would let that user read what the owner keeps there, or swap a folder
  // of their own in, where the program then writes and serves.
  for (const Planned& p : planned) {
    if (!p.folder->isPrivate && !p.folder->isPublic) continue;
    const std::string host = fs.HostPath(p.folder->phonePath);
    const std::string problem = UntrustedFolderProblem(
        host, p.folder->isPrivate ? FolderUse::kPrivate : FolderUse::kShared,
        std::string(p.folder->isPrivate ? "the private folder " : "the public folder ") + host +
            (p.folder->setting.empty() ? std::string() : " (" + p.folder->setting + ")"));
    if (!problem.empty()) {
      error = problem + "; or set " + SettingOf(*p.folder) + " to a folder of " + RunningUserName() + "'s own";
      return false;
    }
  }
  return true;
}

}  // namespace

bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                       std::vector<std::string>* notes) {
  const std::string root = RootOf(fs);
  sfs::path rootPath;
  std::vector<Planned> planned;
  if (!PlanDeviceFolders(fs, folders, rootPath, planned, error)) return false;
  std::error_code ec;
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
    if (::mkdir(rootPath.c_str(), kSharedFolderMode) != 0 && errno != EEXIST) {
      error = "cannot make the device root " + root + ": " + std::strerror(errno);
      return false;
    }
    if (::chmod(rootPath.c_str(), kSharedFolderMode) != 0) {
      error = "cannot make the device root " + root + ": " + std::strerror(errno);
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
    options.exactModes = true;
    options.wayMode = kSharedFolderMode;
    options.lastMode = p.folder->isPrivate ? kPrivateFolderMode : kSharedFolderMode;
    const FolderWalk walk = WalkFolders(rootPath.string(), p.parts, options);
    if (walk.result != WalkResult::kReached) {
      error = WalkError(walk, *p.folder, fs);
      return false;
    }
    if (p.folder->isPrivate && notes)
      JudgePrivateFolder(walk.folder.get(), *p.folder, fs.HostPath(p.folder->phonePath), *notes);
  }
  return true;
}

bool CheckDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                        std::vector<std::string>* notes) {
  sfs::path rootPath;
  std::vector<Planned> planned;
  if (!PlanDeviceFolders(fs, folders, rootPath, planned, error)) return false;
  if (!notes) return true;
  for (const Planned& p : planned) {
    if (!p.folder->isPrivate) continue;
    const FolderWalk walk = WalkFolders(rootPath.string(), p.parts);
    if (walk.result == WalkResult::kReached)
      JudgePrivateFolder(walk.folder.get(), *p.folder, fs.HostPath(p.folder->phonePath), *notes);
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
    if (!SplitFolderNames(name, one) || one.size() != 1) {
      made = false;
      continue;
    }
    if (::mkdirat(walk.folder.get(), name.c_str(), kSharedFolderMode) != 0) {
      if (errno != EEXIST) made = false;
      continue;  // one there already keeps its mode
    }
    // Readable by all whatever the umask: what goes into the public
    // folder is for anyone to read.
    unique_fd below(::openat(walk.folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below || ::fchmod(below.get(), kSharedFolderMode) != 0) made = false;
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
