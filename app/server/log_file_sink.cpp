#include "app/server/log_file_sink.h"

#include <utility>

#include "platform/fs/phone_fs.h"

namespace dovemark::server {

namespace fs = platform::fs;

LogFileSink::LogFileSink(std::string systemLog, std::string systemBackup, std::string accessLog,
                         std::string accessBackup)
    : systemLog_(std::move(systemLog)),
      systemBackup_(std::move(systemBackup)),
      accessLog_(std::move(accessLog)),
      accessBackup_(std::move(accessBackup)) {}

void LogFileSink::Rotate() {
  const std::pair<const std::string*, const std::string*> logs[] = {{&systemLog_, &systemBackup_},
                                                                      {&accessLog_, &accessBackup_}};
  // A log whose backup could not be written stays, and this run's lines
  // follow the last run's: deleting it would lose them.
  for (const auto& [log, backup] : logs)
    if (!log->empty() && fs::StatPath(*log).isRegular && fs::CopyFile(*log, *backup, fs::kPrivateFileMode))
      fs::RemoveFile(*log);
}

void LogFileSink::WriteLog(int level, const std::string& line) {
  const std::string& path = level == kLogAccess ? accessLog_ : systemLog_;
  if (path.empty()) return;
  fs::File f;
  if (!f.OpenAppend(path, fs::kPrivateFileMode)) return;
  std::string text = line + "\n";
  f.WriteAll(text.data(), text.size());
}

}  // namespace dovemark::server
