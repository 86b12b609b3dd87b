// The user-interface thread's dispatcher. Every change to the model runs
// on one thread; other threads hand work over with Post (never waiting)
// or Invoke (waiting, with a bound). Modal dialogs and message boxes are
// nested RunUntil loops on the same thread. Timers are read from the
// model's clock, so a manual clock fires them when a test advances it.
//
// The loop waits through a pump: the built-in one sleeps on a condition
// variable; the renderer's waits in its toolkit's event loop, so that a
// post wakes the toolkit too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ui/clock.h"

namespace platform::ui {

class IEventPump {
 public:
  virtual ~IEventPump() = default;
  // Blocks until Wake was called since the last return, or limit passed
  // (no limit: until a wake).
  virtual void Wait(std::optional<std::chrono::milliseconds> limit) = 0;
  virtual void Wake() = 0;
};

class Dispatcher {
 public:
  explicit Dispatcher(IClock& clock);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The calling thread becomes the user-interface thread.
  void BindToCurrentThread();
  bool IsUiThread() const;

  // Any thread; runs in posting order.
  void Post(std::function<void()> task);
  // Runs task on the user-interface thread and waits until it has run
  // (at once when called there). False when it had not started within
  // limit; it then never runs. A task that has started is waited for.
  bool Invoke(std::function<void()> task, std::chrono::milliseconds limit);

  // User-interface thread: runs posted tasks and due timers until done()
  // holds (checked before each task). Nests.
  void RunUntil(const std::function<bool()>& done);
  // RunUntil, but for at most limit of real time (whatever the model's
  // clock does); returns done().
  bool RunFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Runs everything that is ready now, without waiting.
  void RunPending();
  int Depth() const { return depth_; }

  // A timer that runs fn once, delayMs of the clock from now.
  int AddTimer(int64_t delayMs, std::function<void()> fn);
  void CancelTimer(int id);

  // nullptr: the built-in pump.
  void SetPump(IEventPump* pump);
  void Wake();
  IClock& Clock() { return clock_; }

 private:
  class BuiltInPump : public IEventPump {
   public:
    void Wait(std::optional<std::chrono::milliseconds> limit) override;
    void Wake() override;

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
  };
  struct Timer {
    int64_t due;
    std::function<void()> fn;
  };

  bool RunOne();
  std::optional<std::chrono::milliseconds> WaitLimit();

  IClock& clock_;
  BuiltInPump builtIn_;
  IEventPump* pump_ = &builtIn_;  // set before the loop runs
  std::thread::id uiThread_;
  int depth_ = 0;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::map<int, Timer> timers_;              // guarded by mutex_
  int nextTimer_ = 1;                        // guarded by mutex_
};

}  // namespace platform::ui
