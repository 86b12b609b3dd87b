// Keeping the host awake while the program runs, as the phone's idle
// timer reset does: a configured command (an argument list, run with a
// time limit) each time the stay-awake thread asks; with none configured
// it does nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::power {

class IdleTimer {
 public:
  explicit IdleTimer(std::vector<std::string> command = {}, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : command_(std::move(command)), limit_(limit) {}
  // Runs the command once; false when it is configured and failed.
  bool Reset();
  bool Configured() const { return !command_.empty(); }

 private:
  std::vector<std::string> command_;
  std::chrono::milliseconds limit_;
};

}  // namespace platform::power
