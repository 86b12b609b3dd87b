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

void ConsoleEvents::Stopped() { Print("stopped"); }

void ConsoleEvents::Event(const std::string& text) { Print(text); }

void ConsoleEvents::AddHint(const std::string& text, const std::string& hint) {
  std::lock_guard<std::mutex> g(lock_);
  hints_.emplace_back(text, hint);
}

void ConsoleEvents::WriteLog(int level, const std::string& line) {
  // The tunnel listener's own steps, which the console says in words.
  static const char* const kSteps[] = {"web server start.",    "service started.",     "service stopped.",
                                       "server remove start", "server remove finish", "QXWatcher disconnect",
                                       "stopping server..."};
  // Lines the console words for what they mean: a lost session stops the
  // tunnel's listener alone.
  static const std::pair<const char*, const char*> kWorded[] = {
      {"server stopped", "the tunnel's server stopped; the local one goes on serving"}};
  // The system log names the service thread or the idle checker in front
  // of their own lines ("main - dialing..."); that is the log's, not the
  // person's.
  static const std::string kThreadMarks[] = {"main - ", "idle time checker - "};
  const size_t at = line.find("] ");
  const std::string stamp = at == std::string::npos ? std::string() : line.substr(0, at + 2);
  const std::string text = at == std::string::npos ? line : line.substr(at + 2);
  std::lock_guard<std::mutex> g(lock_);
  if (level != kLogAccess && level != kLogEchoOnly) {
    // A session up: the next failure is news again, whatever it is.
    if (text == "service started.") lastFailure_.clear();
    for (const char* step : kSteps)
      if (text == step) return;
    // A connect that fails is retried, and fails again the same way while
    // its cause lasts (a service started before the network is up): said
    // once for each cause; the log keeps every one.
    if (text.rfind("ERROR: ", 0) == 0) {
      if (text == lastFailure_) return;
      lastFailure_ = text;
    }
    for (const auto& [logged, said] : kWorded)
      if (text == logged) return Emit(stamp + said);
    std::string shown = line;
    for (const std::string& mark : kThreadMarks)
      if (text.rfind(mark, 0) == 0) shown = stamp + text.substr(mark.size());
    for (const auto& [mark, hint] : hints_)
      if (text.find(mark) != std::string::npos) shown += " (" + hint + ")";
    return Emit(shown);
  }
  if (level == kLogEchoOnly) return Emit(line);
}

void ConsoleEvents::Print(const std::string& text) {
  const std::string line = LogStamp(CurrentTime()) + " " + EscapeControls(text);
  std::lock_guard<std::mutex> g(lock_);
  Emit(line);
}

void ConsoleEvents::Emit(const std::string& line) { write_(line); }

}  // namespace dovemark::server
