/*
 * Provides the test harness around the service object. Recorder keeps text lines under a mutex and
 * wakes waiters through a condition variable. RecordingUi turns user-interface callbacks into
 * lines in a Recorder, and keeps status values and held message-box answers. ServiceRun owns the
 * environment, clock, log sink and service, and runs Run on its own thread. Call Make before
 * RunInBackground, and RunInBackground before WaitRunEnded or Quit.
 */
#include "tests/service/service_fixture.h"

#include <filesystem>

namespace servicetest {

void Recorder::Add(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(line);
  }
  // The notify comes after the lock is released, so woken waiters do not block on it at once.
  changed_.notify_all();
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

int Recorder::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

bool Recorder::WaitFor(const std::string& text, int n, std::chrono::milliseconds limit) const {
  // Count takes the lock itself, which is why WaitUntil calls the predicate outside the lock.
  return WaitUntil([&] { return Count(text) >= n; }, limit);
}

bool Recorder::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  // done() may read this recorder, so it runs without the lock; the short
  // slice covers a change made between the test and the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_until(g, std::min(end, now + 50ms));
  }
}

void RecordingUi::OnServiceCommand(int id, int value) {
  if (id != dovemark::server::CMD_STATUS) return;
  int before;
  {
    std::lock_guard<std::mutex> g(lock_);
    // -1 stands for no earlier status, so the first status can never count as a loss.
    before = statuses_.empty() ? -1 : statuses_.back();
    statuses_.push_back(value);
  }
  events_.Add("status " + std::to_string(value));
  const CVanqMain* service = service_.load();
  // A loss line is written only when the status leaves running. For example, statuses 2 then 0 add
  // one "loss: ..." line, while 0 then 1 add none.
  if (service && before == dovemark::server::kStatusRunning && value != before) {
    const std::string why = service->LossReason();
    events_.Add("loss: " + (why.empty() ? std::string("none") : why));
  }
}

void RecordingUi::ShowMessageBox(int textId, int captionId, std::function<void()> answered) {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++boxes_;
    // While boxes are held, the callback is kept for AnswerBoxes. Otherwise it runs at once on the
    // caller's thread, after the event line.
    if (hold_) pending_.push_back(answered);
  }
  events_.Add("box " + std::to_string(textId) + " " + std::to_string(captionId));
  if (!hold_) answered();
}

void RecordingUi::AnswerBoxes() {
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The list is taken out under the lock and the answers run outside it, so an answer that
    // reaches back into this object cannot deadlock.
    pending.swap(pending_);
  }
  for (auto& answer : pending) answer();
}

std::vector<int> RecordingUi::Statuses() const {
  std::lock_guard<std::mutex> g(lock_);
  return statuses_;
}

int RecordingUi::Boxes() const {
  std::lock_guard<std::mutex> g(lock_);
  return boxes_;
}

ServiceRun::ServiceRun(bool virtualTime) : clock(virtualTime) {
  env.deviceRoot = dir.path() + "/device";
  env.server.bindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free local port.
  env.server.port = 0;
  env.server.acceptWaitMs = 200;
  env.server.readTimeoutMs = 5000;
  env.drainLimit = 5s;
  logBuffer.SetEcho(&logLines);
}

ServiceRun::~ServiceRun() {
  if (service && runner_.joinable()) {
    // Held boxes are answered first, so a Run waiting on a notice can see RequestQuit and the join
    // below returns.
    ui.AnswerBoxes();
    service->RequestQuit();
  }
  if (runner_.joinable()) runner_.join();
  // The UI's pointer is cleared before the service is destroyed, so a late status callback cannot
  // read a deleted service.
  ui.SetService(nullptr);
  service.reset();
}

CVanqMain& ServiceRun::Make(const ServiceInputs& inputs) {
  for (const std::string* folder : {&inputs.myStorageFolder, &inputs.publicFolder}) {
    // Input folders are backslash paths such as "\My Documents\MyStorage\", which become
    // deviceRoot + "//My Documents/MyStorage/".
    std::string host = env.deviceRoot + "/" + *folder;
    for (char& c : host)
      if (c == '\\') c = '/';
    std::filesystem::create_directories(host);
  }
  std::filesystem::create_directories(env.deviceRoot + "/Program Files/Dovemark");
  ui.SetService(nullptr);
  service = std::make_unique<CVanqMain>(env, ui, network, clock, logBuffer);
  ui.SetService(service.get());
  service->SetInputs(inputs);
  return *service;
}

void ServiceRun::RunInBackground() {
  runner_ = std::thread([this] {
    result_.store(service->Run());
    ended_.store(true);
    events.Add("run ended");
  });
}

int ServiceRun::WaitRunEnded(std::chrono::milliseconds limit) {
  // "run ended" is added after ended_ is set, and that Add wakes this wait. At the limit the
  // thread is not joined, so the destructor still joins it.
  if (!events.WaitUntil([this] { return ended_.load(); }, limit)) return -1;
  runner_.join();
  return result_.load();
}

int ServiceRun::Quit(std::chrono::milliseconds limit) {
  service->RequestQuit();
  return WaitRunEnded(limit);
}

std::vector<int64_t> ServiceRun::PauseLengths(const std::string& who) const {
  std::vector<int64_t> out;
  for (const auto& p : clock.Pauses(who)) out.push_back(p.ms);
  return out;
}

ServiceInputs InputsFor(const std::string& brokerUrl, const std::string& qgid, const std::string& nodePassword) {
  ServiceInputs in;
  in.account.qgid = qgid;
  in.account.nodePassword = nodePassword;
  in.account.brokerUrl = brokerUrl;
  in.account.nodeHost = "mynode";
  in.mailAddress = "owner@example.com";
  in.password = "pa55word";
  in.localUrl = "http://127.0.0.1:8080/mynode/";
  in.globalUrl = "http://quexway.example.net:8081/mynode/";
  in.myStorageFolder = "\\My Documents\\MyStorage\\";
  in.publicFolder = "\\My Documents\\public_html\\";
  return in;
}

}  // namespace servicetest
