// The log files: access lines to one file, all others to another, each
// line appended and ended with LF. At every service start the previous
// run's logs become the "_bak" copies and the logs start empty. Both lie
// in private folders (MyStorage, the program folder) and tell who asked
// for what: the logs and their copies are made the owner's alone,
// whatever the umask.
//
// Everything the sink does to them goes through the device's fence: each
// log's folder is reached from the device root without following a link
// (at the rotation, or the first line) and then held open, and the logs
// are written, copied and removed by name relative to it. The program
// may run as root, and MyStorage may be another user's, who could put a
// link in a log's place (or swap the folder for one) to have the program
// write into a file of their choosing. A log whose name is a link is
// neither copied nor written; the rotation removes the link itself.
// Holding the folder also keeps a line to the calls it took by path.
#pragma once

#include <string>

#include "app/server/log_buffer.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

class LogFileSink : public ILogHandler {
 public:
  // Host paths of the two logs and their backups (each backup in its
  // log's folder), reached through fence.
  LogFileSink(platform::fs::PathFence fence, const std::string& systemLog, const std::string& systemBackup,
              const std::string& accessLog, const std::string& accessBackup);

  // Copies each existing log over its backup, then deletes the logs.
  void Rotate();
  // Opens, appends and closes the file for every line, so no file handle
  // is shared; a line that cannot be written is lost. Called one line at
  // a time (LogBuffer's lock), as Rotate is before any line.
  void WriteLog(int level, const std::string& line) override;

  const std::string& SystemLog() const { return system_.path; }
  const std::string& AccessLog() const { return access_.path; }

 private:
  struct Log {
    std::string path, folder, name, backupName;
    platform::unique_fd held;  // the folder, once reached
    std::string heldPath;      // its canonical path, for error texts
  };
  static Log MakeLog(const std::string& path, const std::string& backup);
  // The log's folder, reached through the fence the first time; -1 when
  // it cannot be (tried again at the next use).
  int Folder(Log& log);

  platform::fs::PathFence fence_;
  Log system_, access_;
};

}  // namespace dovemark::server
