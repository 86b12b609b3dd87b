/*
 * Checks and reads files that hold a secret. OpenToOthersProblem turns the file's mode into a
 * refusal text that names who may reach the file and the chmod that fixes it. ReadFirstLine reads
 * only as far as the first line end and returns that line, or the reason it cannot.
 */
#include "platform/fs/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process/shell_word.h"
#include "platform/unique_fd.h"

namespace platform::fs {

std::string OpenToOthersProblem(const std::string& path, const std::string& holds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::string();
  // Only read and write bits count, so a mode such as 0711 gives no problem.
  const mode_t group = st.st_mode & (S_IRGRP | S_IWGRP), others = st.st_mode & (S_IROTH | S_IWOTH);
  if (group == 0 && others == 0) return std::string();
  const bool read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0, write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  char mode[8];
  // The mask leaves at most four octal digits, so "0644" and its terminator fit in mode.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string who = group && others ? "its group and other users" : group ? "its group" : "other users";
  const std::string what = read && write ? "read and write" : read ? "read" : "write";
  return path + " holds " + holds + ", and its mode " + mode + " lets " + who + " " + what +
         " it: make it its owner's alone with \"chmod 600 " + platform::process::ShellWord(path) + "\"";
}

bool ReadFirstLine(const std::string& path, std::string& line, std::string& why) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    why = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Opening a folder read-only succeeds, so it is refused here rather than left to fail at read.
  if (S_ISDIR(st.st_mode)) {
    why = "it is a folder";
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Stops at the first line end, so a large file is not read whole.
    if (text.find_first_of("\r\n") != std::string::npos) break;
  }
  if (text.empty()) {
    why = "the file is empty";
    return false;
  }
  // Either line end ends the line: "abc\r\ndef" gives "abc". With no line end, npos keeps the
  // whole text.
  line = text.substr(0, text.find_first_of("\r\n"));
  if (line.empty()) {
    why = "its first line is empty";
    return false;
  }
  return true;
}

}  // namespace platform::fs
