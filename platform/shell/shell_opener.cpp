#include "platform/shell/shell_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::shell {

bool CommandOpener::Open(const std::string& target, std::string& error) {
  if (command_.empty()) {
    error = "no opener is configured";
    return false;
  }
  std::vector<std::string> argv = command_;
  argv.push_back(target);
  return StartDetached(argv, error);
}

bool StartDetached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "an empty command";
    return false;
  }
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program blocks SIGTERM and SIGINT for its signal thread and
  // ignores SIGPIPE; exec keeps both, and an opener (a browser) started
  // with them could not be stopped.
  sigset_t none;
  sigemptyset(&none);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process: starts the opener and leaves at once, so the
    // opener belongs to init and never becomes a zombie of ours.
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    for (int number : {SIGPIPE, SIGTERM, SIGINT}) ::signal(number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, 0);
      close(null);
    }
    execvp(args[0], args.data());
    const int code = errno;
    (void)!write(report[1], &code, sizeof code);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno arrives otherwise.
  int code = 0;
  ssize_t got;
  while ((got = read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "could not start " + argv[0];
    return false;
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    error = "could not start " + argv[0] + ": " + std::strerror(code);
    return false;
  }
  return true;
}

}  // namespace platform::shell
