/*
 * Runs the user-interface thread's loop. Posted tasks go into a queue and timers into a map by id
 * with a due time from the clock, both under one mutex, and each post, new timer or clock change
 * wakes the pump. RunOne takes at most one piece of work per call, the earliest due timer before
 * any queued task. RunUntil and RunFor call it until nothing is ready, then sleep in the pump only
 * until the earliest timer is due. Invoke is built on Post, with a shared phase so that a caller
 * that gave up keeps the task from ever starting.
 */
#include "platform/ui/dispatcher.h"

#include <memory>

namespace platform::ui {

// Wait clears the wake flag as it returns, so a Wake made before Wait began is not lost, and each
// wake ends one wait.
void Dispatcher::BuiltInPump::Wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  if (limit)
    cv_.wait_for(lock, *limit, [this] { return woken_; });
  else
    cv_.wait(lock, [this] { return woken_; });
  woken_ = false;
}

void Dispatcher::BuiltInPump::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

Dispatcher::Dispatcher(IClock& clock) : clock_(clock), uiThread_(std::this_thread::get_id()) {
  // The clock's listener wakes the loop, so a manual clock's advance lets newly due timers run
  // without any post.
  clock_.AddListener([this] { Wake(); });
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::BindToCurrentThread() { uiThread_ = std::this_thread::get_id(); }

bool Dispatcher::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

void Dispatcher::SetPump(IEventPump* pump) { pump_ = pump ? pump : &builtIn_; }

void Dispatcher::Wake() { pump_->Wake(); }

void Dispatcher::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

bool Dispatcher::Invoke(std::function<void()> task, std::chrono::milliseconds limit) {
  // On the user-interface thread the task runs inline; posting it and waiting would block the very
  // loop that runs posts.
  if (IsUiThread()) {
    task();
    return true;
  }
  enum class Phase { kPending, kRunning, kDone, kAbandoned };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    Phase phase = Phase::kPending;
  };
  // The shared state outlives this call, so the posted task can still read it after Invoke has
  // returned false.
  auto shared = std::make_shared<Shared>();
  Post([shared, task = std::move(task)] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->phase == Phase::kAbandoned) return;
      shared->phase = Phase::kRunning;
    }
    task();
    {
      std::lock_guard lock(shared->mutex);
      shared->phase = Phase::kDone;
    }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // The limit covers only the start. Once the phase leaves kPending, the next wait has no bound.
  // Example: limit 100 ms, the task starts at 90 ms and takes 500 ms, so true comes back after
  // about 590 ms.
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->phase != Phase::kPending; })) {
    shared->phase = Phase::kAbandoned;
    return false;
  }
  shared->cv.wait(lock, [&] { return shared->phase == Phase::kDone; });
  return true;
}

int Dispatcher::AddTimer(int64_t delayMs, std::function<void()> fn) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimer_++;
    // A zero or negative delay makes a timer due at once; the next RunOne runs it ahead of any
    // queued task.
    timers_[id] = Timer{clock_.NowMs() + (delayMs > 0 ? delayMs : 0), std::move(fn)};
  }
  // Wakes the loop so it recomputes its wait with this timer's due time.
  Wake();
  return id;
}

void Dispatcher::CancelTimer(int id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool Dispatcher::RunOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    // A timer that is due came first: it became due before anything posted
    // now (a manual clock's advance, then a post, keeps that order).
    const int64_t now = clock_.NowMs();
    auto due = timers_.end();
    // The strict comparison keeps the lower id among equal due times, since the map iterates by
    // id. Example: ids 3 and 5 both due at 10, now 12: id 3 runs first.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) due = it;
    if (due != timers_.end()) {
      work = std::move(due->second.fn);
      timers_.erase(due);
    } else if (!tasks_.empty()) {
      work = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      return false;
    }
  }
  // The lock is released before work runs, so work may post, add timers or nest a loop.
  work();
  return true;
}

std::optional<std::chrono::milliseconds> Dispatcher::WaitLimit() {
  std::lock_guard lock(mutex_);
  std::optional<int64_t> earliest;
  for (auto& [id, t] : timers_)
    if (!earliest || t.due < *earliest) earliest = t.due;
  if (!earliest) return std::nullopt;
  // The earliest due time in the clock's terms becomes a real-time wait.
  return clock_.RealTimeUntil(*earliest);
}

void Dispatcher::RunUntil(const std::function<bool()>& done) {
  ++depth_;
  while (!done()) {
    if (RunOne()) continue;
    pump_->Wait(WaitLimit());
  }
  --depth_;
}

bool Dispatcher::RunFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ++depth_;
  while (!done()) {
    if (RunOne()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // One millisecond is added so that the cast's truncation does not end the wait just short of
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto wait = WaitLimit();
    pump_->Wait(wait && *wait < left ? *wait : left);
  }
  --depth_;
  return done();
}

void Dispatcher::RunPending() {
  while (RunOne()) {
  }
}

}  // namespace platform::ui
