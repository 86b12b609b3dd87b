/*
 * Owns a GPS device and a worker thread that turns the device's location notifications into
 * throttled position reports. StartGps opens the device through runOpen_; the open's notify
 * callback sets locationEvent_ and wakes Poll, which is started only once the open has succeeded.
 * StopGps signals stopEvent_ and joins before closing, so the device is never closed under a
 * running Poll. eventMutex_ guards the signals and positionMutex_ the stored report, which
 * LastPosition and LastFixTime read from any thread.
 */
#include "app/screens/gps_tracker.h"

#include <system_error>

namespace dovemark::screens {

GpsTracker::GpsTracker(DeviceFactory makeDevice, ThreadStarter startThread, OpenRunner runOpen)
    : makeDevice_(std::move(makeDevice)), startThread_(std::move(startThread)), runOpen_(std::move(runOpen)) {
  if (!startThread_) {
    // A failed thread creation comes back as false, instead of a std::system_error escaping
    // StartGps.
    startThread_ = [](std::thread& thread, std::function<void()> body) {
      try {
        thread = std::thread(std::move(body));
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
  if (!runOpen_) {
    // The default runs the open inline and ignores cancel, so the wait always counts as complete.
    runOpen_ = [](const std::function<void()>& open, const std::function<void()>&) {
      open();
      return true;
    };
  }
}

GpsTracker::~GpsTracker() { StopGps(); }

GpsTracker::StartResult GpsTracker::StartGps(std::function<void()> callback, std::string* why) {
  // opening_ covers the open, while device_ is still empty, so a second start made as the window
  // runs meanwhile is refused.
  if (device_ || opening_) return StartResult::kAlreadyPolling;
  callback_ = std::move(callback);
  {
    std::lock_guard lock(eventMutex_);
    // Both flags are cleared so a stop left over from an earlier run cannot end the new thread at
    // once.
    stopEvent_ = false;
    locationEvent_ = false;
  }
  {
    std::lock_guard lock(positionMutex_);
    lastFixTime_ = 0;
  }
  std::unique_ptr<platform::gps::GpsDevice> device = makeDevice_ ? makeDevice_() : nullptr;
  if (!device) {
    if (why) *why = "no GPS source is configured";
    return StartResult::kFailed;
  }
  std::string error;
  bool opened = false;
  opening_ = true;
  const bool waited = runOpen_(
      [&] {
        opened = device->Open(
            [this] {
              std::lock_guard lock(eventMutex_);
              locationEvent_ = true;
              eventCv_.notify_all();
            },
            error);
      },
      [&] { device->Cancel(); });
  opening_ = false;
  if (!waited) {
    if (opened) device->Close();
    if (why) *why = "the wait for the GPS source ended early";
    return StartResult::kAbandoned;
  }
  if (!opened) {
    if (why) *why = error;
    return StartResult::kFailed;
  }
  device_ = std::move(device);
  if (!startThread_(thread_, [this] { Poll(); })) {
    // Half started: close the device again, or every later start would
    // find it open ("GPS already polling.").
    device_->Close();
    device_.reset();
    if (why) *why = "the tracker thread could not be started";
    return StartResult::kFailed;
  }
  running_ = true;
  return StartResult::kStarted;
}

void GpsTracker::StopGps() {
  if (device_) {
    {
      std::lock_guard lock(eventMutex_);
      stopEvent_ = true;
      eventCv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    device_->Close();
    device_.reset();
  }
  running_ = false;
}

void GpsTracker::Poll() {
  for (;;) {
    {
      std::unique_lock lock(eventMutex_);
      eventCv_.wait(lock, [this] { return stopEvent_ || locationEvent_; });
      if (stopEvent_) return;
      // Cleared under the lock: notifications that arrive during the read that follows merge into
      // one more wake.
      locationEvent_ = false;
    }
    platform::gps::GpsPosition p;
    if (!device_->ReadPosition(p)) continue;
    // A (0.0, 0.0) position is taken as no fix.
    if (p.latitude == 0.0 && p.longitude == 0.0) continue;
    const unsigned interval = interval_.load();
    if (interval == 0) continue;
    {
      std::lock_guard lock(positionMutex_);
      // Fix times count 100-nanosecond units, so dividing by 10,000,000 gives whole seconds. A fix
      // 35 seconds after the last is reported with interval 30, but not with 35 or 60.
      const uint64_t elapsed = static_cast<uint64_t>(p.fixTime - lastFixTime_) / 10000000u;
      if (elapsed <= interval) continue;
      latitude_ = p.latitude;
      longitude_ = p.longitude;
      lastFixTime_ = p.fixTime;
      havePosition_ = true;
    }
    ++reports_;
    // The callback runs outside positionMutex_, so it can call LastPosition without deadlocking.
    if (callback_) callback_();
  }
}

bool GpsTracker::LastPosition(double& latitude, double& longitude) {
  std::lock_guard lock(positionMutex_);
  if (!havePosition_) return false;
  latitude = latitude_;
  longitude = longitude_;
  return true;
}

int64_t GpsTracker::LastFixTime() const {
  std::lock_guard lock(positionMutex_);
  return lastFixTime_;
}

}  // namespace dovemark::screens
