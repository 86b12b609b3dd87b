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

int LogFileSink::Folder(Log& log) {
  if (log.path.empty()) return -1;
  if (!log.held) {
    std::string error;
    if (fence_.HoldFolder(log.folder, log.name, log.held, log.heldPath, error) != fs::PathFence::Open::kOpened)
      return -1;
  }
  return log.held.get();
}

void LogFileSink::Rotate() {
  fs::AtomicWriteOptions options;
  options.mode = fs::kPrivateFileMode;
  for (Log* log : {&system_, &access_}) {
    const int folder = Folder(*log);
    if (folder < 0) continue;
    platform::unique_fd in;
    std::string error;
    switch (fs::PathFence::OpenOwnFileAt(folder, log->heldPath, log->name, in, error)) {
      case fs::PathFence::Open::kOpened:
        // A log whose backup could not be written stays, and this run's
        // lines follow the last run's: deleting it would lose them.
        if (fs::CopyFileAt(in.get(), log->path, folder, log->heldPath, log->backupName, options, error) ==
            fs::WriteResult::Written)
          ::unlinkat(folder, log->name.c_str(), 0);
        break;
      case fs::PathFence::Open::kRefused:
        // A link in the log's place (none of the program's making) goes
        // as a link, so that this run's log is a file of its own again.
        ::unlinkat(folder, log->name.c_str(), 0);
        break;
      case fs::PathFence::Open::kFailed:
        break;  // not there (a first run), or not a regular file: left
    }
  }
}

void LogFileSink::WriteLog(int level, const std::string& line) {
  Log& log = level == kLogAccess ? access_ : system_;
  const int folder = Folder(log);
  if (folder < 0) return;
  std::string error;
  fs::PathFence::AppendFileAt(folder, log.heldPath, log.name, line + "\n", fs::kPrivateFileMode, error);
}

}  // namespace dovemark::server
