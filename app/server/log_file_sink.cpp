#include "app/server/log_file_sink.h"

#include <utility>

namespace dovemark::server {

namespace fs = platform::fs;

namespace {

// "<folder>/<name>" -> the folder (with its "/") and the name.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

LogFileSink::LogFileSink(fs::PathFence fence, std::string systemLog, std::string systemBackup, std::string accessLog,
                         std::string accessBackup)
    : fence_(std::move(fence)),
      systemLog_(std::move(systemLog)),
      systemBackup_(std::move(systemBackup)),
      accessLog_(std::move(accessLog)),
      accessBackup_(std::move(accessBackup)) {}

void LogFileSink::Rotate() {
  const std::pair<const std::string*, const std::string*> logs[] = {{&systemLog_, &systemBackup_},
                                                                      {&accessLog_, &accessBackup_}};
  fs::AtomicWriteOptions options;
  options.mode = fs::kPrivateFileMode;
  for (const auto& [log, backup] : logs) {
    if (log->empty()) continue;
    const auto [folder, name] = Split(*log);
    platform::unique_fd in;
    std::string error;
    switch (fence_.OpenOwnFileIn(folder, name, in, error)) {
      case fs::PathFence::Open::kOpened:
        // A log whose backup could not be written stays, and this run's
        // lines follow the last run's: deleting it would lose them.
        if (fence_.CopyFileIn(in.get(), *log, folder, Split(*backup).second, options, error) ==
            fs::PathFence::Write::kWritten)
          fence_.RemoveFileIn(folder, name);
        break;
      case fs::PathFence::Open::kRefused:
        // A link in the log's place (none of the program's making) goes
        // as a link, so that this run's log is a file of its own again.
        fence_.RemoveFileIn(folder, name);
        break;
      case fs::PathFence::Open::kFailed:
        break;  // not there (a first run), or not a regular file: left
    }
  }
}

void LogFileSink::WriteLog(int level, const std::string& line) {
  const std::string& path = level == kLogAccess ? accessLog_ : systemLog_;
  if (path.empty()) return;
  const auto [folder, name] = Split(path);
  std::string error;
  fence_.AppendFileIn(folder, name, line + "\n", fs::kPrivateFileMode, error);
}

}  // namespace dovemark::server
