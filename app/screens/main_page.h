// The main window: the property sheet and its first page, the hub of the
// user interface. The page shows the service's state (the log-in button
// and three status pictures), takes the node server's ServiceUiCommands,
// runs the automatic log-out timer, follows storage cards, and opens the
// folders and the small dialogs. Its creation starts the log-in thread,
// the stay-awake thread and the device-event watcher.
//
// ServiceUiCommands come from the service's threads through the sink
// (SheetServiceUi): each is posted to the user-interface thread with its
// argument copied and never waited for, so no worker ever waits on the
// window (the service's last status report comes during its orderly
// stop, while the user-interface thread waits for it).
#pragma once

#include <array>
#include <string>

#include "app/server/service_ui.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// The status bitmaps (0 no network, 1 network, 2 busy, 3 upload) of the
// small (screen scale 2) or large page; the page loads them into the
// process-wide statusBitmaps.
std::array<int, 4> StatusBitmapsFor(int screenScale);

class MainPage : public platform::ui::PropertyPage {
 public:
  explicit MainPage(PhoneApp& app);
  ~MainPage() override;

  // A ServiceUiCommand on the user-interface thread.
  void OnServiceCommand(int id, int value);
  void OnUploadDone(const std::string& storagePath);
  // A shell drive notification (256 added, 128 removed, others nothing).
  void OnDriveChange(int code);
  // The local listener listens, on port.
  void OnLocalListening(int port);
  // The network picture (1007) shows bitmap index 0 or 1.
  void SetNetworkPicture(int index);
  void EnableLogin();

  int Status() const { return status_; }
  // ServiceUiCommands handled so far (user-interface thread).
  long CommandsHandled() const { return commandsHandled_; }
  const std::string& CardRoot() const { return cardRoot_; }
  bool HasCard() const { return hasCard_; }
  static constexpr int kLogoutTimer = 100;

 protected:
  bool OnInitDialog() override;
  bool OnSetActive() override;
  bool OnApply() override;
  void OnSize(int width, int height) override;
  void OnTimer(int timerId) override;
  void OnDestroy() override;

 private:
  void CreateMenuBar();
  void DetectStorageCard();
  void UpdateLoginButton();
  bool ConfirmQuit();
  void OnLogin();
  void OnQuit();
  void OnBackground();
  void OnAbout();
  void OnHowToAccess();
  void OnPublicHtml();
  void OnMyStorage();
  void OnStorageCard();

  PhoneApp& app_;
  std::string cardRoot_;
  bool hasCard_ = true;
  int status_ = 0;  // the service's ServiceStatus, user-interface thread only
  long commandsHandled_ = 0;
};

class MainSheet : public platform::ui::PropertySheet {
 public:
  explicit MainSheet(PhoneApp& app);
  ~MainSheet() override;

 protected:
  void OnCreated() override;
  // The cancel command 2 (the window's close box sends it): the program ends.
  void OnCancel() override;

 private:
  PhoneApp& app_;
};

// The service's user-interface sink: everything it is told goes to the
// user-interface thread by post.
class SheetServiceUi : public server::IServiceUi {
 public:
  explicit SheetServiceUi(PhoneApp& app) : app_(app) {}
  void OnServiceCommand(int id, int value) override;
  void OnUploadDone(const std::string& storagePath) override;
  void OnUploadError(const std::string& text) override;
  void ShowMessageBox(int textId, int captionId, std::function<void()> answered) override;
  void BeginWaitCursor() override;
  void EndWaitCursor() override;
  void OnStopWait(int openConnections) override;
  void OnLocalListening(int port) override;

 private:
  PhoneApp& app_;
};

}  // namespace dovemark::screens
