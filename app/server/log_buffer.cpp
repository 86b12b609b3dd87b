#include "app/server/log_buffer.h"

#include <cstdarg>
#include <cstdio>

#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"

namespace dovemark::server {

void LogBuffer::SetSink(ILogHandler* sink) {
  std::lock_guard<std::mutex> g(lock_);
  sink_ = sink;
}

void LogBuffer::SetEcho(ILogHandler* echo) {
  std::lock_guard<std::mutex> g(lock_);
  echo_ = echo;
  hasEcho_.store(echo != nullptr, std::memory_order_relaxed);
}

std::string LogStamp(int64_t seconds) {
  struct tm t = LocalTimeFields(seconds);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%.4d/%.2d/%.2d %.2d:%.2d:%.2d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

void LogBuffer::Write(int level, const std::string& text) { Write(level, text, text); }

void LogBuffer::Write(int level, const std::string& text, const std::string& shown) {
  const std::string stamp = LogStamp(CurrentTime()) + " ";
  const std::string line = stamp + EscapeControls(text);
  // Held while the sink writes, so lines of different threads stay whole
  // and in order.
  std::lock_guard<std::mutex> g(lock_);
  std::string notice;
  if (sink_) {
    sink_->WriteLog(level, line);
    notice = sink_->TakeNotice();
  }
  if (echo_) {
    echo_->WriteLog(level, shown == text ? line : stamp + EscapeControls(shown));
    if (!notice.empty()) echo_->WriteLog(kLogSystem, stamp + EscapeControls(notice));
  }
}

void LogBuffer::Echo(const std::string& text) {
  if (!HasEcho()) return;
  const std::string line = LogStamp(CurrentTime()) + " " + EscapeControls(text);
  std::lock_guard<std::mutex> g(lock_);
  if (echo_) echo_->WriteLog(kLogEchoOnly, line);
}

void LogBuffer::Printf(int level, const char* format, ...) {
  // Room for the limit in characters of up to four bytes, and one more:
  // the cut below counts characters and ends at a character's end, so a
  // character that vsnprintf split at the buffer's end is dropped.
  char buffer[kMaxLogMessageChars * 4 + 8];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Write(level, TruncateChars(buffer, kMaxLogMessageChars));
}

LogBuffer& LogBuffer::Process() {
  static LogBuffer log;
  return log;
}

}  // namespace dovemark::server
