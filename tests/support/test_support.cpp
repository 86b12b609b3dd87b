/*
 * Test helpers for temporary folders, loopback ports, files and child processes. Child forks into
 * a new process group, points the child's stdin, stdout and stderr at a pipe or files, and execs
 * the argument list; stop() signals the group and then the process, moves from SIGTERM to SIGKILL
 * after a grace period, and reaps it. runCommand and startAsServiceUser build on Child: they send
 * output to a file, poll that file or the exit status, and read the file back once the child has
 * ended. SIGPIPE is ignored for the whole process as soon as this file's statics are set up.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qxtest {
namespace fs = std::filesystem;

namespace {
// A peer that closes early must fail a write, not kill the test process.
const bool sigpipeIgnored = [] {
  // Ignored signals survive exec, so Child puts SIGPIPE back to SIG_DFL in each child it starts.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp rewrites the six trailing X's in place, so it needs a writable NUL-terminated copy of
  // the pattern.
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  fs::remove_all(path_, ec);
}

void TempDir::openToAll() const { chmod(path_.c_str(), 0777); }

void TempDir::chownTo(const std::string& user) const {
  struct passwd* pw = getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no such user: " + user);
  std::error_code ec;
  if (chown(path_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  // lchown changes a symlink itself, not its target; an iterator that cannot open the folder
  // yields no entries.
  for (auto& entry : fs::recursive_directory_iterator(path_, ec)) {
    if (lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("chown failed: " + entry.path().string());
  }
}

namespace {

// Whether port can be bound on 127.0.0.1 now (0: any); the bound port.
int tryBind(int port) {
  // Port 0 lets the kernel choose, and getsockname reads back the port it took. The socket is
  // closed at once, so the port is only known to have been free at that moment.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  close(fd);
  return ok ? ntohs(sa.sin_port) : -1;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
  // The file holds the range's low and high ends; only the first number is read, with 32768 used
  // when the file cannot be read.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 32768;
}

}  // namespace

// Taken below the kernel's ephemeral range: between this check and the
// caller's own bind, a connection made anywhere on the machine may take a
// free ephemeral port as its local port (a squid started on one failed
// with "Address already in use" so). Other test processes pick their ports
// at random in the same range and check them too.
int freePort() {
  const int low = 20000;
  const int high = ephemeralLow();
  // Random picks are used only when at least 1000 ports lie between 20000 and the ephemeral range;
  // with a low end of 32768 the picks fall in [20000, 32767]. Otherwise port 0 lets the kernel
  // pick, which may give an ephemeral port.
  if (high - low >= 1000) {
    // Seeded with the pid xor the clock so that parallel test processes draw different sequences;
    // the mutex guards the shared static generator.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    std::uniform_int_distribution<int> pick(low, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = tryBind(pick(random));
      if (port > 0) return port;
    }
  }
  const int port = tryBind(0);
  if (port <= 0) throw std::runtime_error("bind failed");
  return port;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A port from the ephemeral range can be reached by a connect from that
    // very port (a TCP self-connect) while nothing listens on it yet.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Both ports are in network byte order, so they can be compared without conversion.
    if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port == sa.sin_port)
      ok = false;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool isRoot() { return geteuid() == 0; }

int threadCount() {
  int n = 0;
  // Each entry under /proc/self/task is one thread; "." and ".." are skipped, and 0 is returned
  // when the folder cannot be opened.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool haveProgram(const std::string& name) {
  // A name containing a slash is tested as given rather than searched for.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // The sbin folders are checked whatever PATH holds.
  for (const char* d : {"/usr/sbin", "/sbin"}) {
    if (access((std::string(d) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

WorkingFolder::WorkingFolder() {
  // getcwd with a null buffer allocates the result, which free releases. ok_ stays false when the
  // folder is unknown or chdir fails, and the destructor then leaves the working folder alone.
  char* was = ::getcwd(nullptr, 0);
  if (was) was_ = was;
  std::free(was);
  ok_ = !was_.empty() && ::chdir(dir_.path().c_str()) == 0;
}

WorkingFolder::~WorkingFolder() {
  // Later tests must not run in a removed folder.
  if (ok_ && ::chdir(was_.c_str()) != 0) std::abort();
}

std::string WorkingFolder::listing() const { return runCommand({"/bin/ls", "-A", dir_.path()}).output; }

std::string readFile(const std::string& path) {
  // A missing file yields an empty string, which the waits below read as no occurrences.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writePrivateFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open is masked by the umask and does not apply to a file that already
  // exists, so fchmod sets 0600 explicitly.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write of 0 bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path);
}

int countOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  if (needle.empty()) return 0;
  // The search restarts one byte after each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool waitForFileText(const std::string& path, const std::string& text, int n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The whole file is read again every 50 ms.
  while (countOccurrences(readFile(path), text) < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {

int openOrDie(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  // Runs only in the forked child; exit status 127 is the same one a failed exec gives below.
  if (fd < 0) _exit(127);
  return fd;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("Child: empty argument list");
  int in[2] = {-1, -1};
  // With O_CLOEXEC the original pipe ends close at exec while the dup2 copy on fd 0 stays open, so
  // the child sees EOF once the parent closes its write end.
  if (options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A group of its own lets stop() reach the child's descendants through kill(-pid).
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(127);
    int fd0 = options.pipeStdin ? in[0]
                                : openOrDie(options.stdinFile.empty() ? "/dev/null" : options.stdinFile, O_RDONLY);
    dup2(fd0, 0);
    if (!options.stdoutFile.empty()) dup2(openOrDie(options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC), 1);
    if (options.stderrFile == "=") {
      // Stderr shares stdout's open file, so both streams land in one file in the order they were
      // written.
      dup2(1, 2);
    } else if (!options.stderrFile.empty()) {
      dup2(openOrDie(options.stderrFile, O_WRONLY | O_CREAT | O_TRUNC), 2);
    }
    for (auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent keeps only the write end.
  if (options.pipeStdin) {
    close(in[0]);
    stdinPipe_ = in[1];
  }
}

Child::~Child() {
  if (pid_ > 0) stop();
  closeStdin();
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The target's current child is stopped first; the source is left with pid -1 and no pipe, so its
// destructor does nothing.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop();
    closeStdin();
    pid_ = other.pid_;
    stdinPipe_ = other.stdinPipe_;
    status_ = other.status_;
    other.pid_ = -1;
    other.stdinPipe_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // Once reaped, the status is kept and pid_ becomes -1; any other result, including an error,
  // reports the child as still running.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

bool Child::writeStdin(const std::string& text) {
  if (stdinPipe_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(stdinPipe_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a reader that has gone away makes write fail with EPIPE, which returns
    // false here.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::closeStdin() {
  if (stdinPipe_ >= 0) {
    close(stdinPipe_);
    stdinPipe_ = -1;
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    // Polls every 5 ms; status_ is set only once running() reaps the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  // The direct kill covers a child that has not yet made its own group with setpgid.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  // If the child is still there after the grace period, it is killed and reaped with a blocking
  // waitpid.
  if (wait(grace) == -1 && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }
  return status_;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::string& input) {
  // The output file lives in a folder that is removed when runCommand returns.
  TempDir dir("qxcmd");
  Child::Options options;
  options.stdoutFile = dir.file("out");
  options.stderrFile = "=";
  options.pipeStdin = true;
  Child child(argv, options);
  child.writeStdin(input);
  // Closing stdin gives the command EOF; cat, for example, then exits.
  child.closeStdin();
  CommandResult result;
  int status = child.wait(limit);
  // A timeout, or death by a signal, leaves exitCode at -1.
  if (status == -1) {
    child.stop(std::chrono::milliseconds(500));
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.output = readFile(dir.file("out"));
  return result;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is checked once more at the limit, so it counts if it became true during the
    // last sleep.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string escapeUnreserved(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The unreserved characters of RFC 3986 pass through; any other byte becomes %XY, for example
    // '/' (0x2F) becomes "%2F" and a space "%20".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ServiceStart startAsServiceUser(const std::vector<std::string>& argv, const std::vector<std::string>& rootGroupFiles,
                                const std::string& ready, const std::string& outFile) {
  ServiceStart start;
  for (const std::string& file : rootGroupFiles) {
    if (::chown(file.c_str(), 0, kNobody) != 0 || ::chmod(file.c_str(), 0640) != 0) {
      start.output = file + ": cannot be made root:nogroup 0640: " + std::strerror(errno);
      return start;
    }
  }
  // setpriv switches the user and group to 65534 and drops supplementary groups before running
  // argv.
  std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  asNobody.insert(asNobody.end(), argv.begin(), argv.end());
  Child::Options options;
  options.stdoutFile = outFile;
  options.stderrFile = "=";
  Child child(asNobody, options);
  // Until it is ready, or ends (refused).
  waitUntil([&] { return readFile(outFile).find(ready) != std::string::npos || !child.running(); },
            std::chrono::seconds(60));
  start.ready = readFile(outFile).find(ready) != std::string::npos;
  if (child.pid() > 0) ::kill(child.pid(), SIGTERM);  // never kill(-1): it may have ended
  // A child that does not end within 60 s gives -1 here and is then stopped by Child's destructor.
  start.status = child.wait(std::chrono::seconds(60));
  start.output = readFile(outFile);
  return start;
}

}  // namespace qxtest
