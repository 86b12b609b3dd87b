#include "platform/process/run_command.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollSlice = std::chrono::milliseconds(20);
constexpr auto kTermGrace = std::chrono::seconds(2);

// Reaps pid when it has ended; false while it runs.
bool Reaped(pid_t pid, int& status) {
  for (;;) {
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

bool WaitUntil(pid_t pid, int& status, Clock::time_point end, const std::function<bool()>& giveUp) {
  while (!Reaped(pid, status)) {
    if (Clock::now() >= end || (giveUp && giveUp())) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
  return true;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::function<bool()>& giveUp) {
  CommandResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no command";
    return result;
  }
  std::vector<char*> args;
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
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    result.error = argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  result.started = true;

  int status = 0;
  if (!WaitUntil(pid, status, Clock::now() + limit, giveUp)) {
    result.stopped = true;
    result.error = giveUp && giveUp() ? argv[0] + ": stopped"
                                      : argv[0] + ": stopped after " + std::to_string(limit.count()) + " ms";
    kill(-pid, SIGTERM);
    if (!WaitUntil(pid, status, Clock::now() + kTermGrace, {})) {
      kill(-pid, SIGKILL);
      while (!Reaped(pid, status)) std::this_thread::sleep_for(kPollSlice);
    }
    return result;
  }
  if (status >= 0 && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = argv[0] + ": exit status " + std::to_string(result.exitCode);
  } else {
    result.error = argv[0] + ": ended by a signal";
  }
  return result;
}

}  // namespace platform::process
