// One running program per data folder, as the phone's named mutex makes
// it: an flock on a lock file in the data folder (the kernel lets go of it
// when the holder dies, so a file left by a crash blocks nothing), which
// also names the holder's process, and a UNIX socket beside it through
// which a second start asks the first to bring its window forward.
//
// A second start that finds the lock held and asks (the phone program)
// tries the socket up to 40 times 250 ms apart (the first may still be
// starting). The holder answers whether it had a window to bring forward;
// when nobody answers, the second reports that another process holds the
// folder instead of starting as a second server on the same files. One
// that does not ask (the node server alone) is told at once who holds it.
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
  kFirst,          // this process holds the folder
  kRaisedOther,    // another one does and brought its window forward
  kOtherHasNoWindow,  // another one does and has no window to bring forward
  kHeld,           // another one does (not asked, or it does not answer)
  kMissing,        // the folder is not there (it is never made here)
  kFailed,         // the lock cannot be had or looked at: error says why
};

struct ClaimOptions {
  // false: the holder is not asked to bring its window forward (one try).
  bool askToRaise = true;
  int attempts = 40;
  std::chrono::milliseconds pause{250};
};

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // folder: the data folder, which must be there (a missing one is
  // kMissing, never made here). The lock file in it is refused (kFailed,
  // with the fix) when it is a link, another user's, or has a second
  // name elsewhere; nothing is written to it before. With kRaisedOther,
  // kOtherHasNoWindow and kHeld, Holder() names the other process.
  Claim Acquire(const std::string& folder, std::string& error, ClaimOptions options = {});
  // The process that holds the folder, as "process 1234 (dovemark)", once
  // Acquire found one; "another process" when it has not named itself yet.
  const std::string& Holder() const { return holder_; }
  // The first instance: answers raise requests on a thread of its own,
  // calling onRaise for each; onRaise brings the window forward and says
  // whether there was one (empty: there is none). False with the reason.
  bool Listen(std::function<bool()> onRaise, std::string& error);
  void Stop();

 private:
  void Serve();

  std::string socketPath_;
  std::string holder_;
  unique_fd lock_, listener_, wake_;
  std::function<bool()> onRaise_;
  std::thread thread_;
};

// "process 1234 (dovemark)" for the process whose number the lock file
// open on lock holds, when that process is alive and holds the flock on
// this very file; "another process" otherwise (no number yet, or one that
// names a process that holds nothing).
std::string DescribeHolder(int lock);

}  // namespace platform::instance
