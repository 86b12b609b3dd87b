// What the person running dovemark from a terminal sees: one stamped line
// an event ("[YYYY/MM/DD hh:mm:ss] text", on stdout, through
// server::ConsoleEvents): the service's log lines as the service writes
// them, the tunnel's state in words, stored uploads with their path on this
// machine, and the texts of message boxes (answered at once: nobody is
// there to press OK).
#pragma once

#include <mutex>
#include <string>

#include "app/server/console_events.h"
#include "app/server/service_ui.h"

namespace dovemark::server {
class CVanqMain;
}

namespace dovemark::app {

class Console : public server::IServiceUi {
 public:
  // Also tells, once, when lists fall back to code-point order
  // (platform/text/collation.h).
  Console();
  ~Console() override;
  // The service whose tunnel address the "tunnel up" line names.
  void SetService(const server::CVanqMain* service);
  // The broker the service connects through and the URL that reaches it
  // through the tunnel, for the console's lines (either may be empty).
  void SetTunnelLinks(const std::string& brokerUrl, const std::string& tunnelUrl);

  void OnServiceCommand(int id, int value) override;
  void OnUploadDone(const std::string& storagePath) override;
  void OnUploadError(const std::string& text) override;
  void ShowMessageBox(int textId, int captionId, std::function<void()> answered) override;

  // The log's echo: access lines are shown as requests served, the
  // others as they are.
  server::ILogHandler& LogEcho() { return events_; }
  // A line of the program's own, stamped now.
  void Print(const std::string& text);
  // A log line that holds text gets hint (see ConsoleEvents::AddHint).
  void AddHint(const std::string& text, const std::string& hint) { events_.AddHint(text, hint); }
  void Stopped() { events_.Stopped(); }

 private:
  server::ConsoleEvents events_;
  std::mutex lock_;
  const server::CVanqMain* service_ = nullptr;  // guarded by lock_
  std::string brokerUrl_, tunnelUrl_;           // guarded by lock_
  int status_ = -1;                             // guarded by lock_
};

}  // namespace dovemark::app
