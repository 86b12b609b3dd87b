// The service's pauses (the main loop's polls and retry waits, the idle
// checker's second, the watcher's pause). A pause ends early when its
// condition turns true; whoever changes what a condition reads calls
// WakeAll afterwards, so that no pause outlasts a stop.
//
// On virtual time every pause is recorded with its length and passes at
// once (after a moment of real time, so that a polling loop does not
// spin): tests drive the retry schedule and read it back instead of
// waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dovemark::server {

class ServiceClock {
 public:
  struct Pause {
    std::string who;  // "main", "idle", "watcher"
    int64_t ms;
  };

  explicit ServiceClock(bool virtualTime = false) : virtualTime_(virtualTime) {}

  // Pauses for d unless until() is or becomes true. True when the whole
  // pause passed. until() runs under the clock's lock: it reads flags
  // (atomics) and takes no lock of its own.
  bool Sleep(const char* who, std::chrono::milliseconds d, const std::function<bool()>& until);
  void WakeAll();

  bool Virtual() const { return virtualTime_; }
  // Virtual time: the pauses so far, in order (all of them, or one kind).
  std::vector<Pause> Pauses(const std::string& who = std::string()) const;

 private:
  const bool virtualTime_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Pause> pauses_;  // guarded by lock_
};

}  // namespace dovemark::server
