// The program's own long-lived threads (the service's idle checker and
// watchers, the device-event thread, the signal thread), each started with
// a stack size taken from the one table in thread.cpp. The phone reserved
// 64 KB for several of them; that is too small here (AddressSanitizer's
// frames alone exceed it), so the sizes are ours and grow under the
// sanitizers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace platform::thread {

enum class StackRole {
  kIdleChecker,   // the service's address watch, once a second
  kWatcher,       // one per tunnel session, waits for its end
  kDeviceEvents,  // follows the kernel's link and address changes
  kSignals,       // takes SIGTERM and SIGINT with sigwait
  kHelper,        // short-lived helpers (a command with a time limit)
  kLogin,         // the phone application's log-in thread, then the service's own
  kStayAwake,     // resets the idle timer once a second
  kConnection,    // serves one HTTP connection at a time (the node server's pool)
  kListenerRetry, // tries the local listener's port again until it listens
};

// Names the calling thread for profilers and /proc (at most 15
// characters are kept).
void NameThisThread(const char* name);

// Reserved stack of a role, in bytes.
size_t StackBytes(StackRole role);

// A joinable thread; the destructor joins it.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when the thread cannot be created (or one runs already).
  bool Start(StackRole role, std::function<void()> body);
  // Waits for the thread; nothing when none was started or it was joined.
  void Join();
  // Lets the thread end on its own, never to be joined (one that may never
  // end, left to the process's end).
  void Detach();
  bool Joinable() const { return started_; }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace platform::thread
