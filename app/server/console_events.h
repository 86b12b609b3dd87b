// What a person who runs the node server from a terminal sees: one line
// an event, stamped as the logs are ("[YYYY/MM/DD hh:mm:ss] text"), in
// words. Where the server has a text of its own (an access line, an error
// name, a system log line) it is shown as it stands.
//
// A failure that comes back at every retry (a tunnel that cannot connect,
// and the service's "ERROR: ..." line for it) is shown once, until its
// cause changes or something else happens to the tunnel.
//
//   ConsoleEvents events([](const std::string& line) { std::fputs(...); });
//   LogBuffer::Process().SetEcho(&events);   // requests served, system lines
//   events.TunnelUp("10.0.2.15", "http://127.0.0.1:18080/");
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/server/log_buffer.h"

namespace dovemark::server {

class ConsoleEvents : public ILogHandler {
 public:
  // write gets each whole line without its line end; calls never overlap.
  using Write = std::function<void(const std::string& line)>;
  explicit ConsoleEvents(Write write);

  // where (may be empty): the broker the tunnel is asked from.
  void Connecting(const std::string& where);
  // url: where a browser reaches the node through the tunnel (may be empty).
  void TunnelUp(const std::string& nodeAddress, const std::string& url);
  void TunnelLost(const std::string& why);  // why may be empty
  void Reconnecting(int afterMs);
  // why: the error's name and, where there is one, what it means.
  void TunnelFailed(const std::string& why, int retryMs);
  void Stopped();
  // Any other event, in words.
  void Event(const std::string& text);

  // The log front's echo. A request's own lines (level kLogEchoOnly:
  // served, refused with its status, cut short, an upload stored, a file
  // deleted; request_outcome.h) are shown as they are; access lines are
  // not (a file's is written before the file goes out, and the request's
  // own line says what came of it). System lines are shown as they are,
  // but for the lost session's "server stopped", which names the tunnel's
  // server, and without the "main - " with which the log marks the
  // service thread's lines. All already carry their stamp.
  // Lines that only mark the tunnel listener's steps stay in the log: the
  // console says "tunnel up", "tunnel lost" and "stopped" in their place.
  void WriteLog(int level, const std::string& line) override;
  // A system line that holds text gets " (" + hint + ")" on the console:
  // what the person can change (a setting of the program that shows it).
  void AddHint(const std::string& text, const std::string& hint);

 private:
  void Print(const std::string& text);   // stamps
  void Emit(const std::string& line);    // lock_ held

  const Write write_;
  std::mutex lock_;
  std::string lastFailure_;  // guarded by lock_; the failure shown last, until the tunnel's state changes
  std::vector<std::pair<std::string, std::string>> hints_;  // guarded by lock_
};

}  // namespace dovemark::server
