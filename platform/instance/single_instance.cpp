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

}  // namespace

std::string DescribeHolder(const std::string& lockPath) {
  const std::string pid = FirstLineOf(lockPath);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "another process";
  const std::string name = FirstLineOf("/proc/" + pid + "/comm");
  return "process " + pid + (name.empty() ? std::string() : " (" + name + ")");
}

SingleInstance::~SingleInstance() { Stop(); }

Claim SingleInstance::Acquire(const std::string& folder, std::string& error, ClaimOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = folder + ": " + ec.message();
    return Claim::kFailed;
  }
  const std::string lockPath = folder + "/" + kLockFile;
  socketPath_ = folder + "/" + kSocketFile;
  lock_.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_) {
    error = lockPath + ": " + std::strerror(errno);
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
    holder_ = DescribeHolder(lockPath);
    if (!options.askToRaise) break;
    switch (AskToRaise(socketPath_)) {
      case Raise::kRaised: lock_.reset(); return Claim::kRaisedOther;
      case Raise::kNoWindow: lock_.reset(); return Claim::kOtherHasNoWindow;
      case Raise::kNoAnswer: break;
    }
    std::this_thread::sleep_for(options.pause);
  }
  lock_.reset();
  error = holder_ + " holds " + folder + (options.askToRaise ? " but does not answer" : "");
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
