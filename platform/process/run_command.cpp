/*
 * Runs an argument list with posix_spawnp, with standard input from /dev/null, in a new process
 * group, with no blocked signals and default handling of SIGPIPE, SIGTERM and SIGINT. It can also
 * capture standard output through a non-blocking pipe. WaitUntil checks for the child's end in 20
 * ms slices, draining the pipe each time so the child never stalls on a full pipe, and it checks
 * the deadline and the caller's giveUp. When that wait fails, the whole group gets SIGTERM, then
 * SIGKILL after a two-second grace, and the child is reaped (or found gone) before Run returns.
 * The two public functions differ only in whether output is captured.
 */
#include "platform/process/run_command.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"

// The spawned command inherits the program's environment through this.
extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;
// Each sleep or poll in a wait lasts at most this long, so the deadline and giveUp are checked at
// least this often.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
// How long a group that got SIGTERM has before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);

// Reaps pid when it has ended; false while it runs.
bool Reaped(pid_t pid, int& status) {
  for (;;) {
    // With WNOHANG a running child gives 0, which falls through to false.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      status = -1;
      return true;  // not our child any more: nothing left to wait for
    }
    return false;
  }
}

// Reads what the command printed so far (non-blocking), keeping up to
// limit bytes; closes the pipe at its end.
void Drain(unique_fd& pipe, std::string& out, size_t limit) {
  char buffer[4096];
  while (pipe) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // On the non-blocking pipe this is usually EAGAIN: no data yet.
    if (n < 0) return;  // nothing more for now
    if (n == 0) {
      // At end of file the reset ends the loop, and later calls skip the closed pipe.
      pipe.reset();
      return;
    }
    // Example: limit 10, 8 bytes kept and 4096 read gives keep = min(4096, 2) = 2. Once the limit
    // is reached, keep is 0, so bytes are read and dropped. The inner min keeps the subtraction
    // from wrapping.
    const size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, out.size()));
    out.append(buffer, keep);
  }
}

// True once the child is reaped. False when end passes or giveUp returns true. With a pipe it
// waits by polling the pipe, so new output wakes it early.
bool WaitUntil(pid_t pid, int& status, Clock::time_point end, const std::function<bool()>& giveUp,
               unique_fd* pipe = nullptr, std::string* out = nullptr, size_t limit = 0) {
  while (!Reaped(pid, status)) {
    if (pipe) Drain(*pipe, *out, limit);
    if (Clock::now() >= end || (giveUp && giveUp())) return false;
    if (pipe && *pipe) {
      pollfd p{pipe->get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    } else {
      std::this_thread::sleep_for(kPollSlice);
    }
  }
  // Collects what the child wrote just before it ended.
  if (pipe) Drain(*pipe, *out, limit);
  return true;
}

CommandResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                  const std::function<bool()>& giveUp, bool capture, size_t outputLimit) {
  CommandResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no command";
    return result;
  }
  std::vector<char*> args;
  // The exec interface takes char*. The strings in argv stay alive until the spawn is done.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child gets its own process group (so that a stop reaches what it
  // starts), no blocked signals and default dispositions: the program
  // blocks SIGTERM and SIGINT for its signal thread and ignores SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These three get SIG_DFL in the child. An ignored SIGPIPE would otherwise carry over through
  // exec.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child's pid its group id, which kill(-pid, ...) below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command never reads the program's own standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  unique_fd readEnd, writeEnd;
  if (capture) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of the child. The dup2 copy on standard output does not carry
    // the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      result.error = std::string("pipe: ") + std::strerror(errno);
      return result;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  }

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  // Destroyed on both paths, since neither is needed after the spawn.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    result.error = argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  result.started = true;
  // The parent must drop its write end, or the read end never sees end of file after the child
  // exits.
  writeEnd.reset();

  int status = 0;
  if (!WaitUntil(pid, status, Clock::now() + limit, giveUp, capture ? &readEnd : nullptr, &result.output,
                 outputLimit)) {
    result.stopped = true;
    // giveUp is asked again only to choose the message.
    result.error = giveUp && giveUp() ? argv[0] + ": stopped"
                                      : argv[0] + ": stopped after " + std::to_string(limit.count()) + " ms";
    // A negative pid sends to the whole group, so children the command started are stopped too.
    kill(-pid, SIGTERM);
    // No giveUp here: the grace wait ends only by the child's end or kTermGrace.
    if (!WaitUntil(pid, status, Clock::now() + kTermGrace, {})) {
      kill(-pid, SIGKILL);
      while (!Reaped(pid, status)) std::this_thread::sleep_for(kPollSlice);
    }
    return result;
  }
  // A status of -1 from Reaped (no such child) falls to the signal branch.
  if (status >= 0 && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = argv[0] + ": exit status " + std::to_string(result.exitCode);
  } else {
    result.error = argv[0] + ": ended by a signal";
  }
  return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::function<bool()>& giveUp) {
  return Run(argv, limit, giveUp, false, 0);
}

CommandResult RunCommandOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               size_t outputLimit, const std::function<bool()>& giveUp) {
  return Run(argv, limit, giveUp, true, outputLimit);
}

}  // namespace platform::process
