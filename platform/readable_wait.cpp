/*
 * Waits with no time limit. The wake descriptor is checked first, so a stop wins even when data is
 * also ready.
 */
#include "platform/readable_wait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

ReadableWait WaitReadableOrWoken(int fd, int wake) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadableWait::kFailed;
    }
    if (fds[1].revents) return ReadableWait::kWoken;
    return ReadableWait::kReadable;
  }
}

}  // namespace platform
