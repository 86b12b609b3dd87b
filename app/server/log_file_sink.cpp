#include "app/server/log_file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace dovemark::server {

namespace fs = platform::fs;

LogFileSink::Log LogFileSink::MakeLog(const std::string& path, const std::string& backup) {
  Log log;
  log.path = path;
  if (path.empty()) return log;
  const size_t slash = path.rfind('/');
  log.folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  log.name = slash == std::string::npos ? path : path.substr(slash + 1);
  log.backupName = backup.substr(backup.rfind('/') + 1);
  return log;
}

LogFileSink::LogFileSink(fs::PathFence fence, const std::string& systemLog, const std::string& systemBackup,
                         const std::string& accessLog, const std::string& accessBackup)
    : fence_(std::move(fence)),
      system_(MakeLog(systemLog, systemBackup)),
      access_(MakeLog(accessLog, accessBackup)) {}

void LogFileSink::Rotate() {
  fs::AtomicWriteOptions options;
  options.mode = fs::kPrivateFileMode;
  for (Log* log : {&system_, &access_}) {
    if (log->path.empty()) continue;
    // Held for the rotation alone, like every later use.
    platform::unique_fd folder;
    std::string real, error;
    if (fence_.HoldFolder(log->folder, log->name, folder, real, error) != fs::PathFence::Open::kOpened) continue;
    platform::unique_fd in;
    switch (fs::PathFence::OpenOwnFileAt(folder.get(), real, log->name, in, error)) {
      case fs::PathFence::Open::kOpened:
        // A log whose backup could not be written stays, and this run's
        // lines follow the last run's: deleting it would lose them.
        if (fs::CopyFileAt(in.get(), log->path, folder.get(), real, log->backupName, options, error) ==
            fs::WriteResult::Written)
          ::unlinkat(folder.get(), log->name.c_str(), 0);
        break;
      case fs::PathFence::Open::kRefused:
        // A link in the log's place (none of the program's making) goes
        // as a link, so that this run's log is a file of its own again.
        ::unlinkat(folder.get(), log->name.c_str(), 0);
        break;
      case fs::PathFence::Open::kFailed:
        break;  // not there (a first run), or not a regular file: left
    }
  }
}

void LogFileSink::WriteLog(int level, const std::string& line) {
  Log& log = level == kLogAccess ? access_ : system_;
  Log& other = level == kLogAccess ? system_ : access_;
  if (log.path.empty()) return;
  std::string error;
  const fs::PathFence::Write written =
      fence_.AppendFileIn(log.folder, log.name, line + "\n", fs::kPrivateFileMode, error);
  if (written == fs::PathFence::Write::kWritten) {
    log.failing = false;
    return;
  }
  if (log.failing) return;  // said when it began
  log.failing = true;
  const std::string prefix = "cannot write " + log.path;
  if (written == fs::PathFence::Write::kRefused)
    error = prefix + ": it or a folder on its way is a link, or leads out of the device (refused)";
  else if (error.compare(0, prefix.size(), prefix) != 0)
    error = error.empty() ? prefix : prefix + ": " + error;
  notice_ = error + "; its lines are lost until it can be written again";
  // In the other log, stamped as the line that was lost.
  if (other.path.empty()) return;
  const size_t stampEnd = line.find("] ");
  const std::string stamp = stampEnd == std::string::npos ? std::string() : line.substr(0, stampEnd + 2);
  std::string ignored;
  fence_.AppendFileIn(other.folder, other.name, stamp + notice_ + "\n", fs::kPrivateFileMode, ignored);
}

std::string LogFileSink::TakeNotice() { return std::exchange(notice_, std::string()); }

}  // namespace dovemark::server
