// The GPS tracker: while GPS publishing is on, its thread reads the
// device's positions and, at most once per interval of the source's own
// fix times (never the phone's clock), stores the position and calls the
// callback, which rewrites the location pages.
//
//   StartGps: device open (beside the window's thread: a gpsd source may
//             take seconds to resolve and connect) -> thread started ->
//             running; a failure on the way closes what was opened, so a
//             later start can succeed; a start while one opens is
//             "already polling"
//   thread:   wait (stop | new location) -> read (no fix: skip) ->
//             (0.0, 0.0): skip -> interval 0: skip -> elapsed fix time
//             not above the interval: skip -> store, callback
//   StopGps:  stop signalled -> thread joined -> device closed
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/phone/pages.h"
#include "platform/gps/gps_device.h"

namespace dovemark::screens {

class GpsTracker : public phone::IGpsTracker {
 public:
  using DeviceFactory = std::function<std::unique_ptr<platform::gps::GpsDevice>()>;
  // Starts a thread running body; false when it cannot (tests fail it).
  using ThreadStarter = std::function<bool(std::thread& thread, std::function<void()> body)>;
  // Runs the device's open to its end while the window keeps running
  // (RunBusy); cancel makes the open give up soon. False when the wait
  // ended early (the program or the page is ending). Empty: the open runs
  // on the calling thread.
  using OpenRunner = std::function<bool(const std::function<void()>& open, const std::function<void()>& cancel)>;

  explicit GpsTracker(DeviceFactory makeDevice, ThreadStarter startThread = {}, OpenRunner runOpen = {});
  ~GpsTracker() override;
  GpsTracker(const GpsTracker&) = delete;
  GpsTracker& operator=(const GpsTracker&) = delete;

  // kAbandoned: the wait for the open ended early; nothing runs and
  // nothing is to be shown.
  enum class StartResult { kStarted, kAlreadyPolling, kFailed, kAbandoned };
  // User-interface thread. why: the reason of a failure.
  StartResult StartGps(std::function<void()> callback, std::string* why = nullptr);
  void StopGps();
  bool Running() const { return running_.load(); }

  // Seconds between reports; 0 reports nothing. Any thread.
  void SetInterval(unsigned seconds) { interval_.store(seconds); }
  unsigned Interval() const { return interval_.load(); }

  bool LastPosition(double& latitude, double& longitude) override;
  // The last report's fix time (file time), 0 before the first.
  int64_t LastFixTime() const;
  long Reports() const { return reports_.load(); }

 private:
  void Poll();

  DeviceFactory makeDevice_;
  ThreadStarter startThread_;
  OpenRunner runOpen_;
  bool opening_ = false;                              // user-interface thread
  std::unique_ptr<platform::gps::GpsDevice> device_;  // user-interface thread
  std::thread thread_;                                // user-interface thread
  std::function<void()> callback_;                    // set before the thread starts

  // The stop and new-location events (auto-reset).
  std::mutex eventMutex_;
  std::condition_variable eventCv_;
  bool stopEvent_ = false, locationEvent_ = false;  // guarded by eventMutex_

  std::atomic<bool> running_{false};
  std::atomic<unsigned> interval_{0};
  std::atomic<long> reports_{0};
  mutable std::mutex positionMutex_;
  double latitude_ = 0, longitude_ = 0;  // guarded by positionMutex_
  int64_t lastFixTime_ = 0;              // guarded by positionMutex_
  bool havePosition_ = false;            // guarded by positionMutex_
};

}  // namespace dovemark::screens
