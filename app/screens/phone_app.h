// The phone application object: its start-up (InitInstance), the state
// every screen reaches through it (AppState: program folder, profile,
// network helper, sheet, screen scale, menu-bar height, loading window,
// auto-log-out minutes, user language), and the one way the program ends,
// the orderly stop.
//
// Start-up, on the user-interface thread:
//   sockets -> folders, language, profile defaults -> screen scale ->
//   device identity -> network wait (Retry/Cancel) -> profile or sign-up
//   wizard -> loading window -> version check -> public subfolders ->
//   the sheet, shown modally until something ends it.
//
// Ending: whatever ends the program (Quit, the sheet's OK or cancel, the
// log-in thread, a signal, a cancelled prompt) makes InitInstance return;
// main then runs OrderlyStop, which asks the service to quit, waits for
// the log-in thread within a bound (still running the dispatcher, so the
// thread's last posts are handled), stops the program's other threads,
// flushes the logs and ends the process with _exit: no static destructor
// runs while a thread might still use what it destroys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/phone/account_client.h"
#include "app/phone/pages.h"
#include "app/phone/phone_start.h"
#include "app/phone/process_objects.h"
#include "app/phone/profile_file.h"
#include "app/screens/screen_devices.h"
#include "app/phone/shared_profile.h"
#include "app/server/service/vanq_main.h"
#include "platform/cards/storage_cards.h"
#include "platform/fs/phone_fs.h"
#include "platform/netinfo/network_helper.h"
#include "platform/power/idle_timer.h"
#include "platform/shell/shell_opener.h"
#include "platform/ui/image_info.h"
#include "platform/ui/model.h"

namespace dovemark::screens {

using phone::SharedProfile;

class MainSheet;
class MainPage;
class LoadingDlg;
class LoginThread;
class SheetServiceUi;

struct PhoneAppConfig {
  phone::PhoneSettings phone;  // device root, program folder, identity secret, endpoints
  std::string nodeDomain = "quexway.example.net";
  uint16_t language = 0;   // the user's language identifier; 0: from the locale
  // Phone path of the folder whose sub-folders are the storage cards ("":
  // no cards). "\" gives the phone's own "/" + name.
  std::string cardRoot;
  std::vector<std::string> idleCommand;  // resets the idle timer; empty: nothing
  int64_t pixelBudget = platform::ui::kDefaultPixelBudget;
  // How long the orderly stop waits for the log-in thread (its service
  // drains live connections first).
  std::chrono::milliseconds loginThreadLimit{20000};
  int localPort = 8080;      // the local listener's port, in the local URL (0: "{port}")
  // The node's addresses when a setting gives them (a demo reached through
  // a forward); empty: the log-in thread's own texts.
  std::string localUrl, globalUrl;
  // The one address the local listener is bound to (a setting), when it
  // is not every address: the About dialog and the pages show it, since
  // the network's own address then reaches nothing. Empty: the network's.
  std::string servedAddress;
  // The installer (installhook-run) installed with the program, by its
  // path: the box on a missing start-page template names it. Empty: by
  // its name alone.
  std::string installer;
  // The private mode a new profile starts with when a setting gives it
  // (1: public mode "webp" off, 0: on); -1: the profile's defaults. A
  // profile once saved keeps its own: the person's choice on the Setting
  // page is what decides whether the public website is served.
  int newProfilePrivateMode = -1;
  bool socketsFail = false;  // test switch: the sockets do not start (string 103)
  // Whether someone answers the screens (a display or a script). Without
  // one, a first start takes the account the settings name (phone.mail,
  // phone.password, phone.name and the folders) as the wizard's set-up
  // would: checked by the account web API, then saved.
  bool interactive = true;
};

// What main, or a test, hands the application.
struct PhoneAppParts {
  // The process-wide objects main built before any thread (the mail
  // check's reply, the special folders, the region names live there).
  phone::ProcessObjects* objects = nullptr;
  platform::ui::UiModel* ui = nullptr;
  phone::AccountClient* account = nullptr;
  platform::netinfo::NetworkHelper* network = nullptr;
  platform::shell::ShellOpener* opener = nullptr;
  // Makes the service over the sheet's command sink (the log-in thread
  // calls it once).
  std::function<std::shared_ptr<server::CVanqMain>(server::IServiceUi& ui)> makeService;
  // The device-event watcher, started by the main page, stopped at the end.
  std::function<void()> startDeviceEvents, stopDeviceEvents;
  // The end of the orderly stop; empty: flush and _exit(code).
  std::function<void(int code)> exit;
  // A line for the person at the console (any thread); may be empty.
  std::function<void(const std::string&)> report;
  // The broker and the node's global address the log-in thread gave the
  // service (for the console's lines); may be empty.
  std::function<void(const std::string& brokerUrl, const std::string& globalUrl)> tunnelLinks;
  // GPS, camera, player, address book and file picker of the screens.
  ScreenDevices devices;
  // Test hook: RequestEnd calls it on its own thread once it holds what it
  // cancels, before cancelling it.
  std::function<void()> whileEndCancels;
  // Test hook: a file the screens write into or remove from a folder of
  // the device (DeviceFence) calls it once the folder has been judged,
  // before the folder is reached.
  std::function<void()> whileFenceJudged;
};

// The folders the main page opens in the file manager.
enum class FileManagerFolder { kMyStorage, kPublicHtml, kStorageCard };

// Exit statuses of the program.
enum ExitCode : int {
  kExitNormal = 0,   // the user ended it (Quit, OK, Cancel at a prompt), or a signal
  kExitFailure = 1,  // it could not go on (sockets, identity, account refused or unreachable)
};

class PhoneApp {
 public:
  PhoneApp(PhoneAppConfig config, PhoneAppParts parts);
  ~PhoneApp();
  PhoneApp(const PhoneApp&) = delete;
  PhoneApp& operator=(const PhoneApp&) = delete;

  // The start-up (user-interface thread). Returns when the program is to
  // end, with its exit status.
  int InitInstance();
  // The orderly stop (user-interface thread), once; ends with parts.exit.
  void OrderlyStop(int code);
  // Any thread (a signal): ends the start-up's modal loops, so that
  // InitInstance returns with code.
  void RequestEnd(int code);
  // User-interface thread: ends the sheet (the program) with code; before
  // the sheet exists, ends every modal loop.
  void EndProgram(int code);

  // AppState: the process objects' (parts.objects->app), and the sheet and
  // loading window below.
  phone::AppState& State() { return state_; }
  platform::ui::UiModel& Ui() { return *parts_.ui; }
  SharedProfile& Profile() { return state_.profile; }
  phone::AccountClient& Account() { return *state_.accountClient; }
  // An account request of the screens, run beside the user-interface
  // thread (RunBusy) on the screens' own client, so that ending its wait
  // early (owner's dialog ended, the program ending) cancels this request
  // alone, never the log-in thread's. False when it ended early: nothing
  // is to be applied or shown.
  bool AccountRequest(platform::ui::Window* owner, const std::function<void(phone::AccountClient&)>& request);
  // The client AccountRequest runs on (null before the parts are taken).
  phone::AccountClient* ScreensAccount() { return screensAccount_.get(); }
  platform::netinfo::NetworkHelper& Network() { return *state_.networkHelper; }
  // The local address the person is shown: the one the listener serves.
  std::string ShownLocalAddress() const;
  const PhoneAppConfig& Config() const { return config_; }
  const std::string& AppFolder() const { return state_.appFolder; }
  const platform::fs::PhoneFs& Fs() const { return fs_; }
  int ScreenScale() const { return state_.screenScale; }
  int MenuBarHeight() const { return state_.menuBarHeight; }
  void SetMenuBarHeight(int height) { state_.menuBarHeight = height; }
  uint16_t UserLanguage() const { return state_.userLanguage; }
  const std::string& AutoLogoutMinutes() const { return state_.autoLogoutMinutes; }
  void SetAutoLogoutMinutes(const std::string& minutes) { state_.autoLogoutMinutes = minutes; }
  phone::SharedText& SignupConfirmUrl() { return parts_.objects->signupConfirmUrl; }
  phone::ProcessObjects& Objects() { return *parts_.objects; }
  platform::cards::StorageCards& Cards() { return cards_; }
  const platform::cards::StorageCards& Cards() const { return cards_; }
  platform::power::IdleTimer& Idle() { return idle_; }
  MainSheet* Sheet() const { return sheet_; }
  void SetSheet(MainSheet* sheet) { sheet_ = sheet; }
  MainPage* Page() const { return page_; }
  void SetPage(MainPage* page) { page_ = page; }
  // The storage card there is now, as the phone finds it: its root ("/"
  // and the card's folder under the card root) and whether there is one.
  std::pair<std::string, bool> FindStorageCard() const;
  // The storage card the main page detected, for the other threads.
  void SetCardState(const std::string& cardRoot, bool hasCard);
  std::pair<std::string, bool> CardState() const;
  // Opens the file manager on a served folder (the file manager screens
  // set it; without them the folder buttons do nothing).
  std::function<void(FileManagerFolder)> fileManager;
  // A line for the program's console (stderr).
  void Log(const std::string& text) const;
  const platform::ui::StopSignal& Stopping() const { return stopping_; }
  PhoneAppParts& Parts() { return parts_; }

  // The profile file with this installation's identity.
  bool LoadProfileFile(phone::ProfileRecord& record, std::string* why = nullptr) const;
  bool SaveProfileFile(const phone::ProfileRecord& record, std::string& error) const;

  // The shell's "open" verb.
  bool ShellOpen(const std::string& target, std::string& error);

  // The service: set by the log-in thread, cleared before it goes; the
  // handlers hold a copy while they use it.
  std::shared_ptr<server::CVanqMain> Service() const;
  void SetService(std::shared_ptr<server::CVanqMain> service);
  SheetServiceUi& ServiceSink() { return *serviceUi_; }

  // What the page builders need, for a copy of the profile.
  phone::PageContext PageContextFor(const phone::ProfileRecord& profile, bool hasCard) const;
  // The node name the node answers under now: the running service's (a
  // new one saved on the Setting page takes effect at the next start,
  // and until then its address answers 404), else the profile's.
  std::string AnsweringNodeName(const phone::ProfileRecord& profile) const;

  // The loading window (user-interface thread).
  void CloseLoadingDialog();
  bool LoadingDialogShown() const;

  // The log-in and stay-awake threads (the main page starts them).
  void StartLoginThread();
  // True once the log-in thread has ended (or never started).
  bool LoginThreadEnded() const;
  void StartStayAwakeThread();

  // A message box without owner (start-up prompts).
  int Box(int textId, int captionId, platform::ui::BoxButtons buttons, platform::ui::BoxIcon icon);
  // Waits ms of the model's clock on the user-interface thread, still
  // running the dispatcher; false when the program is ending.
  bool WaitOnUi(int64_t ms);

 private:
  // The account client and network helper of parts_ into the state.
  void TakeParts();
  bool FillDeviceIdentity(std::string& error);
  int FirstStartFromSettings();
  bool WaitForNetwork();
  int RunWizard();
  bool CheckVersion();
  void StayAwakeLoop();

  PhoneAppConfig config_;
  PhoneAppParts parts_;
  phone::AppState& state_;  // the process objects' application state
  platform::fs::PhoneFs fs_;
  std::string profilePath_;
  platform::cards::StorageCards cards_;
  platform::power::IdleTimer idle_;
  std::unique_ptr<SheetServiceUi> serviceUi_;
  // A stop from another thread (RequestEnd) may come while the start-up
  // replaces the parts (TakeParts): the replacement and the stop's look at
  // the parts are made under partsLock_, and the stop holds the screens'
  // client it cancels, so a client replaced meanwhile outlives the cancel.
  // The user-interface thread, the only one that replaces them, reads both
  // without the lock.
  std::mutex partsLock_;
  std::shared_ptr<phone::AccountClient> screensAccount_;  // the screens' requests (AccountRequest)
  bool endRequested_ = false;                              // guarded by partsLock_
  std::unique_ptr<LoadingDlg> loading_;
  MainSheet* sheet_ = nullptr;
  MainPage* page_ = nullptr;
  platform::ui::StopSignal stopping_;
  std::atomic<int> endCode_{kExitNormal};
  std::atomic<bool> stopped_{false};
  bool profileLoaded_ = false;  // the start found a profile (else the wizard or the settings made it)

 public:
  bool ProfileWasLoaded() const { return profileLoaded_; }
  void Report(const std::string& line) const {
    if (parts_.report) parts_.report(line);
  }

 private:

  mutable std::mutex cardLock_;
  std::string cardRoot_;  // guarded by cardLock_
  bool hasCard_ = false;  // guarded by cardLock_

  mutable std::mutex serviceLock_;
  std::shared_ptr<server::CVanqMain> service_;  // guarded by serviceLock_

  std::unique_ptr<LoginThread> login_;
  std::unique_ptr<platform::thread::Thread> stayAwake_;
};

// The wait cursor of the account requests: the model's counter.
class ModelWaitCursor : public phone::IWaitCursor {
 public:
  explicit ModelWaitCursor(platform::ui::UiModel& ui) : ui_(ui) {}
  void Begin() override { ui_.BeginWaitCursor(); }
  void End() override { ui_.EndWaitCursor(); }

 private:
  platform::ui::UiModel& ui_;
};

}  // namespace dovemark::screens
