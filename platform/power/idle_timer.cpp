/*
 * An unconfigured timer counts as reset. Otherwise success means the command exited with status 0
 * within its limit.
 */
#include "platform/power/idle_timer.h"

#include "platform/process/run_command.h"

namespace platform::power {

bool IdleTimer::Reset() {
  if (command_.empty()) return true;
  return platform::process::RunCommand(command_, limit_).Succeeded();
}

}  // namespace platform::power
