#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform::fs {
namespace {

using platform::unique_fd;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

void SyncFolder(const std::string& folder) {
  unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves tmp to path unless path exists: RENAME_NOREPLACE where the file
// system has it, else a hard link (which also never replaces).
WriteResult PublishNew(const std::string& tmp, const std::string& path, std::string& error) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return WriteResult::Written;
  if (errno == EEXIST) return WriteResult::Exists;
  if (errno != EINVAL && errno != ENOSYS) return error = Reason("cannot publish " + path), WriteResult::Failed;
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return WriteResult::Written;
  }
  if (errno == EEXIST) return WriteResult::Exists;
  return error = Reason("cannot publish " + path), WriteResult::Failed;
}

}  // namespace

WriteResult WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options,
                                std::string& error) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return error = "no file name in " + path, WriteResult::Failed;
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".tmp-XXXXXX";
  unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return error = Reason("cannot create a temporary file in " + folder), WriteResult::Failed;
  bool ok = ::fchmod(fd.get(), options.mode) == 0 && WriteAll(fd.get(), data) &&
            (!options.durable || ::fsync(fd.get()) == 0);
  if (!ok) error = Reason("cannot write " + path);
  if (!fd.close() && ok) {
    ok = false;
    error = Reason("cannot write " + path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return WriteResult::Failed;
  }
  WriteResult result = WriteResult::Written;
  if (options.noReplace) {
    result = PublishNew(tmp, path, error);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = Reason("cannot replace " + path);
    result = WriteResult::Failed;
  }
  if (result != WriteResult::Written) {
    ::unlink(tmp.c_str());
    return result;
  }
  if (options.durable) SyncFolder(folder);
  return result;
}

}  // namespace platform::fs
