#include "app/dovemark/console.h"

#include <cstdio>

#include "app/res/string_table.h"
#include "app/server/log_buffer.h"
#include "app/server/service/vanq_main.h"
#include "platform/text/collation.h"

namespace dovemark::app {

Console::Console()
    : events_([](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
      }) {
  // Lists in another order than a person expects are said once, in the
  // system log and so on the console.
  platform::text::SetCollationNotice(
      [](const std::string& text) { server::LogBuffer::Process().Write(server::kLogSystem, text); });
}

Console::~Console() { platform::text::SetCollationNotice(nullptr); }

void Console::SetService(const server::CVanqMain* service) {
  std::lock_guard<std::mutex> g(lock_);
  service_ = service;
}

void Console::SetTunnelLinks(const std::string& brokerUrl, const std::string& tunnelUrl) {
  std::lock_guard<std::mutex> g(lock_);
  brokerUrl_ = brokerUrl;
  tunnelUrl_ = tunnelUrl;
}

void Console::OnServiceCommand(int id, int value) {
  if (id != server::CMD_STATUS) return;
  std::string address, broker, url, why;
  int before;
  bool quitting, stopped;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (value == status_) return;
    before = status_;
    status_ = value;
    if (value == server::kStatusRunning && service_) address = service_->TunnelAddress();
    broker = brokerUrl_;
    url = tunnelUrl_;
    quitting = service_ != nullptr && service_->Quitting();
    stopped = service_ != nullptr && !service_->Enabled();
    if (service_) why = service_->LossReason();
  }
  if (value == server::kStatusConnecting) {
    events_.Connecting(broker);
  } else if (value == server::kStatusRunning) {
    events_.TunnelUp(address.empty() ? "?" : address, url);
  } else if (before == server::kStatusRunning && !quitting) {
    // A quit ends the tunnel on purpose and "stopped" follows; a log-out
    // from the screens ends only the tunnel: the local listener is the
    // service's for its whole life, and goes on serving.
    if (stopped && why.empty())
      events_.Event("tunnel closed: logged out; the local network address still serves");
    else
      events_.TunnelLost(why);
  }
}

// The upload's own lines (stored, refused, failed) come through the log's
// echo, with the listener that served it.
void Console::OnUploadDone(const std::string& storagePath) { (void)storagePath; }

void Console::OnUploadError(const std::string& text) { (void)text; }

void Console::ShowMessageBox(int textId, int captionId, std::function<void()> answered) {
  events_.Event(std::string(res::loadResourceString(captionId)) + ": " + res::loadResourceString(textId));
  answered();
}

void Console::Print(const std::string& text) { events_.Event(text); }

}  // namespace dovemark::app
