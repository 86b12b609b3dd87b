// The service object as the tests run it: a fresh device folder, the fake
// network helper, a service clock (virtual unless asked otherwise), a user
// interface that records what it is told, the log lines in memory, and
// Run on a thread of its own, ended by RequestQuit at the latest when the
// fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server/log_buffer.h"
#include "app/server/service/vanq_main.h"
#include "platform/netinfo/fake_network_helper.h"
#include "tests/support/test_support.h"

namespace servicetest {

using namespace std::chrono_literals;
using dovemark::server::CVanqMain;
using dovemark::server::ServiceClock;
using dovemark::server::ServiceEnvironment;
using dovemark::server::ServiceInputs;

// Waits for a condition that other threads change; all waits are bounded.
class Recorder {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  int Count(const std::string& text) const;
  // Waits until text occurs at least n times.
  bool WaitFor(const std::string& text, int n = 1, std::chrono::milliseconds limit = 60s) const;
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by lock_
};

class RecordingUi : public dovemark::server::IServiceUi {
 public:
  explicit RecordingUi(Recorder& events) : events_(events) {}
  void OnServiceCommand(int id, int value) override;
  void OnUploadDone(const std::string& path) override { events_.Add("upload-done " + path); }
  void OnUploadError(const std::string& text) override { events_.Add("upload-error " + text); }
  void ShowMessageBox(int textId, int captionId, std::function<void()> answered) override;
  void OnLocalListening(int port) override { events_.Add("local listening " + std::to_string(port)); }

  // Message boxes stay open until AnswerBoxes (or are answered at once).
  void HoldBoxes(bool hold) { hold_ = hold; }
  void AnswerBoxes();
  std::vector<int> Statuses() const;
  int Boxes() const;
  // With a service, a session that ends is recorded with the service's
  // loss reason ("loss: why", "loss: none").
  void SetService(const CVanqMain* service) { service_.store(service); }

 private:
  Recorder& events_;
  std::atomic<const CVanqMain*> service_{nullptr};
  std::atomic<bool> hold_{false};
  mutable std::mutex lock_;
  std::vector<int> statuses_;                    // guarded by lock_
  std::vector<std::function<void()>> pending_;   // guarded by lock_
  int boxes_ = 0;                                // guarded by lock_
};

class ServiceRun {
 public:
  explicit ServiceRun(bool virtualTime = true);
  ~ServiceRun();

  // Makes the service with the inputs (env may be changed before).
  CVanqMain& Make(const ServiceInputs& inputs);
  // Starts Run on a thread.
  void RunInBackground();
  // Waits for Run to return; its result, or -1 at the limit.
  int WaitRunEnded(std::chrono::milliseconds limit = 60s);
  // RequestQuit and the wait.
  int Quit(std::chrono::milliseconds limit = 60s);

  // Pauses of one kind since the clock started, in milliseconds.
  std::vector<int64_t> PauseLengths(const std::string& who) const;

  qxtest::TempDir dir{"service"};
  ServiceEnvironment env;
  platform::netinfo::FakeNetworkHelper network{"192.0.2.10"};
  ServiceClock clock;
  Recorder log;     // the service's log lines (without the stamp)
  Recorder events;  // what the user interface was told
  RecordingUi ui{events};
  dovemark::server::LogBuffer logBuffer;
  // The lines of logBuffer (without their stamp) into log.
  class LogLines : public dovemark::server::ILogHandler {
   public:
    explicit LogLines(Recorder& to) : to_(to) {}
    void WriteLog(int level, const std::string& line) override {
      if (level != dovemark::server::kLogEchoOnly) to_.Add(line.size() > 22 ? line.substr(22) : line);
    }

   private:
    Recorder& to_;
  } logLines{log};
  std::unique_ptr<CVanqMain> service;

 private:
  std::thread runner_;
  std::atomic<int> result_{-1};
  std::atomic<bool> ended_{false};
};

// Inputs with the folders under the device root and the given tunnel
// account.
ServiceInputs InputsFor(const std::string& brokerUrl, const std::string& qgid, const std::string& nodePassword);

}  // namespace servicetest
