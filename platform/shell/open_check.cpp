/*
 * Runs cheapest checks first: lstat type and mode bits, then the name's suffix, then the first
 * bytes of the file. lstat and O_NOFOLLOW refuse a symbolic link rather than follow it.
 */
#include "platform/shell/open_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform::shell {

bool CheckOpenable(const std::string& hostPath, std::string& why) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) {
    why = "the file is gone";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "only files are opened";
    return false;
  }
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
    why = "programs are not opened";
    return false;
  }
  // With no slash, rfind gives npos and npos + 1 is 0, so the whole path is the name.
  std::string lower = hostPath.substr(hostPath.rfind('/') + 1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.size() >= 8 && lower.compare(lower.size() - 8, 8, ".desktop") == 0) {
    why = "desktop entries are not opened";
    return false;
  }
  unique_fd fd(::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    why = std::string("the file cannot be read: ") + std::strerror(errno);
    return false;
  }
  char head[16] = {};
  // A failed or short read skips the content checks it is too short for.
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  if (n >= 2 && head[0] == '#' && head[1] == '!') {
    why = "scripts are not opened";
    return false;
  }
  if (n >= 15 && std::memcmp(head, "[Desktop Entry]", 15) == 0) {
    why = "desktop entries are not opened";
    return false;
  }
  return true;
}

}  // namespace platform::shell
