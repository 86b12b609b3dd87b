/*
 * Writes or copies a file under its name in one step. Each entry point reaches WriteThroughAt,
 * which begins a PendingFile with BeginFileAt, lets a fill callback write the content to its
 * descriptor, and calls Commit to fsync when durable, close, and rename or publish without
 * replacing. The PendingFile holds its own folder descriptor and temporary name, and Abandon, run
 * by the destructor and by every failure in Commit, unlinks the temporary file. The path entry
 * points open the parent folder with O_PATH and work through it; the copy entry points require a
 * regular source and stream it with CopyFrom.
 */
#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/fs/folder_walk.h"
#include "platform/unique_fd.h"

namespace platform::fs {
namespace {

using platform::unique_fd;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string InFolder(const std::string& folderPath, const std::string& name) {
  // "" and "a" give "a"; "/x/" or "/x" with "a" give "/x/a".
  return folderPath.empty() || folderPath.back() == '/' ? folderPath + name : folderPath + "/" + name;
}


// Moves tmp to name unless name exists: RENAME_NOREPLACE where the file
// system has it, else a hard link (which also never replaces).
WriteResult PublishNew(int folder, const std::string& tmp, const std::string& name, const std::string& path,
                       std::string& error) {
  // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE, so it falls back to
  // linkat; on Exists or Failed the temporary stays for Commit's Abandon to remove.
  if (::renameat2(folder, tmp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return WriteResult::Written;
  if (errno == EEXIST) return WriteResult::Exists;
  if (errno != EINVAL && errno != ENOSYS) return error = Reason("cannot publish " + path), WriteResult::Failed;
  // After the link both names point to the file, so the temporary name is removed.
  if (::linkat(folder, tmp.c_str(), folder, name.c_str(), 0) == 0) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return WriteResult::Written;
  }
  if (errno == EEXIST) return WriteResult::Exists;
  return error = Reason("cannot publish " + path), WriteResult::Failed;
}

// Writes a temporary file beside name with fill, then publishes it.
WriteResult WriteThroughAt(int folder, const std::string& folderPath, const std::string& name,
                           const AtomicWriteOptions& options, std::string& error,
                           const std::function<bool(int fd)>& fill) {
  PendingFile pending;
  const WriteResult begun = BeginFileAt(folder, folderPath, name, options, pending, error);
  if (begun != WriteResult::Written) return begun;
  // A callback that set its own text (CopyFrom's read failure) keeps it; otherwise errno from the
  // failed write gives the reason. Returning destroys pending, which abandons the temporary file.
  if (!fill(pending.Descriptor())) {
    if (error.empty()) error = Reason("cannot write " + InFolder(folderPath, name));
    return WriteResult::Failed;  // the temporary file goes with pending
  }
  return pending.Commit(error);
}

// The folder of a path, followed as named (these callers name their own
// files), and the name in it.
WriteResult WriteThrough(const std::string& path, const AtomicWriteOptions& options, std::string& error,
                         const std::function<bool(int fd)>& fill) {
  auto slash = path.rfind('/');
  // "/a/b" gives folder "/a" and name "b", "b" gives "." and "b", "/b" gives "/" and "b"; "a/" has
  // an empty name and fails.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return error = "no file name in " + path, WriteResult::Failed;
  // O_PATH is enough because only *at calls use it, and BeginFileAt takes its own duplicate, so
  // closing at when this returns does not matter.
  unique_fd at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return error = Reason("cannot create a temporary file in " + folder), WriteResult::Failed;
  return WriteThroughAt(at.get(), folder, base, options, error, fill);
}

// The one copy routine: everything left in the source, into fd.
std::function<bool(int)> CopyFrom(int in, const std::string& from, std::string& error) {
  // from and error are held by reference, so the callback must run while the caller's strings
  // live, as it does inside WriteThroughAt.
  return [in, &from, &error](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = Reason("cannot read " + from);
        return false;
      }
      if (n == 0) return true;
      if (!WriteAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
  };
}

bool IsRegularSource(int in, const std::string& from, std::string& error) {
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return error = from + " is not a regular file", false;
  return true;
}

bool OpenSource(const std::string& from, bool noFollow, unique_fd& in, std::string& error) {
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then refuses anything that is not a
  // regular file.
  in.reset(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
  if (!in) return error = Reason("cannot open " + from), false;
  return IsRegularSource(in.get(), from, error);
}

}  // namespace

WriteResult BeginFileAt(int folder, const std::string& folderPath, const std::string& name,
                        const AtomicWriteOptions& options, PendingFile& out, std::string& error) {
  // out is closed first, so after any failure it holds no file, and a file it was still writing is
  // removed.
  out.Abandon();
  const std::string path = InFolder(folderPath, name);
  if (!IsOneName(name)) return error = "no file name in " + path, WriteResult::Failed;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as a taken name.
  if (options.noReplace && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return WriteResult::Exists;
  PendingFile pending;
  // A duplicate descriptor lets the pending file outlive the caller's folder descriptor.
  pending.folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!pending.folder_) return error = Reason("cannot create a temporary file in " + folderPath), WriteResult::Failed;
  pending.file_ = CreateTemporary(folder, options.temporaryTag, pending.tmp_);
  if (!pending.file_) return error = Reason("cannot create a temporary file in " + folderPath), WriteResult::Failed;
  pending.folderPath_ = folderPath;
  pending.name_ = name;
  pending.options_ = options;
  // The mode the file is meant to have, not what the umask leaves of it.
  if (::fchmod(pending.file_.get(), options.mode) != 0) {
    error = Reason("cannot write " + path);
    return WriteResult::Failed;  // pending removes its temporary file
  }
  out = std::move(pending);
  return WriteResult::Written;
}

bool PendingFile::Write(std::string_view data) { return file_ && WriteAll(file_.get(), data); }

WriteResult PendingFile::Commit(std::string& error) {
  if (!file_) return error = "no file is being written", WriteResult::Failed;
  const std::string path = InFolder(folderPath_, name_);
  // A failed close counts as a failed write, since data may be lost there.
  bool ok = !options_.durable || ::fsync(file_.get()) == 0;
  if (!file_.close()) ok = false;
  if (!ok) {
    error = Reason("cannot write " + path);
    Abandon();
    return WriteResult::Failed;
  }
  WriteResult result = WriteResult::Written;
  // Without noReplace, renameat replaces whatever holds the name, a link included, and leaves the
  // link's target untouched.
  if (options_.noReplace) {
    result = PublishNew(folder_.get(), tmp_, name_, path, error);
  } else if (::renameat(folder_.get(), tmp_.c_str(), folder_.get(), name_.c_str()) != 0) {
    error = Reason("cannot replace " + path);
    result = WriteResult::Failed;
  }
  if (result != WriteResult::Written) {
    Abandon();
    return result;
  }
  // The temporary name now belongs to nothing of this file, so clearing it keeps a later Abandon
  // from unlinking that name.
  tmp_.clear();
  if (options_.durable)
    if (unique_fd itself = OpenFolderItself(folder_.get())) ::fsync(itself.get());
  folder_.reset();
  return result;
}

void PendingFile::Abandon() {
  file_.reset();
  // Safe to call again: with tmp_ and the descriptors cleared a second call does nothing.
  if (folder_ && !tmp_.empty()) ::unlinkat(folder_.get(), tmp_.c_str(), 0);
  tmp_.clear();
  folder_.reset();
}

unique_fd CreateTemporary(int folder, const char* tag, std::string& tmp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    unsigned char bytes[12] = {};
    // Uniqueness only: a short read leaves zeros, and the exclusive
    // create below finds a taken name.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) < 0) bytes[0] = static_cast<unsigned char>(attempt);
    tmp = std::string(".") + tag + "-";
    // Each byte picks one of the 62 characters by remainder; with tag "tmp" a name looks like
    // ".tmp-" and 12 characters and ".part".
    for (unsigned char b : bytes) tmp += kLetters[b % (sizeof kLetters - 1)];
    tmp += ".part";
    unique_fd fd(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Any error other than a taken name is returned at once, with its errno.
    if (fd || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return unique_fd();
}

bool ReadUpTo(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    // The check follows the append, so on false out can be up to one buffer (16383 bytes) over
    // limit.
    if (out.size() > limit) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO gives callers a reason to report.
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

WriteResult WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options,
                                std::string& error) {
  // data is a view of the caller's bytes, valid for the whole call.
  return WriteThrough(path, options, error, [data](int fd) { return WriteAll(fd, data); });
}

WriteResult CopyFileAtomically(const std::string& from, const std::string& to, const AtomicWriteOptions& options,
                               bool noFollow, std::string& error) {
  unique_fd in;
  if (!OpenSource(from, noFollow, in, error)) return WriteResult::Failed;
  return WriteThrough(to, options, error, CopyFrom(in.get(), from, error));
}

WriteResult WriteFileAt(int folder, const std::string& folderPath, const std::string& name, std::string_view data,
                        const AtomicWriteOptions& options, std::string& error) {
  return WriteThroughAt(folder, folderPath, name, options, error, [data](int fd) { return WriteAll(fd, data); });
}

WriteResult CopyFileAt(const std::string& from, int folder, const std::string& folderPath, const std::string& name,
                       const AtomicWriteOptions& options, bool noFollow, std::string& error) {
  // The name and its presence are judged before the source is opened.
  if (!IsOneName(name)) return error = "no file name in " + InFolder(folderPath, name), WriteResult::Failed;
  struct stat st {};
  // A name that is taken is there, whatever the source and the folder's
  // permissions would have said.
  if (options.noReplace && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return WriteResult::Exists;
  unique_fd in;
  if (!OpenSource(from, noFollow, in, error)) return WriteResult::Failed;
  return WriteThroughAt(folder, folderPath, name, options, error, CopyFrom(in.get(), from, error));
}

WriteResult CopyFileAt(int from, const std::string& fromPath, int folder, const std::string& folderPath,
                       const std::string& name, const AtomicWriteOptions& options, std::string& error) {
  // The source is read from its current position, and the caller keeps its descriptor.
  if (!IsRegularSource(from, fromPath, error)) return WriteResult::Failed;
  return WriteThroughAt(folder, folderPath, name, options, error, CopyFrom(from, fromPath, error));
}

}  // namespace platform::fs
