// Loaded into a dovemark under test with LD_PRELOAD; never part of a
// deliverable. It does two things:
//  - an open() of a file whose name ends with $DOVEMARK_HOLD_OPEN never
//    returns (after a line "holding open of PATH" on stderr), as on a
//    device that does not answer: the thread that asked stays there, and
//    no socket shutdown reaches it;
//  - if exit() runs the handlers (static destructors among them) while
//    another thread of the process still lives, a line "exit with N
//    thread(s) still running" goes to stderr. Registered before the
//    program's own statics, the handler runs after their destructors.
// Only write(2) and directory reads are used on stderr, so neither
// stdio's state nor the program's output buffering matters.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Say(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int OtherThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;
}

void ReportAtExit() {
  const int others = OtherThreads();
  if (others != 0)
    Say("exit with " + std::to_string(others) + " thread(s) still running beside static destruction\n");
}

__attribute__((constructor)) void Arm() { std::atexit(ReportAtExit); }

using OpenFn = int (*)(const char*, int, ...);

int Open(const char* symbol, std::atomic<OpenFn>& next, const char* path, int flags, mode_t mode) {
  const char* held = std::getenv("DOVEMARK_HOLD_OPEN");
  if (held && *held && path) {
    const size_t n = std::strlen(path), h = std::strlen(held);
    if (n >= h && std::strcmp(path + n - h, held) == 0) {
      Say(std::string("holding open of ") + path + "\n");
      for (;;) ::pause();
    }
  }
  OpenFn real = next.load();
  if (!real) {
    real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, symbol));
    next.store(real);
  }
  return real(path, flags, mode);
}

// Whether open() takes a third argument.
bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

std::atomic<OpenFn> nextOpen{nullptr};
std::atomic<OpenFn> nextOpen64{nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return Open("open", nextOpen, path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return Open("open64", nextOpen64, path, flags, mode);
}
