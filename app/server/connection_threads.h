// The threads that serve HTTP connections, started once and reused: each
// connection still has a thread of its own while it is served, but the
// thread comes from here instead of being created and ended for it.
//
// Run(connection): an idle thread takes it, else a new thread is started,
// up to kMaxLiveConnections threads besides those whose connections read
// on after their reply (at most kMaxLingeringConnections: the context
// counts them, and the listeners' cap keeps the live connections at
// kMaxLiveConnections; a connection beyond it waits for the next thread
// to finish). A thread serves the connection, destroys it, and waits for
// the next one; idle for kIdleConnectionThreadMs, or while no listener
// runs, it ends. The destructor waits for every thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread/thread.h"

namespace dovemark::server {

class HttpConnection;

class ConnectionThreads {
 public:
  explicit ConnectionThreads(int idleMs);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Hands the connection to a thread. False (the connection given back in
  // `connection`) when no thread is idle and none can be started.
  bool Run(std::unique_ptr<HttpConnection>& connection);

  // A thread's connection has begun to read on after its reply, or ended
  // doing so: such a thread does not count against kMaxLiveConnections.
  void LingerBegan();
  void LingerEnded();

  // The listeners that use these threads: while none runs, idle threads
  // end at once and busy ones when their connection ends.
  void ListenerStarted();
  void ListenerStopped();

  struct Counts {
    int threads;  // started and not yet ended
    int idle;     // waiting for a connection
  };
  Counts GetCounts() const;
  // Waits up to timeoutMs until the counts are as given (for tests).
  bool WaitCounts(int threads, int idle, int timeoutMs) const;

  // For threads whose connection may never end: each ends with its
  // connection and is never joined. The object must then outlive them, so
  // its owner keeps it instead of destroying it.
  void Abandon();

 private:
  struct Worker {
    std::condition_variable wake;             // a connection was handed over, or the end
    std::unique_ptr<HttpConnection> handed;  // guarded by lock_
    bool ended = false;                       // guarded by lock_
    platform::thread::Thread thread;          // last: joined first when destroyed
  };
  void Body(Worker* self);
  // Wakes every idle thread to see whether it should end (lock_ held).
  void WakeIdle();
  // Joins the threads that have ended.
  void Reap();

  const int idleMs_;
  mutable std::mutex lock_;
  mutable std::condition_variable countsChanged_;
  std::list<Worker> workers_;                            // guarded by lock_
  std::vector<Worker*> idle_;                            // guarded by lock_; the last idled first
  std::deque<std::unique_ptr<HttpConnection>> waiting_;  // guarded by lock_
  int threads_ = 0;                                      // guarded by lock_
  int lingering_ = 0;                                    // guarded by lock_; of threads_
  int listeners_ = 0;                                    // guarded by lock_
  bool closing_ = false;                                 // guarded by lock_
};

}  // namespace dovemark::server
