// The log files: access lines to one file, all others to another, each
// line appended and ended with LF. At every service start the previous
// run's logs become the "_bak" copies and the logs start empty. Both lie
// in private folders (MyStorage, the program folder) and tell who asked
// for what: the logs and their copies are made the owner's alone,
// whatever the umask.
//
// Everything the sink does to them goes through the device's fence, by
// name in the folder reached without following a link: the program may
// run as root, and MyStorage may be another user's, who could put a link
// in a log's place (or swap the folder for one) to have the program
// write into a file of their choosing. A log whose name is a link is
// neither copied nor written; the rotation removes the link itself.
#pragma once

#include <string>

#include "app/server/log_buffer.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

class LogFileSink : public ILogHandler {
 public:
  // Host paths of the two logs and their backups (each backup in its
  // log's folder), reached through fence.
  LogFileSink(platform::fs::PathFence fence, std::string systemLog, std::string systemBackup, std::string accessLog,
              std::string accessBackup);

  // Copies each existing log over its backup, then deletes the logs.
  void Rotate();
  // Opens, appends and closes the file for every line, so no handle is
  // shared; a line that cannot be written is lost.
  void WriteLog(int level, const std::string& line) override;

  const std::string& SystemLog() const { return systemLog_; }
  const std::string& AccessLog() const { return accessLog_; }

 private:
  platform::fs::PathFence fence_;
  std::string systemLog_, systemBackup_, accessLog_, accessBackup_;
};

}  // namespace dovemark::server
