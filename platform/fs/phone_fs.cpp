#include "platform/fs/phone_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/fs/folder_walk.h"
#include "platform/text/utf.h"

namespace platform::fs {

PhoneFs::PhoneFs(std::string deviceRoot) : root_(std::move(deviceRoot)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

std::string PhoneFs::HostPath(const std::string& phonePath) const {
  if (phonePath.empty()) return std::string();
  std::string out = root_;
  if (phonePath[0] != '\\' && phonePath[0] != '/') out += '/';
  for (char c : phonePath) out += (c == '\\') ? '/' : c;
  return out;
}

std::string PhoneFs::HostFileIn(const std::string& phoneFolder, const std::string& relative) const {
  if (phoneFolder.empty()) return std::string();
  std::string folder = HostPath(phoneFolder);
  if (folder.back() != '/') folder += '/';
  return folder + relative;
}

std::string JoinPhonePath(const std::string& folder, const std::string& name) {
  std::string out = folder;
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  size_t start = 0;
  while (start < name.size() && (name[start] == '\\' || name[start] == '/')) ++start;
  return out + '\\' + name.substr(start);
}

namespace {
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = st.st_mtime;
  return info;
}
}  // namespace

FileInfo StatPath(const std::string& hostPath) {
  struct stat st {};
  if (hostPath.empty() || ::stat(hostPath.c_str(), &st) != 0) return FileInfo{};
  return InfoOf(st);
}

bool StatWithoutLinks(const std::string& hostPath, FileInfo& info) {
  unique_fd at;
  if (!OpenWithoutLinks(hostPath, O_PATH, at)) return false;
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return false;
  info = InfoOf(st);
  return true;
}

namespace {
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};
}  // namespace

bool ListDirectory(const std::string& hostPath, std::vector<DirEntry>& out) {
  const unique_fd folder(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder && ListFolderAt(folder.get(), out);
}

bool ListFolderAt(int folder, std::vector<DirEntry>& out) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DirCloser d{::fdopendir(fd)};
  if (!d.dir) {
    ::close(fd);
    return false;
  }
  while (struct dirent* e = ::readdir(d.dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.dir), name.c_str(), &st, 0) != 0) continue;  // a dangling link or a name gone meanwhile
    DirEntry entry;
    entry.name = std::move(name);
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.size = static_cast<int64_t>(st.st_size);
    entry.modified = st.st_mtime;
    out.push_back(std::move(entry));
  }
  return true;
}

std::string RealPath(const std::string& hostPath) {
  if (hostPath.empty()) return std::string();
  char* resolved = ::realpath(hostPath.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string RealPathBelow(const std::string& realFolder, const std::string& rest) {
  const bool plainEnds = !realFolder.empty() && realFolder[0] == '/' && realFolder.back() != '/' &&
                         rest.size() > 1 && rest[0] == '/' && rest.back() != '/';
  if (!plainEnds) return RealPath(realFolder + rest);
  std::string path = realFolder;
  path.reserve(realFolder.size() + rest.size());
  for (size_t start = 1; start <= rest.size();) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    const std::string_view part(rest.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return RealPath(realFolder + rest);
    path.append(rest, start - 1, slash - start + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string();  // as RealPath: not there, or not reachable
    if (S_ISLNK(st.st_mode)) return RealPath(realFolder + rest);
    start = slash + 1;
  }
  return path;
}

bool IsWithin(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) return true;
  return folder.back() == '/' || path[folder.size()] == '/';
}

PathFence::PathFence(const std::string& root, const std::vector<std::string>& excluded) : root_(RealPath(root)) {
  for (const std::string& e : excluded)
    if (std::string real = RealPath(e); !real.empty()) excluded_.push_back(std::move(real));
}

bool PathFence::Excluded(const std::string& real) const {
  for (const std::string& e : excluded_)
    if (IsWithin(real, e)) return true;
  return false;
}

bool PathFence::Admits(const std::string& hostPath) const {
  if (root_.empty()) return false;
  const std::string real = RealPath(hostPath);
  return !real.empty() && IsWithin(real, root_) && !Excluded(real);
}

PathFence::Reach PathFence::ReachFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder,
                                       std::string& real, bool hook) const {
  if (!IsOneName(name)) return Reach::kRefused;
  if (root_.empty()) return Reach::kRefused;
  real = RealPath(hostFolder);
  if (real.empty()) {
    if (hostFolder.empty()) errno = ENOENT;
    // Not there (or not reachable, or too deep to be judged by its path):
    // nothing to judge, nothing to reach. The reason stays in errno for a
    // write to name; such a folder is not outside the device.
    return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG ? Reach::kFailed
                                                                                           : Reach::kRefused;
  }
  if (!IsWithin(real, root_) || Excluded(real) || Excluded(real + (real == "/" ? "" : "/") + name))
    return Reach::kRefused;
  if (hook && judged_) judged_();
  // The canonical folder holds no link below the root: a link met on the
  // way down is one put there since it was judged, and the walk stops at it.
  std::vector<std::string> parts;
  if (!SplitFolderNames(real.substr(root_.size()), parts)) return Reach::kRefused;
  FolderWalk walk = WalkFolders(root_, parts);
  switch (walk.result) {
    case WalkResult::kReached:
      folder = std::move(walk.folder);
      return Reach::kReached;
    case WalkResult::kLink:
      return Reach::kRefused;
    case WalkResult::kNotFolder:
      // A file (or anything but a folder or a link) in a folder's place
      // leads nowhere: the use fails with that reason, as it would by path.
    case WalkResult::kMissing:
    case WalkResult::kFailed:
      errno = walk.error;
      return Reach::kFailed;
  }
  return Reach::kFailed;
}

PathFence::Removal PathFence::RemoveFileIn(const std::string& hostFolder, const std::string& name) const {
  unique_fd folder;
  std::string real;
  switch (ReachFolder(hostFolder, name, folder, real)) {
    case Reach::kReached:
      return ::unlinkat(folder.get(), name.c_str(), 0) == 0 ? Removal::kRemoved : Removal::kFailed;
    case Reach::kFailed:
      // A folder that is not there has no file to remove: refused, as
      // before the walk, since nothing could be judged. One too deep to
      // be judged fails with that reason, left in errno.
      return real.empty() && errno != ENAMETOOLONG ? Removal::kRefused : Removal::kFailed;
    case Reach::kRefused:
      break;
  }
  return Removal::kRefused;
}

namespace {

PathFence::Write FromWriteResult(WriteResult r) {
  switch (r) {
    case WriteResult::Written: return PathFence::Write::kWritten;
    case WriteResult::Exists: return PathFence::Write::kExists;
    case WriteResult::Failed: break;
  }
  return PathFence::Write::kFailed;
}

}  // namespace

PathFence::Write PathFence::WriteIn(const std::string& hostFolder, const std::string& name, std::string& error,
                                    const std::function<Write(int, const std::string&)>& write, bool hook) const {
  unique_fd folder;
  std::string real;
  switch (HoldFolder(hostFolder, name, folder, real, error, hook)) {
    case Open::kRefused:
      return Write::kRefused;
    case Open::kFailed:
      return Write::kFailed;
    case Open::kOpened:
      break;
  }
  return write(folder.get(), real);
}

PathFence::Write PathFence::WriteFileIn(const std::string& hostFolder, const std::string& name, std::string_view data,
                                        const AtomicWriteOptions& options, std::string& error) const {
  return WriteIn(hostFolder, name, error, [&](int folder, const std::string& real) {
    return FromWriteResult(WriteFileAt(folder, real, name, data, options, error));
  });
}

PathFence::Write PathFence::CopyFileIn(const std::string& from, const std::string& hostFolder, const std::string& name,
                                       const AtomicWriteOptions& options, bool noFollowSource,
                                       std::string& error) const {
  return WriteIn(hostFolder, name, error, [&](int folder, const std::string& real) {
    return FromWriteResult(CopyFileAt(from, folder, real, name, options, noFollowSource, error));
  });
}

PathFence::Write PathFence::CopyFileIn(int from, const std::string& fromPath, const std::string& hostFolder,
                                       const std::string& name, const AtomicWriteOptions& options,
                                       std::string& error) const {
  return WriteIn(hostFolder, name, error, [&](int folder, const std::string& real) {
    return FromWriteResult(CopyFileAt(from, fromPath, folder, real, name, options, error));
  });
}

PathFence::Write PathFence::BeginFileIn(const std::string& hostFolder, const std::string& name,
                                        const AtomicWriteOptions& options, PendingFile& out,
                                        std::string& error) const {
  out.Abandon();
  return WriteIn(hostFolder, name, error, [&](int folder, const std::string& real) {
    return FromWriteResult(BeginFileAt(folder, real, name, options, out, error));
  });
}

namespace {

std::string JoinHostName(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

PathFence::Open PathFence::HoldFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder,
                                     std::string& real, std::string& error) const {
  return HoldFolder(hostFolder, name, folder, real, error, true);
}

PathFence::Open PathFence::HoldFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder,
                                     std::string& real, std::string& error, bool hook) const {
  folder.reset();
  switch (ReachFolder(hostFolder, name, folder, real, hook)) {
    case Reach::kRefused:
      return Open::kRefused;
    case Reach::kFailed:
      error = "cannot reach " + hostFolder + ": " + std::strerror(errno);
      return Open::kFailed;
    case Reach::kReached:
      break;
  }
  return Open::kOpened;
}

namespace {

// O_NONBLOCK: a named pipe of that name never holds the open.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

PathFence::Write PathFence::AppendFileIn(const std::string& hostFolder, const std::string& name,
                                         std::string_view data, mode_t mode, std::string& error) const {
  // The short way, for a line a request: where the folder's path as given
  // is plain and inside the fence, it is its own canonical path, and the
  // existing file opened along it with no link followed anywhere is the
  // one the walk below would reach. Anything else (a link on the way, a
  // file still to be made, a kernel that cannot be asked) takes the walk,
  // which judges again from the start.
  bool hooked = false;
  if (IsOneName(name) && !root_.empty()) {
    std::string folder = hostFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string path = JoinHostName(folder, name);
    if (IsPlainPath(folder) && IsWithin(folder, root_) && !Excluded(folder) && !Excluded(path)) {
      if (judged_) judged_();
      hooked = true;
      unique_fd file;
      if (OpenWithoutLinks(path, kAppendFlags, file)) return AppendOpened(file, path, data, error);
    }
  }
  return WriteIn(
      hostFolder, name, error,
      [&](int folder, const std::string& real) { return AppendFileAt(folder, real, name, data, mode, error); },
      !hooked);
}

PathFence::Write PathFence::AppendFileAt(int folder, const std::string& folderPath, const std::string& name,
                                         std::string_view data, mode_t mode, std::string& error) {
  if (!IsOneName(name)) return Write::kRefused;
  const std::string path = JoinHostName(folderPath, name);
  // The file is there on every line but the first: opened as it is first.
  unique_fd file(::openat(folder, name.c_str(), kAppendFlags));
  if (!file && errno == ENOENT) {
    file.reset(::openat(folder, name.c_str(), kAppendFlags | O_CREAT | O_EXCL, mode));
    if (file) {
      if (::fchmod(file.get(), mode) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return Write::kFailed;
      }
    } else if (errno == EEXIST) {
      // Made meanwhile (or a symbolic link put there, which this refuses).
      file.reset(::openat(folder, name.c_str(), kAppendFlags));
    }
  }
  if (!file) {
    if (errno == ELOOP) return Write::kRefused;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return Write::kFailed;
  }
  return AppendOpened(file, path, data, error);
}

PathFence::Write PathFence::AppendOpened(unique_fd& file, const std::string& path, std::string_view data,
                                         std::string& error) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return Write::kFailed;
  }
  if (st.st_nlink > 1) return Write::kRefused;
  if (!WriteAll(file.get(), data) || !file.close()) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return Write::kFailed;
  }
  return Write::kWritten;
}

PathFence::Open PathFence::OpenReached(int folder, const std::string& name, const std::string& path, bool own,
                                       unique_fd& file, std::string& error) {
  file.reset(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // The name is a link (one put there since it was judged, for a file
    // that was judged by what it names).
    if (errno == ELOOP) return Open::kRefused;
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Open::kFailed;
  }
  // Never a named pipe or a device (the open did not wait on one either).
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file.reset();
    error = path + " is not a regular file";
    return Open::kFailed;
  }
  // A second name of a file elsewhere is no file of the program's own.
  if (own && st.st_nlink > 1) {
    file.reset();
    return Open::kRefused;
  }
  return Open::kOpened;
}

PathFence::Open PathFence::OpenOwnFileIn(const std::string& hostFolder, const std::string& name, unique_fd& file,
                                         std::string& error) const {
  file.reset();
  unique_fd folder;
  std::string real;
  const Open held = HoldFolder(hostFolder, name, folder, real, error);
  if (held != Open::kOpened) return held;
  return OpenOwnFileAt(folder.get(), real, name, file, error);
}

PathFence::Open PathFence::OpenOwnFileAt(int folder, const std::string& folderPath, const std::string& name,
                                         unique_fd& file, std::string& error) {
  file.reset();
  if (!IsOneName(name)) return Open::kRefused;
  return OpenReached(folder, name, JoinHostName(folderPath, name), true, file, error);
}

PathFence::Open PathFence::OpenFileIn(const std::string& hostFolder, const std::string& name, unique_fd& file,
                                      std::string& error) const {
  file.reset();
  if (!IsOneName(name)) return Open::kRefused;
  const std::string path = hostFolder.empty() ? std::string()
                           : hostFolder.back() == '/' ? hostFolder + name
                                                      : hostFolder + "/" + name;
  if (path.empty()) errno = ENOENT;
  // The file as it is now: a link is judged (and then reached) as the
  // file it names, so one that leads out of the device is refused while
  // one inside reads what the list showed.
  const std::string real = RealPath(path);
  if (real.empty()) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Open::kFailed;
  }
  const std::size_t slash = real.rfind('/');
  unique_fd folder;
  std::string realFolder;
  switch (ReachFolder(slash == 0 ? "/" : real.substr(0, slash), real.substr(slash + 1), folder, realFolder)) {
    case Reach::kRefused:
      return Open::kRefused;
    case Reach::kFailed:
      error = "cannot reach the folder of " + path + ": " + std::strerror(errno);
      return Open::kFailed;
    case Reach::kReached:
      break;
  }
  return OpenReached(folder.get(), real.substr(slash + 1), path, false, file, error);
}

bool FreeSpace(const std::string& hostPath, uint64_t& bytes) {
  struct statvfs st {};
  if (hostPath.empty() || ::statvfs(hostPath.c_str(), &st) != 0) return false;
  bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return true;
}

size_t LongestName(const std::string& hostFolder) {
  const long longest = hostFolder.empty() ? -1 : ::pathconf(hostFolder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<size_t>(longest) : 255;
}

bool ReadWholeFile(const std::string& hostPath, std::string& out) {
  File in;
  if (!in.OpenRead(hostPath)) return false;
  out.clear();
  char buffer[16384];
  for (int64_t offset = 0;;) {
    const ssize_t n = in.ReadAt(buffer, sizeof buffer, offset);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

// Keeps the descriptor only when it is a regular file. O_NONBLOCK, which
// kept the open itself from waiting, stays set: reads of a regular file
// ignore it, and clearing it took two more calls on every request's path.
bool File::KeepIfRegular() {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return false;
  }
  size_ = static_cast<int64_t>(st.st_size);
  return true;
}

bool File::OpenRead(const std::string& hostPath) { return OpenRead(hostPath, StatPath(hostPath)); }

bool File::OpenRead(const std::string& hostPath, const FileInfo& seen) {
  // A named pipe holds open() until a writer comes, and a device may act on
  // being opened: only a regular file is opened at all. The type is checked
  // again on what was opened, in case the name changed meanwhile.
  if (!seen.isRegular) {
    Close();
    return false;
  }
  fd_.reset(::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return KeepIfRegular();
}

ssize_t File::ReadAt(char* buffer, size_t size, int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File::Close() { return fd_.close(); }

}  // namespace platform::fs
