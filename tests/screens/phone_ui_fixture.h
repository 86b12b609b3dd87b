// The phone application as the tests run it: the stand-in for the node
// service (account web API, broker and tunnel server over TLS) in this
// process, a device folder, the user-interface model headless, and the
// program's start-up on the test's thread (the user-interface thread)
// while a script plays the person on a second thread. The program's end
// is recorded instead of ending the process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/phone/account_client.h"
#include "app/res/ui_resources.h"
#include "app/screens/phone_app.h"
#include "app/server/service/vanq_main.h"
#include "platform/netinfo/fake_network_helper.h"
#include "platform/shell/shell_opener.h"
#include "platform/ui/file_picker.h"
#include "platform/ui/responders.h"
#include "platform/ui/script.h"
#include "platform/ui/transcript.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace phoneui {

inline constexpr const char* kMail = "owner@example.com";
inline constexpr const char* kPassword = "right-password";
// The start page's template in the program folder.
inline constexpr const char* kIndexTemplate = "index.html.base";

// Records what the program asked to open.
class RecordingOpener : public platform::shell::ShellOpener {
 public:
  bool Open(const std::string& target, std::string& error) override;
  std::vector<std::string> Opened() const;
  // Set: every open fails (as with no browser), and is not recorded.
  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

struct ProgramResult {
  int exitCode = -1;
  bool scriptPassed = false;
  std::string failure;     // the script's
  std::string transcript;  // what the model showed, and the script's lines
};

class PhoneUiRun {
 public:
  // A stand-in that knows kMail / kPassword (tunnel account alice) and
  // serves the version file of this build; change() may alter it first.
  // Its sessions' far end: farEnds, else the echo.
  explicit PhoneUiRun(const std::function<void(qxstandin::Config&)>& change = {}, bool manualClock = false,
                      qxstandin::FarEndFactory farEnds = {});
  ~PhoneUiRun();

  // Puts the program's shipped files (pictures and page templates) into
  // the program folder, as installing the program does.
  void InstallProgramFiles();
  // Saves a profile for kMail as a first start would have.
  void StoreProfile(const std::function<void(dovemark::phone::ProfileRecord&)>& change = {});
  // Runs the program until it ends. Each script part runs in turn on the
  // person's thread; between parts, between() may read the stand-in and
  // returns the next part's text (for the sign-up key).
  ProgramResult Run(const std::vector<std::string>& parts,
                    const std::function<std::string(size_t part, const std::string& next)>& between = {});
  ProgramResult Run(const std::string& script) { return Run(std::vector<std::string>{script}); }

  // The sign-up key the stand-in mailed to mail (its transcript), or "".
  std::string SignupKey(const std::string& mail);
  // The lines the program gave its console (parts.report), joined by "\n".
  std::string Reports() const;

  std::unique_ptr<qxstandin::StandIn> standIn;
  qxtest::TempDir root{"phoneui"};
  dovemark::screens::PhoneAppConfig config;
  // The model's clock: steady, or moved only by the script ("advance").
  std::unique_ptr<platform::ui::IClock> clock;
  platform::ui::ManualClock* manual = nullptr;
  platform::ui::Dispatcher dispatcher;
  platform::ui::UiModel model{dovemark::res::ProgramResources(), dispatcher};
  platform::ui::InteractiveResponder person;
  dovemark::screens::ModelWaitCursor cursor{model};
  std::unique_ptr<dovemark::phone::AccountClient> account;
  dovemark::phone::ProcessObjects objects;
  platform::netinfo::FakeNetworkHelper network{"192.0.2.10"};
  RecordingOpener opener;
  dovemark::server::ServiceEnvironment environment;
  dovemark::server::ServiceClock serviceClock;
  dovemark::server::LogBuffer logBuffer;
  std::unique_ptr<dovemark::screens::PhoneApp> app;
  // Called on the user-interface thread once the app exists (before the
  // start-up runs).
  std::function<void(dovemark::screens::PhoneApp&)> onApp;
  // Called on the log-in thread as it makes the service (before the
  // service is handed anything).
  std::function<void()> onMakeService;
  std::chrono::milliseconds scriptTimeout{60000};
  // For the display tests: runs on the user-interface thread before the
  // start-up (a renderer starts there), and writes the scripts'
  // screenshots.
  std::function<void()> beforeStart;
  std::function<bool(const std::string& path, std::string& error)> screenshot;
  // The screens' devices (GPS, camera, player, address book); the file
  // picker is the scripted one unless set, answered by "pick".
  dovemark::screens::ScreenDevices devices;
  platform::ui::ScriptedFilePicker picker;

 private:
  mutable std::mutex reportLock_;
  std::string reports_;  // guarded by reportLock_
};

// Whether the transcript holds a line (or part of one).
inline bool Shows(const ProgramResult& r, const std::string& text) {
  return r.transcript.find(text) != std::string::npos;
}

// Runs fn on the user-interface thread (from the person's thread) and
// returns its result.
template <typename F>
auto OnUi(PhoneUiRun& run, F fn) {
  decltype(fn()) result{};
  EXPECT_TRUE(run.dispatcher.Invoke([&] { result = fn(); }, std::chrono::seconds(60)));
  return result;
}

// The first cells of the rows of the active window's list (1047, the
// file and folder lists), read on the user-interface thread.
inline std::vector<std::string> ListedNames(PhoneUiRun& run, int list = 1047) {
  return OnUi(run, [&] {
    std::vector<std::string> names;
    if (const auto* rows = run.model.ActiveWindow()->Rows(list))
      for (const platform::ui::ListRow& row : *rows) names.push_back(row.cells[0]);
    return names;
  });
}

}  // namespace phoneui
