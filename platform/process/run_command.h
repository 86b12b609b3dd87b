// Configured commands (bringing a link up, hanging one up), started from
// an argument list, never through a shell, with a time limit: a command
// still running at the limit, or when the caller gives up, is stopped
// (SIGTERM to its process group, SIGKILL a moment later) and reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform::process {

struct CommandResult {
  bool started = false;
  bool stopped = false;  // the limit passed or the caller gave up
  int exitCode = -1;     // the exit status; -1 when it did not exit by itself
  std::string error;     // why it did not start or end normally
  std::string output;    // what it printed on its standard output, when asked for
  bool Succeeded() const { return started && !stopped && exitCode == 0; }
};

// giveUp is asked a few times a second while the command runs.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::function<bool()>& giveUp = {});
// The same, keeping the first outputLimit bytes of its standard output
// (the rest is read and dropped, so the command never blocks on it).
CommandResult RunCommandOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               size_t outputLimit, const std::function<bool()>& giveUp = {});

}  // namespace platform::process
