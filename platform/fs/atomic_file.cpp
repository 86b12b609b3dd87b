#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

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

namespace {

// Writes a temporary file beside path with fill, then publishes it.
WriteResult WriteThrough(const std::string& path, const AtomicWriteOptions& options, std::string& error,
                         const std::function<bool(int fd)>& fill) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return error = "no file name in " + path, WriteResult::Failed;
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".tmp-XXXXXX";
  unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return error = Reason("cannot create a temporary file in " + folder), WriteResult::Failed;
  bool ok = ::fchmod(fd.get(), options.mode) == 0 && fill(fd.get()) && (!options.durable || ::fsync(fd.get()) == 0);
  if (!ok && error.empty()) error = Reason("cannot write " + path);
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

}  // namespace

WriteResult WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options,
                                std::string& error) {
  return WriteThrough(path, options, error, [data](int fd) { return WriteAll(fd, data); });
}

WriteResult CopyFileAtomically(const std::string& from, const std::string& to, const AtomicWriteOptions& options,
                               bool noFollow, std::string& error) {
  unique_fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
  if (!in) return error = Reason("cannot open " + from), WriteResult::Failed;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error = from + " is not a regular file", WriteResult::Failed;
  return WriteThrough(to, options, error, [&](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = Reason("cannot read " + from);
        return false;
      }
      if (n == 0) return true;
      if (!WriteAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
  });
}

}  // namespace platform::fs
