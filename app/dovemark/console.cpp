#include "app/dovemark/console.h"

#include <cstdio>

#include "app/res/string_table.h"
#include "app/server/log_buffer.h"
#include "app/server/service/vanq_main.h"
#include "app/server/text_helpers.h"

namespace dovemark::app {

using server::LogStamp;

void Console::SetService(const server::CVanqMain* service) {
  std::lock_guard<std::mutex> g(lock_);
  service_ = service;
}

void Console::OnServiceCommand(int id, int value) {
  if (id != server::CMD_STATUS) return;
  std::string text;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (value == status_) return;
    const int before = status_;
    status_ = value;
    if (value == server::kStatusConnecting) {
      text = "connecting the tunnel";
    } else if (value == server::kStatusRunning) {
      text = "tunnel up: node address " + (service_ ? service_->TunnelAddress() : std::string("?"));
    } else if (before == server::kStatusRunning) {
      text = "tunnel down";
    }
  }
  if (!text.empty()) Print(text);
}

void Console::OnUploadDone(const std::string& storagePath) { Print("upload stored: " + fs_.HostPath(storagePath)); }

void Console::OnUploadError(const std::string& text) { Print("upload failed: " + text); }

void Console::ShowMessageBox(int textId, int captionId, std::function<void()> answered) {
  Print(std::string(res::loadResourceString(captionId)) + ": " + res::loadResourceString(textId));
  answered();
}

void Console::Echo(int level, const std::string& line) {
  if (level != server::kLogAccess) return Emit(line);
  const size_t text = line.find("] ");
  Emit(text == std::string::npos ? line : line.substr(0, text + 2) + "served " + line.substr(text + 2));
}

void Console::Print(const std::string& text) {
  Emit(LogStamp(server::CurrentTime()) + " " + server::EscapeControls(text));
}

void Console::Emit(const std::string& line) {
  static std::mutex outputLock;
  std::lock_guard<std::mutex> g(outputLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace dovemark::app
