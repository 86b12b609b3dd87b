// The phone's GPS device as the gadget page uses it: opened with a
// routine to call for each new location, asked for the last position,
// closed. Two sources stand in for the phone's driver:
//
//   NMEA  a file, a FIFO or a serial line printing NMEA 0183 sentences.
//         A regular file is a recording and is replayed: each sentence is
//         delivered only after the one before it was read (so a replay is
//         the same however loaded the machine is), optionally paced by its
//         fix times. A FIFO or a serial line is live: the last position
//         wins.
//   gpsd  gpsd's JSON on a TCP port (127.0.0.1:2947 by default): TPV
//         reports, mode 2 or 3 being a fix. Opening resolves the name and
//         connects, which can take a while: the caller keeps its window
//         drawing meanwhile and may Cancel the open from another thread.
//
// Every sentence or report that parses signals a new location; one that
// says it has no fix makes the next ReadPosition fail. Lines that do not
// parse signal nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace platform::gps {

struct GpsPosition {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  int64_t fixTime = 0;   // the fix's UTC time as a file time (100 ns since 1601)
};

class GpsDevice {
 public:
  virtual ~GpsDevice() = default;
  // Starts reading; onNewLocation runs on the device's thread. False with
  // the reason when the source cannot be opened.
  virtual bool Open(std::function<void()> onNewLocation, std::string& error) = 0;
  // The last position; false before the first one and while the source
  // reports no fix.
  virtual bool ReadPosition(GpsPosition& out) = 0;
  // Stops the reading thread and closes the source (also on destruction).
  virtual void Close() = 0;
  // Any thread: an Open in progress gives up soon (a name lookup already
  // under way runs to its end), and the device opens no more.
  virtual void Cancel() {}
};

// What the reading threads share: the last position and its state.
class PositionStore {
 public:
  // A new report: signals through onNew. Replays wait in WaitConsumed.
  void Put(bool fix, const GpsPosition& position);
  bool Read(GpsPosition& out);
  // Waits until the last Put was read, or stop is set.
  void WaitConsumed(const std::atomic<bool>& stop);
  void Wake();
  // Reports put so far (tests).
  long Reports() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool have_ = false, fix_ = false, consumed_ = true;  // guarded by mutex_
  GpsPosition position_;                                // guarded by mutex_
  long reports_ = 0;                                    // guarded by mutex_
};

struct NmeaOptions {
  int baud = 4800;      // a serial line's speed
  // A replay's pace: 0 delivers as fast as the reader reads; otherwise the
  // fix times' gaps divided by this factor (1: the recorded speed).
  double replaySpeed = 0;
};

class NmeaDevice : public GpsDevice {
 public:
  explicit NmeaDevice(std::string path, NmeaOptions options = {});
  ~NmeaDevice() override;
  bool Open(std::function<void()> onNewLocation, std::string& error) override;
  bool ReadPosition(GpsPosition& out) override;
  void Close() override;

  // A replay that has delivered every sentence and seen the last read.
  bool Finished() const { return finished_.load(); }
  long Reports() const { return store_.Reports(); }

 private:
  void Loop(bool replay);

  std::string path_;
  NmeaOptions options_;
  unique_fd fd_, wake_;
  std::function<void()> onNew_;
  PositionStore store_;
  std::atomic<bool> stop_{false}, finished_{false};
  std::thread thread_;
};

// Where gpsd listens unless a setting says otherwise, and how long a
// connect to it may take.
inline constexpr const char* kGpsdHost = "127.0.0.1";
inline constexpr uint16_t kGpsdPort = 2947;
inline constexpr std::chrono::milliseconds kGpsdConnectLimit{5000};

class GpsdDevice : public GpsDevice {
 public:
  GpsdDevice(std::string host = kGpsdHost, uint16_t port = kGpsdPort,
             std::chrono::milliseconds connectLimit = kGpsdConnectLimit);
  ~GpsdDevice() override;
  bool Open(std::function<void()> onNewLocation, std::string& error) override;
  bool ReadPosition(GpsPosition& out) override;
  void Close() override;
  void Cancel() override { cancel_ = true; }
  long Reports() const { return store_.Reports(); }

 private:
  void Loop();

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds connectLimit_;
  std::atomic<bool> cancel_{false};
  unique_fd fd_, wake_;
  std::function<void()> onNew_;
  PositionStore store_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TPV report of gpsd's JSON: false for any other line.
bool ParseGpsdReport(const std::string& line, bool& fix, GpsPosition& position);
// "2024-05-01T12:00:01.250Z" as a file time; false when malformed.
bool ParseIsoTime(const std::string& text, int64_t& fileTime);

// The source a setting names: "gpsd" or "gpsd:HOST:PORT", else the path
// of an NMEA file, FIFO or serial line. Empty: no GPS (nullptr).
std::unique_ptr<GpsDevice> MakeGpsDevice(const std::string& setting, const NmeaOptions& options = {},
                                         std::chrono::milliseconds gpsdConnectLimit = kGpsdConnectLimit);

}  // namespace platform::gps
