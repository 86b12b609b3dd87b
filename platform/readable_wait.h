// The wait of a thread that serves one descriptor until it is told to
// stop: it sleeps until the descriptor can be read or the wake descriptor
// (an eventfd the owner writes) is signalled.
#pragma once

namespace platform {

enum class ReadableWait { kReadable, kWoken, kFailed };

// Retries an interrupted wait; kFailed for any other error.
ReadableWait WaitReadableOrWoken(int fd, int wake);

}  // namespace platform
