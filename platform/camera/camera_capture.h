// The phone's camera capture: here a configured command, started from its
// argument list (never through a shell) with the mode appended ("still"
// or "video", the latter with sound), which takes the picture or video
// and prints the captured file's absolute path on its first line.
//
//   exit 0, a path        captured
//   exit 0, nothing       cancelled by the person: nothing happens
//   anything else         failed (a non-zero status, a path that is not
//                         absolute or names no regular file, no command)
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform::camera {

enum class CaptureMode { kStill, kVideoWithSound };

struct CaptureResult {
  enum class Status { kCaptured, kCancelled, kFailed };
  Status status = Status::kFailed;
  std::string hostPath;  // the captured file (kCaptured)
  std::string error;     // why it failed (kFailed)
};

class CameraCapture {
 public:
  explicit CameraCapture(std::vector<std::string> command = {},
                         std::chrono::milliseconds limit = std::chrono::minutes(10))
      : command_(std::move(command)), limit_(limit) {}
  bool Configured() const { return !command_.empty(); }
  // Blocks until the command ends (or giveUp says so).
  CaptureResult Capture(CaptureMode mode, const std::function<bool()>& giveUp = {}) const;

 private:
  std::vector<std::string> command_;
  std::chrono::milliseconds limit_;
};

}  // namespace platform::camera
