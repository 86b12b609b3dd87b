#include "app/server/console_events.h"

#include "app/server/text_helpers.h"

namespace dovemark::server {

namespace {
// "2 s", "1.5 s".
std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}
}  // namespace

ConsoleEvents::ConsoleEvents(Write write) : write_(std::move(write)) {}

void ConsoleEvents::Connecting(const std::string& where) {
  Print("connecting the tunnel" + (where.empty() ? "" : " through " + where));
}

void ConsoleEvents::TunnelUp(const std::string& nodeAddress, const std::string& url) {
  {
    std::lock_guard<std::mutex> g(lock_);
    lastFailure_.clear();
  }
  Print("tunnel up: node address " + nodeAddress + (url.empty() ? "" : ", reachable at " + url));
}

void ConsoleEvents::TunnelLost(const std::string& why) {
  {
    std::lock_guard<std::mutex> g(lock_);
    lastFailure_.clear();
  }
  Print("tunnel lost" + (why.empty() ? "" : ": " + why));
}

void ConsoleEvents::Reconnecting(int afterMs) {
  Print(afterMs > 0 ? "reconnecting in " + Seconds(afterMs) : "reconnecting");
}

void ConsoleEvents::TunnelFailed(const std::string& why, int retryMs) {
  const std::string line = LogStamp(CurrentTime()) + " " +
                           EscapeControls("cannot connect the tunnel: " + why + "; trying again every " + Seconds(retryMs));
  std::lock_guard<std::mutex> g(lock_);
  if (why == lastFailure_) return;
  lastFailure_ = why;
  Emit(line);
}

void ConsoleEvents::UploadStored(const std::string& hostPath) { Print("upload stored: " + hostPath); }

void ConsoleEvents::UploadFailed(const std::string& text) { Print("upload failed: " + text); }

void ConsoleEvents::Stopped() { Print("stopped"); }

void ConsoleEvents::Event(const std::string& text) { Print(text); }

void ConsoleEvents::WriteLog(int level, const std::string& line) {
  std::lock_guard<std::mutex> g(lock_);
  if (level != kLogAccess) return Emit(line);
  const size_t text = line.find("] ");
  Emit(text == std::string::npos ? "served " + line : line.substr(0, text + 2) + "served " + line.substr(text + 2));
}

void ConsoleEvents::Print(const std::string& text) {
  const std::string line = LogStamp(CurrentTime()) + " " + EscapeControls(text);
  std::lock_guard<std::mutex> g(lock_);
  Emit(line);
}

void ConsoleEvents::Emit(const std::string& line) { write_(line); }

}  // namespace dovemark::server
