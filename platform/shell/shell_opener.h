// Opening a document or a web address the way the phone's shell "open"
// verb does: here a configured opener program (xdg-open unless set) is
// started with the target as one argument, never through a shell, and
// left running on its own (it is not the program's child for long, so
// nothing waits for it or reaps it later).
#pragma once

#include <string>
#include <vector>

namespace platform::shell {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // False with the reason when the opener could not be started.
  virtual bool Open(const std::string& target, std::string& error) = 0;
};

class CommandOpener : public ShellOpener {
 public:
  // command: the opener's argument list; the target is appended.
  explicit CommandOpener(std::vector<std::string> command = {"xdg-open"}) : command_(std::move(command)) {}
  bool Open(const std::string& target, std::string& error) override;
  const std::vector<std::string>& Command() const { return command_; }

 private:
  std::vector<std::string> command_;
};

// Starts argv detached (its own session, stdin from /dev/null, reparented
// to init at once). False with the reason when it could not be executed.
bool StartDetached(const std::vector<std::string>& argv, std::string& error);

}  // namespace platform::shell
