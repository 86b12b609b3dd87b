// One running program per data folder, as the phone's named mutex makes
// it: an flock on a lock file in the data folder (the kernel lets go of it
// when the holder dies, so a file left by a crash blocks nothing), and a
// UNIX socket beside it through which a second start asks the first to
// bring its window forward and then ends.
//
// A second start that finds the lock held tries the socket up to 40 times
// 250 ms apart (the first may still be starting); when nobody answers it
// reports that another instance holds the folder instead of starting as a
// second server on the same files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace platform::instance {

inline constexpr const char* kLockFile = "dovemark.lock";
inline constexpr const char* kSocketFile = "dovemark.sock";

enum class Claim {
  kFirst,       // this process holds the folder
  kRaisedOther, // another one does and was asked to come forward
  kFailed,      // neither: error says why
};

struct ClaimOptions {
  int attempts = 40;
  std::chrono::milliseconds pause{250};
};

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // folder: the data folder (created with mode 0700 when missing).
  Claim Acquire(const std::string& folder, std::string& error, ClaimOptions options = {});
  // The first instance: answers raise requests on a thread of its own,
  // calling onRaise for each. False with the reason.
  bool Listen(std::function<void()> onRaise, std::string& error);
  void Stop();

 private:
  void Serve();

  std::string socketPath_;
  unique_fd lock_, listener_, wake_;
  std::function<void()> onRaise_;
  std::thread thread_;
};

}  // namespace platform::instance
