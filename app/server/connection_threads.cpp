/*
 * Keeps a pool of worker threads that serve HTTP connections one after another, with all shared
 * state guarded by lock_. Run hands a connection to the last idled worker, queues it at the live
 * cap, or starts a new worker. Each worker's Body serves its connection, drains the queue, then
 * idles until handed work or timed out. Ended workers stay in workers_ until Reap splices them out
 * and destroys them. countsChanged_ signals changes in threads_ and the idle list.
 */
#include "app/server/connection_threads.h"

#include <algorithm>
#include <chrono>

#include "app/server/http_connection.h"
#include "app/server/server_limits.h"

namespace dovemark::server {

ConnectionThreads::ConnectionThreads(int idleMs) : idleMs_(idleMs) {}

ConnectionThreads::~ConnectionThreads() {
  {
    std::unique_lock<std::mutex> g(lock_);
    closing_ = true;
    // Idle workers see closing_ and end; busy ones end after their connection and the queue, so
    // the wait below returns only when every Body has left.
    WakeIdle();
    // Connections still waiting or served are served to their end first.
    countsChanged_.wait(g, [&] { return threads_ == 0; });
  }
  // Outside the lock, because Reap takes lock_ itself.
  Reap();
}

bool ConnectionThreads::Run(std::unique_ptr<HttpConnection>& connection) {
  Reap();
  std::lock_guard<std::mutex> g(lock_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    // handed is set under the lock, so the worker's wait predicate sees it even if the notify
    // comes before the worker waits.
    w->handed = std::move(connection);
    w->wake.notify_one();
    return true;
  }
  // Threads whose connection lingers after its reply are not counted against the cap.
  if (threads_ - lingering_ >= kMaxLiveConnections) {
    // Every thread is busy: the next one to finish takes it.
    waiting_.push_back(std::move(connection));
    return true;
  }
  Worker& w = workers_.emplace_back();
  w.handed = std::move(connection);
  // std::list keeps &w valid as other workers are added. On failure the connection goes back to
  // the caller and the unused Worker is dropped.
  if (!w.thread.Start(platform::thread::StackRole::kConnection, [this, &w] { Body(&w); })) {
    connection = std::move(w.handed);
    workers_.pop_back();
    return false;
  }
  ++threads_;
  countsChanged_.notify_all();
  return true;
}

void ConnectionThreads::Body(Worker* self) {
  platform::thread::NameThisThread("http-connection");
  std::unique_lock<std::mutex> g(lock_);
  std::unique_ptr<HttpConnection> connection = std::move(self->handed);
  for (;;) {
    if (connection) {
      // The lock is released while serving so Run and the other workers are not held up.
      g.unlock();
      try {
        connection->Serve();
      } catch (...) {
        // A failed request ends its connection (Serve has closed it and
        // ended its busy state), never the program.
      }
      connection.reset();
      g.lock();
      continue;
    }
    // Queued connections are taken before the end checks, so a shutdown still drains the queue.
    if (!waiting_.empty()) {
      connection = std::move(waiting_.front());
      waiting_.pop_front();
      continue;
    }
    if (closing_ || listeners_ == 0) break;
    idle_.push_back(self);
    countsChanged_.notify_all();
    self->wake.wait_for(g, std::chrono::milliseconds(idleMs_),
                        [&] { return self->handed || closing_ || listeners_ == 0; });
    if (self->handed) {
      connection = std::move(self->handed);  // Run took it off the idle list
      continue;
    }
    // Only Run's hand-off pops a worker from idle_, so an unhanded worker removes itself.
    idle_.erase(std::find(idle_.begin(), idle_.end(), self));
    // When woken by closing_ or by the last listener stopping, the loop runs again so the queue is
    // checked before the end at the top.
    if (!closing_ && listeners_ != 0) break;  // idle for too long
  }
  --threads_;
  // ended marks the Worker for Reap, which joins the thread by destroying the Worker.
  self->ended = true;
  countsChanged_.notify_all();
}

void ConnectionThreads::WakeIdle() {
  for (Worker* w : idle_) w->wake.notify_one();
}

void ConnectionThreads::Reap() {
  std::list<Worker> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // splice moves the node without copying; the Workers are destroyed, and their threads
      // joined, when ended leaves scope after the lock is released.
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  // Destroying a worker joins its thread, which has only its return left.
}

void ConnectionThreads::Abandon() {
  std::lock_guard<std::mutex> g(lock_);
  closing_ = true;
  WakeIdle();
  for (Worker& w : workers_) w.thread.Detach();
}

void ConnectionThreads::LingerBegan() {
  std::lock_guard<std::mutex> g(lock_);
  ++lingering_;
}

void ConnectionThreads::LingerEnded() {
  std::lock_guard<std::mutex> g(lock_);
  --lingering_;
}

void ConnectionThreads::ListenerStarted() {
  std::lock_guard<std::mutex> g(lock_);
  ++listeners_;
}

void ConnectionThreads::ListenerStopped() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only the change to zero wakes idle threads; a stop with no listener counted is ignored.
    if (listeners_ > 0 && --listeners_ == 0) WakeIdle();
  }
  Reap();
}

ConnectionThreads::Counts ConnectionThreads::GetCounts() const {
  std::lock_guard<std::mutex> g(lock_);
  return {threads_, static_cast<int>(idle_.size())};
}

bool ConnectionThreads::WaitCounts(int threads, int idle, int timeoutMs) const {
  std::unique_lock<std::mutex> g(lock_);
  return countsChanged_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return threads_ == threads && static_cast<int>(idle_.size()) == idle;
  });
}

}  // namespace dovemark::server
