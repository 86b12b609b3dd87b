#include "platform/instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fs/atomic_file.h"
#include "platform/process/shell_word.h"
#include "platform/readable_wait.h"

namespace platform::instance {

namespace {

constexpr char kRequest[] = "raise\n";
constexpr char kAnswer[] = "ok\n";         // the window came forward
constexpr char kNoWindowAnswer[] = "nowindow\n";  // the holder has none

bool Address(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = path + ": the path is too long for a UNIX socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

enum class Raise { kNoAnswer, kRaised, kNoWindow };

// Sends the raise request and waits (briefly) for its answer.
Raise AskToRaise(const std::string& path) {
  sockaddr_un address;
  std::string ignored;
  if (!Address(path, address, ignored)) return Raise::kNoAnswer;
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Raise::kNoAnswer;
  // Only the user's own program answers: a socket of another user's (one
  // put in the socket's place, or reached through a link there) is no
  // holder to believe.
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != geteuid())
    return Raise::kNoAnswer;
  if (send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1))
    return Raise::kNoAnswer;
  pollfd p{fd.get(), POLLIN, 0};
  char reply[16] = {};
  if (poll(&p, 1, 5000) != 1 || recv(fd.get(), reply, sizeof reply - 1, 0) <= 0) return Raise::kNoAnswer;
  if (std::strncmp(reply, kAnswer, sizeof kAnswer - 1) == 0) return Raise::kRaised;
  if (std::strncmp(reply, kNoWindowAnswer, sizeof kNoWindowAnswer - 1) == 0) return Raise::kNoWindow;
  return Raise::kNoAnswer;
}

// The first line of a small file, without its line end ("" when none).
std::string FirstLineOf(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::string();
  char text[64] = {};
  const ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::string();
  std::string line(text, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
}

// Whether process pid has the file that lock is open on open itself with
// an flock on it: one of its descriptors names the same file, and the
// kernel lists an flock held through that descriptor (the "lock:" lines of
// its fdinfo show only the locks taken through that open file).
bool HoldsFlockOn(const std::string& pid, int lock) {
  struct stat mine {};
  if (fstat(lock, &mine) != 0) return false;
  const std::string base = "/proc/" + pid;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat theirs {};
    if (stat(it->path().c_str(), &theirs) != 0 || theirs.st_dev != mine.st_dev || theirs.st_ino != mine.st_ino)
      continue;
    unique_fd info(open((base + "/fdinfo/" + it->path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) continue;
    std::string text;
    platform::fs::ReadUpTo(info.get(), 65536, text);  // past that, its first part
    for (size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      if (line.find(" FLOCK ") != std::string::npos) return true;
    }
  }
  return false;
}

// What keeps a lock file from being this program's own: a link, a file
// of another user's, a second name of a file elsewhere (whatever were
// written to it would land there), or no file at all. Empty: it is ours.
std::string WhyNotOwnLock(int lock, const std::string& path) {
  struct stat st {};
  if (fstat(lock, &st) != 0) return path + ": " + std::strerror(errno);
  const std::string fix = ": remove it (\"rm " + platform::process::ShellWord(path) +
                          "\"), and the next start makes a lock file of its own";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file" + fix;
  if (st.st_uid != geteuid())
    return path + " belongs to another user of this machine (uid " + std::to_string(st.st_uid) +
           "), not to the user this program runs as (uid " + std::to_string(geteuid()) + ")" + fix;
  if (st.st_nlink != 1)
    return path + " has " + std::to_string(st.st_nlink) +
           " names (a hard link to it elsewhere): what the program writes to it would change that file too" + fix;
  return std::string();
}

}  // namespace

std::string DescribeHolder(int lock) {
  char text[64] = {};
  const ssize_t n = pread(lock, text, sizeof text - 1, 0);
  if (n <= 0) return "another process";
  std::string pid(text, static_cast<size_t>(n));
  pid = pid.substr(0, pid.find('\n'));
  // A number written there is taken only from a live process that holds
  // the lock: one the holder did not write yet, or wrote long ago, or one
  // someone else put there names nobody.
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos || pid[0] == '0' ||
      !HoldsFlockOn(pid, lock))
    return "another process";
  const std::string name = FirstLineOf("/proc/" + pid + "/comm");
  return "process " + pid + (name.empty() ? std::string() : " (" + name + ")");
}

SingleInstance::~SingleInstance() { Stop(); }

Claim SingleInstance::Acquire(const std::string& folder, std::string& error, ClaimOptions options) {
  // The folder is made by the one who sets the device up (with the modes a
  // program folder takes); one that is missing here is refused, never
  // made with whatever the umask leaves.
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const unique_fd at(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    const bool missing = errno == ENOENT;
    error = missing ? base + " is missing" : base + ": " + std::strerror(errno);
    return missing ? Claim::kMissing : Claim::kFailed;
  }
  const std::string join = base == "/" ? base : base + "/";
  const std::string lockPath = join + kLockFile;
  socketPath_ = join + kSocketFile;
  // O_NONBLOCK: a named pipe of that name never holds the open.
  lock_.reset(openat(at.get(), kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!lock_) {
    const int why = errno;
    struct stat st {};
    if (why == ELOOP && fstatat(at.get(), kLockFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      error = lockPath + " is a symbolic link, not a lock file of this program's own: remove it (\"rm " +
              platform::process::ShellWord(lockPath) + "\"), and the next start makes a lock file of its own";
    else
      error = lockPath + ": " + std::strerror(why);
    return Claim::kFailed;
  }
  // Judged before anything is written to it.
  if (std::string why = WhyNotOwnLock(lock_.get(), lockPath); !why.empty()) {
    lock_.reset();
    error = why;
    return Claim::kFailed;
  }
  const int attempts = options.askToRaise ? options.attempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      // The holder names itself, for a second start to say who runs
      // (unnamed, it is "another process"; the folder is held all the same).
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(lock_.get(), 0) == 0) (void)!pwrite(lock_.get(), pid.data(), pid.size(), 0);
      return Claim::kFirst;
    }
    if (errno != EWOULDBLOCK) {
      error = lockPath + ": " + std::strerror(errno);
      return Claim::kFailed;
    }
    holder_ = DescribeHolder(lock_.get());
    if (!options.askToRaise) break;
    switch (AskToRaise(socketPath_)) {
      case Raise::kRaised: lock_.reset(); return Claim::kRaisedOther;
      case Raise::kNoWindow: lock_.reset(); return Claim::kOtherHasNoWindow;
      case Raise::kNoAnswer: break;
    }
    std::this_thread::sleep_for(options.pause);
  }
  lock_.reset();
  error = holder_ + " holds " + base + (options.askToRaise ? " but does not answer" : "");
  return Claim::kHeld;
}

bool SingleInstance::Listen(std::function<bool()> onRaise, std::string& error) {
  if (!lock_) {
    error = "the folder is not held";
    return false;
  }
  sockaddr_un address;
  if (!Address(socketPath_, address, error)) return false;
  // Only the holder of the lock gets here, so a socket file left by a
  // crash is ours to replace.
  unlink(socketPath_.c_str());
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const mode_t old = umask(0077);
  const bool bound = listener_ && bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || !wake_ || listen(listener_.get(), 4) != 0) {
    error = socketPath_ + ": " + std::strerror(errno);
    listener_.reset();
    return false;
  }
  onRaise_ = std::move(onRaise);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SingleInstance::Serve() {
  while (WaitReadableOrWoken(listener_.get(), wake_.get()) == ReadableWait::kReadable) {
    unique_fd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    // Only the same user may bring the window forward.
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != geteuid()) continue;
    pollfd p{peer.get(), POLLIN, 0};
    char request[16] = {};
    if (poll(&p, 1, 2000) != 1 || recv(peer.get(), request, sizeof request - 1, 0) <= 0) continue;
    if (std::strncmp(request, kRequest, sizeof kRequest - 1) != 0) continue;
    const bool raised = onRaise_ && onRaise_();
    const char* answer = raised ? kAnswer : kNoWindowAnswer;
    (void)!send(peer.get(), answer, std::strlen(answer), MSG_NOSIGNAL);
  }
}

void SingleInstance::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listener_) {
    listener_.reset();
    unlink(socketPath_.c_str());
  }
  lock_.reset();
}

}  // namespace platform::instance
