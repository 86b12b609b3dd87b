// The device-event thread: it follows the kernel's link and address
// changes (rtnetlink) and keeps one link in use: when a network comes up
// while a wireless LAN is present, the internet connection is released
// and the dial-up link that held the address from before is hung up; when
// one goes away and no wireless LAN is left, the internet connection is
// brought up. The thread stops on request (Stop), also in the middle of
// its pauses.
//
//   source Wait -> events (coalesced within one batch) -> per event:
//     connected:    pause; wireless LAN? releaseInternet, pause, hang up
//     disconnected: pause; no wireless LAN? connectInternet (under the
//                   wait cursor, as every dial is)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netinfo/network_helper.h"
#include "platform/netinfo/wireless_lan_probe.h"
#include "platform/thread/thread.h"
#include "platform/unique_fd.h"

namespace platform::netinfo {

enum class DeviceEvent { kNetworkConnected, kNetworkDisconnected };

class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // Waits for events and appends them; false when stopFd became readable
  // or the source failed.
  virtual bool Wait(int stopFd, std::vector<DeviceEvent>& out) = 0;
};

// Link and IPv4 address changes of non-loopback interfaces: an address
// added or a link that starts running is "connected"; an address removed,
// a link that stops running or goes away is "disconnected".
class RtnetlinkEventSource : public DeviceEventSource {
 public:
  RtnetlinkEventSource() = default;
  // Opens the socket in the network namespace at netnsPath (empty: the
  // process's own); false with the reason.
  bool Open(std::string* error, const std::string& netnsPath = std::string());
  bool Wait(int stopFd, std::vector<DeviceEvent>& out) override;

  // Reads one datagram of route messages; running holds each link's last
  // known state by interface index.
  static void Classify(const void* data, size_t size, std::vector<std::pair<int, bool>>& running,
                       std::vector<DeviceEvent>& out);

 private:
  unique_fd fd_;
  std::vector<std::pair<int, bool>> running_;
};

// Events the tests hand in.
class FakeDeviceEventSource : public DeviceEventSource {
 public:
  FakeDeviceEventSource();
  void Push(DeviceEvent event);
  bool Wait(int stopFd, std::vector<DeviceEvent>& out) override;

 private:
  unique_fd wakeFd_;
  std::mutex lock_;
  std::deque<DeviceEvent> queue_;  // guarded by lock_
};

struct DeviceEventTimings {
  std::chrono::milliseconds settle{2000};      // after an event, before looking
  std::chrono::milliseconds releaseGap{1000};  // between release and hang-up
};

// The wait cursor the thread shows around its dial (the screens'); either
// may be empty. Called on the device-event thread.
struct WaitCursorHooks {
  std::function<void()> begin, end;
};

class DeviceEventWatcher {
 public:
  DeviceEventWatcher(NetworkHelper& network, const WirelessLanProbe& probe, std::unique_ptr<DeviceEventSource> source,
                     DeviceEventTimings timings = {}, WaitCursorHooks cursor = {});
  ~DeviceEventWatcher();
  DeviceEventWatcher(const DeviceEventWatcher&) = delete;
  DeviceEventWatcher& operator=(const DeviceEventWatcher&) = delete;

  bool Start();
  // Ends the thread (within a pause or a wait) and joins it.
  void Stop();
  // Events acted on so far; WaitHandled waits until at least n (false at
  // the limit).
  int Handled() const { return handled_.load(); }
  bool WaitHandled(int n, std::chrono::milliseconds limit);

 private:
  void Run();
  bool Pause(std::chrono::milliseconds d);  // false when stopped
  void Act(DeviceEvent event, const std::string& remembered);

  NetworkHelper& network_;
  const WirelessLanProbe& probe_;
  std::unique_ptr<DeviceEventSource> source_;
  DeviceEventTimings timings_;
  WaitCursorHooks cursor_;
  unique_fd stopFd_;
  std::atomic<int> handled_{0};
  std::mutex handledLock_;
  std::condition_variable handledChanged_;
  thread::Thread thread_;
};

// The device-event thread on rtnetlink (WatchDeviceEvents); nullptr when
// the socket or the thread cannot be made.
std::unique_ptr<DeviceEventWatcher> WatchDeviceEvents(NetworkHelper& network, const WirelessLanProbe& probe,
                                                      std::string* error, WaitCursorHooks cursor = {});

}  // namespace platform::netinfo
