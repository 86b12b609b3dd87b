// Shared test support: temporary folders, free ports, child processes that
// are always stopped, and readiness waits. Real peers (squid, openssl,
// curl, ...) are started through Child so that a failing test never leaves
// one running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qxtest {

// A fresh folder under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qxtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Lets peers that drop privileges (squid -> proxy, nginx -> nobody) in.
  void openToAll() const;
  // Hands the folder and everything in it to a user (for example "proxy").
  void chownTo(const std::string& user) const;

 private:
  std::string path_;
};

// The process's working folder moved to a fresh folder for as long as
// this lives (code that must never write there shows it by leaving it
// empty).
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();  // back to the folder it was
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Its entries' names (hidden ones too), one a line, sorted.
  std::string listing() const;

 private:
  TempDir dir_{"qxcwd"};
  std::string was_;
  bool ok_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range
// the kernel takes local ports of outgoing connections from.
int freePort();

// Waits until the condition holds, looking every millisecond, at most
// limit; whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Waits until 127.0.0.1:port accepts a TCP connection.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the process runs as root (tests that need it skip otherwise).
bool isRoot();

// Threads of this process now (from /proc/self/task).
int threadCount();

// Whether an executable is found on PATH (or is an existing absolute path).
bool haveProgram(const std::string& name);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// As writeFile, but the file is its owner's alone (mode 0600, whatever the
// umask): settings that hold a password, password files.
void writePrivateFile(const std::string& path, const std::string& text);

// How many times needle occurs in text.
int countOccurrences(const std::string& text, const std::string& needle);
// Waits until the file (a child's output) holds text at least n times;
// false at the limit.
bool waitForFileText(const std::string& path, const std::string& text, int n, std::chrono::milliseconds limit);

// A child process started from an argument list (never through a shell).
// The destructor stops it: SIGTERM, a grace period, then SIGKILL, and reaps it.
class Child {
 public:
  struct Options {
    std::string stdoutFile;  // empty: inherit
    std::string stderrFile;  // empty: inherit; "=" : same as stdout
    std::string stdinFile;   // empty: /dev/null
    std::string workDir;     // empty: inherit
    std::map<std::string, std::string> env;  // added to the environment
    bool pipeStdin = false;  // gives a writable pipe to the child's stdin
  };

  Child() = default;
  explicit Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Writes to the child's stdin pipe (Options::pipeStdin); false on failure.
  bool writeStdin(const std::string& text);
  void closeStdin();
  // Stops the child (see the destructor) and returns its wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the child to end by itself; -1 when it is still running at the limit.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdinPipe_ = -1;
  int status_ = -1;
};

struct CommandResult {
  int exitCode = -1;     // -1: killed or did not end within the limit
  std::string output;    // stdout and stderr together
};

// Runs a command to its end (or the limit), feeding it input on stdin.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         const std::string& input = std::string());

// text with every byte but the unreserved ones (RFC 3986) escaped, as a
// page's links are written: the tests' own escaping, not the server's.
std::string escapeUnreserved(const std::string& text);

// The usual service layout: each of rootGroupFiles made root:nogroup 0640
// (root owns it, the service's group may read it), and argv run as the
// service user nobody (setpriv, nobody's group alone) until its console,
// kept in outFile, says ready or it ends; a running one is then stopped
// with SIGTERM. Needs root. ready false: the console never said it.
struct ServiceStart {
  bool ready = false;
  int status = -1;     // the wait status
  std::string output;  // stdout and stderr together
};
inline constexpr uid_t kNobody = 65534;
ServiceStart startAsServiceUser(const std::vector<std::string>& argv, const std::vector<std::string>& rootGroupFiles,
                                const std::string& ready, const std::string& outFile);

}  // namespace qxtest
