/*
 * Runs the configured command with the mode word appended and waits for it, up to the limit or
 * until giveUp says so. Its first output line becomes the result: an empty line means cancelled,
 * an absolute path naming a regular file means captured, and anything else, or a failed run, is an
 * error.
 */
#include "platform/camera/camera_capture.h"

#include <sys/stat.h>

#include "platform/process/run_command.h"

namespace platform::camera {

CaptureResult CameraCapture::Capture(CaptureMode mode, const std::function<bool()>& giveUp) const {
  CaptureResult r;
  if (command_.empty()) {
    r.error = "no camera is configured";
    return r;
  }
  std::vector<std::string> argv = command_;
  argv.push_back(mode == CaptureMode::kStill ? "still" : "video");
  const process::CommandResult run = process::RunCommandOutput(argv, limit_, 4096, giveUp);
  if (!run.Succeeded()) {
    r.error = run.error.empty() ? "the camera failed" : run.error;
    return r;
  }
  // Only the first line counts, and a trailing carriage return is dropped so that CRLF output
  // gives the same path.
  std::string path = run.output.substr(0, run.output.find('\n'));
  if (!path.empty() && path.back() == '\r') path.pop_back();
  if (path.empty()) {
    r.status = CaptureResult::Status::kCancelled;
    return r;
  }
  struct stat st {};
  if (path[0] != '/') {
    r.error = "the camera named no absolute path: " + path;
  } else if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = "the camera named no file: " + path;
  } else {
    r.status = CaptureResult::Status::kCaptured;
    r.hostPath = path;
  }
  return r;
}

}  // namespace platform::camera
