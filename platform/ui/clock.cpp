/*
 * StopSignal is a set-once flag with two ways to wait on it: a condition variable for threads that
 * wait on it directly, and a listener list for threads blocked on something else. SteadyClock
 * sleeps by waiting on the signal itself. ManualClock sleeps on its own condition variable, and a
 * stop listener wakes that variable. ManualClock's time moves only in Advance, which wakes
 * sleepers and runs the clock's listeners. Its sleepers_ count lets a test wait until a thread is
 * asleep before advancing.
 */
#include "platform/ui/clock.h"

namespace platform::ui {

void StopSignal::Set() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    // A second Set returns here, so each listener runs once.
    if (set_) return;
    set_ = true;
    // Listeners are taken out under the lock but run after it is released. A listener can then
    // take other locks, such as ManualClock's mutex, or call IsSet without deadlock.
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  for (auto& fn : listeners) fn();
}

bool StopSignal::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

void StopSignal::OnSet(std::function<void()> fn) const {
  {
    std::lock_guard lock(mutex_);
    // Checking set_ under the lock means a concurrent Set either swaps this listener out or is
    // seen here, in which case fn runs at once. The listener is never lost.
    if (!set_) {
      listeners_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

int64_t SteadyClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::chrono::milliseconds> SteadyClock::RealTimeUntil(int64_t dueMs) const {
  int64_t left = dueMs - NowMs();
  // A due time already past gives zero, never a negative wait.
  return std::chrono::milliseconds(left > 0 ? left : 0);
}

bool SteadyClock::SleepFor(int64_t ms, const StopSignal& stop) {
  // A non-positive sleep does not wait; it reports only whether stop is already set.
  if (ms <= 0) return !stop.IsSet();
  return !stop.WaitFor(std::chrono::milliseconds(ms));
}

int64_t ManualClock::NowMs() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::SleepFor(int64_t ms, const StopSignal& stop) {
  // Registered before the clock's lock is taken: a signal set already
  // calls the listener at once.
  stop.OnSet([this] {
    // Taking the clock's mutex before notifying keeps the notify from slipping between a sleeper's
    // predicate check and its wait.
    std::lock_guard inner(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // The due time counts from now_ at the start. A negative ms gives the current time, so the
  // predicate holds at once.
  const int64_t due = now_ + (ms > 0 ? ms : 0);
  bool stopped = false;
  ++sleepers_;
  // This wakes WaitForSleepers, which waits on the same condition variable.
  cv_.notify_all();
  // stopped is assigned only when time is not yet due, so reaching the due time returns true even
  // if stop is also set.
  cv_.wait(lock, [&] { return now_ >= due || (stopped = stop.IsSet()); });
  --sleepers_;
  return !stopped;
}

void ManualClock::AddListener(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(fn));
}

void ManualClock::Advance(int64_t ms) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    now_ += ms;
    // The listeners are copied and run outside the lock, so they may call NowMs.
    listeners = listeners_;
  }
  cv_.notify_all();
  for (auto& fn : listeners) fn();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace platform::ui
