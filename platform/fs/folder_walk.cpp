/*
 * Reaches a folder below a root one name at a time, so that a link anywhere below the root stops
 * the walk. Each name is opened as an O_PATH descriptor relative to the folder above it. A missing
 * folder can be made on the way. The result says why a walk stopped and where. IsPlainPath and
 * OpenWithoutLinks offer a one-call open with no link followed, and callers fall back to the walk
 * when it fails. OpenFolderItself reopens an O_PATH descriptor so that fchmod or fsync can use it.
 */
#include "platform/fs/folder_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::fs {

namespace {

// With O_DIRECTORY and O_NOFOLLOW, a link at this name fails the open, with ENOTDIR or ELOOP,
// instead of being followed; Classify tells these apart.
int OpenBelow(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why a name could not be opened as a folder without following it.
WalkResult Classify(int at, const std::string& name, int error) {
  if (error == ENOENT) return WalkResult::kMissing;
  if (error != ENOTDIR && error != ELOOP) return WalkResult::kFailed;
  struct stat st {};
  // When the fstatat fails, the name is reported as kNotFolder rather than kLink.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return WalkResult::kLink;
  return WalkResult::kNotFolder;
}

}  // namespace

FolderWalk WalkFolders(const std::string& root, const std::vector<std::string>& parts, const WalkOptions& options) {
  FolderWalk walk;
  // PhoneFs stores a device root of "/" as empty, so empty means the machine's root here.
  std::string path = root.empty() ? "/" : root;
  // Only the root is opened following links.
  walk.folder.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walk.folder) {
    walk.error = errno;
    walk.result = errno == ENOENT ? WalkResult::kMissing : errno == ENOTDIR ? WalkResult::kNotFolder : WalkResult::kFailed;
    walk.stoppedAt = path;
    return walk;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // For root "/" and parts {"a"}, stoppedAt becomes "/a" and not "//a"; for root "/d" it becomes
    // "/d/a".
    if (path.back() != '/') path += '/';
    path += name;
    // Checked before any open, so ".." can never climb above the root.
    if (!IsOneName(name)) {
      walk.folder.reset();
      walk.error = EINVAL;
      walk.result = WalkResult::kFailed;
      walk.stoppedAt = path;
      return walk;
    }
    unique_fd next(OpenBelow(walk.folder.get(), name));
    if (!next && errno == ENOENT && options.make) {
      // For three parts, only i == 2 gets lastMode; the others get wayMode.
      const mode_t mode = i + 1 == parts.size() ? options.lastMode : options.wayMode;
      // Made meanwhile by someone else is as good; a link put there
      // meanwhile is found by the open that follows.
      const bool made = ::mkdirat(walk.folder.get(), name.c_str(), mode) == 0;
      if (made || errno == EEXIST) next.reset(OpenBelow(walk.folder.get(), name));
      // Only a folder this call made gets its mode forced; fchmod needs a descriptor that is not
      // O_PATH.
      if (next && made && options.exactModes) {
        unique_fd itself = OpenFolderItself(next.get());
        if (!itself || ::fchmod(itself.get(), mode) != 0) next.reset();  // errno says why
      }
    }
    if (!next) {
      walk.error = errno;
      walk.result = Classify(walk.folder.get(), name, walk.error);
      walk.folder.reset();
      walk.stoppedAt = path;
      return walk;
    }
    // The folder above is closed here, so a walk holds one descriptor at a time.
    walk.folder = std::move(next);
  }
  walk.result = WalkResult::kReached;
  return walk;
}

bool IsOneName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool SplitFolderNames(const std::string& relative, std::vector<std::string>& parts) {
  parts.clear();
  // The "<=" takes the name after the last slash: "a//b" gives {"a","b"}, and "" gives none and
  // true.
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string name = relative.substr(start, slash - start);
    if (name == "." || name == "..") return false;
    if (!name.empty()) parts.push_back(std::move(name));
    start = slash + 1;
  }
  return true;
}

bool IsPlainPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const size_t length = slash - start;
    if (length == 0) return false;  // "//"
    if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
    start = slash + 1;
  }
  return true;
}

bool OpenWithoutLinks(const std::string& path, int flags, unique_fd& out) {
  out.reset();
  if (!IsPlainPath(path) || (flags & O_CREAT) != 0) {
    errno = EINVAL;
    return false;
  }
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_NO_SYMLINKS refuses a link on any name, the last included, with ELOOP.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return true;
    }
    if (errno != EINTR) return false;
  }
#else
  // Built without openat2, this always fails with ENOSYS, so callers take the walk.
  errno = ENOSYS;
  return false;
#endif
}

unique_fd OpenFolderItself(int folder) {
  return unique_fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace platform::fs
