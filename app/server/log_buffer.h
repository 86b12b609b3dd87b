// The log front: stamps each line with the local time and hands it to the
// sink (the service sets it while it runs). Level 1 is an access line,
// every other level a system line.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace dovemark::server {

constexpr int kLogAccess = 1;
constexpr int kLogSystem = 0;
// Only the echo gets it (see Echo); no log file keeps such a line.
constexpr int kLogEchoOnly = -1;

class ILogHandler {
 public:
  virtual void WriteLog(int level, const std::string& line) = 0;
  // What the last WriteLog has to tell the person (a log that can no
  // longer be written), once; empty for nothing. The front shows it on
  // its echo.
  virtual std::string TakeNotice() { return std::string(); }
  virtual ~ILogHandler() = default;
};

class LogBuffer {
 public:
  // Lines written while no sink is set are dropped.
  void SetSink(ILogHandler* sink);
  // A second receiver of every line, sink or not (a console that shows
  // what happens); nullptr for none.
  void SetEcho(ILogHandler* echo);
  // "[YYYY/MM/DD hh:mm:ss] text"; control characters in text are escaped.
  void Write(int level, const std::string& text);
  // As Write, but the echo gets shown in place of text: the same event in
  // the form the console's reader knows (a request's address where the log
  // names the file).
  void Write(int level, const std::string& text, const std::string& shown);
  // printf-style; the message is cut at 511 characters (not bytes) before
  // stamping, never inside a character.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A line for the echo alone, at level kLogEchoOnly, stamped and escaped
  // as Write does: what became of a request, which only the console tells.
  void Echo(const std::string& text);
  // Whether an echo is set: a line for it need not be made otherwise.
  bool HasEcho() const { return hasEcho_.load(std::memory_order_relaxed); }

  // The process-wide front (plug-ins and the service write through it).
  static LogBuffer& Process();

 private:
  std::mutex lock_;
  ILogHandler* sink_ = nullptr;  // guarded by lock_
  ILogHandler* echo_ = nullptr;  // guarded by lock_
  std::atomic<bool> hasEcho_{false};
};

// The stamp of a calendar time in local time.
std::string LogStamp(int64_t seconds);

}  // namespace dovemark::server
