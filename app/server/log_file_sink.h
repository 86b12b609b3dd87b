// The log files: access lines to one file, all others to another, each
// line appended and ended with LF. At every service start the previous
// run's logs become the "_bak" copies and the logs start empty. Both lie
// in private folders (MyStorage, the program folder) and tell who asked
// for what: the logs and their copies are made the owner's alone,
// whatever the umask.
//
// Everything the sink does to them goes through the device's fence: for
// each line (and at the rotation) the log's folder is reached again by
// its path from the device root without following a link, and the logs
// are written, copied and removed by name relative to it. The program
// may run as root, and MyStorage may be another user's, who could put a
// link in a log's place (or swap the folder for one) to have the program
// write into a file of their choosing. A log whose name is a link is
// neither copied nor written; the rotation removes the link itself.
// Nothing is held between lines: a log folder renamed or removed takes
// no more lines with it (they go to the folder at the path, or are said
// lost), and a disk that holds one can be unmounted while the server
// runs.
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
  // is shared; a line that cannot be written is lost. The first line a
  // log loses is said in the other log and handed to TakeNotice; the next
  // is said only after a line was written again. Called one line at a
  // time (LogBuffer's lock), as Rotate is before any line.
  void WriteLog(int level, const std::string& line) override;
  std::string TakeNotice() override;

  const std::string& SystemLog() const { return system_.path; }
  const std::string& AccessLog() const { return access_.path; }

 private:
  struct Log {
    std::string path, folder, name, backupName;
    bool failing = false;  // its last line was lost (and that was said)
  };
  static Log MakeLog(const std::string& path, const std::string& backup);

  platform::fs::PathFence fence_;
  Log system_, access_;
  std::string notice_;  // for TakeNotice
};

}  // namespace dovemark::server
