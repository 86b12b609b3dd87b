// The model's clock. Timers of windows and the waits of the program's
// threads (the log-in thread's pauses) read it, so that tests can drive
// time instead of waiting for it: the steady clock runs by itself, the
// manual clock only moves when a test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::ui {

// A flag that ends waits: set once (quitting), waited on by any thread.
class StopSignal {
 public:
  void Set();
  bool IsSet() const;
  // Waits up to limit; true when the signal is set.
  bool WaitFor(std::chrono::milliseconds limit) const;
  // Calls fn (on the setting thread) when the signal is set; at once when
  // it is set already. For waits that sleep on something else.
  void OnSet(std::function<void()> fn) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable std::vector<std::function<void()>> listeners_;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary origin; never goes back.
  virtual int64_t NowMs() const = 0;
  // How long a real wait for time dueMs lasts: nothing for a manual
  // clock (only Advance brings it), else the time left (at least 0).
  virtual std::optional<std::chrono::milliseconds> RealTimeUntil(int64_t dueMs) const = 0;
  // Sleeps ms of this clock; false when stop was set first.
  virtual bool SleepFor(int64_t ms, const StopSignal& stop) = 0;
  // Called whenever the time moves by itself in steps (manual clock).
  virtual void AddListener(std::function<void()>) {}
};

class SteadyClock : public IClock {
 public:
  int64_t NowMs() const override;
  std::optional<std::chrono::milliseconds> RealTimeUntil(int64_t dueMs) const override;
  bool SleepFor(int64_t ms, const StopSignal& stop) override;
};

class ManualClock : public IClock {
 public:
  explicit ManualClock(int64_t startMs = 1000) : now_(startMs) {}
  int64_t NowMs() const override;
  std::optional<std::chrono::milliseconds> RealTimeUntil(int64_t) const override { return std::nullopt; }
  bool SleepFor(int64_t ms, const StopSignal& stop) override;
  void AddListener(std::function<void()> fn) override;

  void Advance(int64_t ms);
  // Threads now sleeping on this clock (tests wait for a sleeper before
  // they advance past it).
  int Sleepers() const;
  // Waits (real time, up to limit) until at least n threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int64_t now_;
  int sleepers_ = 0;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace platform::ui
