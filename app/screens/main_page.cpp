#include "app/screens/main_page.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "app/phone/login_inputs.h"
#include "app/phone/pages.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/image_dialogs.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "app/screens/small_dialogs.h"
#include "platform/cards/storage_cards.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

constexpr int kInformation = 1000, kLogin = 1001, kMyStorage = 1002, kPublicHtml = 1003, kStorageCard = 1005,
              kHowToAccess = 1006, kNetworkPicture = 1007, kBusyPicture = 1008, kHiddenText = 1009,
              kUploadPicture = 1010, kBackgroundLarge = 1062, kBackgroundSmall = 1064;

// The minutes of the automatic log-out: the integer value of the text (a
// negative one counts as 30), in 64 bits so that minutes x 60000 never
// overflows.
int64_t LogoutMinutes(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 1000000000) break;  // far beyond any timer worth arming
  }
  if (negative && value > 0) return 30;
  return value;
}

// A box owned by the main page (user-interface thread).
int BoxOverPage(PhoneApp& app, BoxRequest box) {
  if (MainPage* page = app.Page(); page && page->Wnd()) box.ownerHandle = page->Wnd()->Handle();
  return app.Ui().MessageBox(box);
}
}  // namespace

std::array<int, 4> StatusBitmapsFor(int screenScale) {
  constexpr std::array<int, 4> kSmall = {res::IDB_NO_NETWORK_SMALL, res::IDB_NETWORK_SMALL, res::IDB_BUSY_SMALL,
                                         res::IDB_UPLOAD_SMALL};
  constexpr std::array<int, 4> kLarge = {res::IDB_NO_NETWORK_LARGE, res::IDB_NETWORK_LARGE, res::IDB_BUSY_LARGE,
                                         res::IDB_UPLOAD_LARGE};
  return screenScale > 3 ? kLarge : kSmall;
}

MainPage::MainPage(PhoneApp& app)
    : PropertyPage(app.Ui(), app.ScreenScale() > 3 ? res::IDD_MAIN_LARGE : res::IDD_MAIN_SMALL), app_(app) {
  OnCommand(kInformation, [this] { OnAbout(); });
  OnCommand(res::ID_APP_ABOUT, [this] { OnAbout(); });
  OnCommand(kLogin, [this] { OnLogin(); });
  OnCommand(kMyStorage, [this] { OnMyStorage(); });
  OnCommand(res::ID_OPEN_MYSTORAGE, [this] { OnMyStorage(); });
  OnCommand(kPublicHtml, [this] { OnPublicHtml(); });
  OnCommand(res::ID_OPEN_PUBLIC_HTML, [this] { OnPublicHtml(); });
  OnCommand(kStorageCard, [this] { OnStorageCard(); });
  OnCommand(res::ID_OPEN_STORAGE_CARD, [this] { OnStorageCard(); });
  OnCommand(kHowToAccess, [this] { OnHowToAccess(); });
  OnCommand(res::ID_BACKGROUND, [this] { OnBackground(); });
  OnCommand(res::ID_APP_EXIT, [this] { OnQuit(); });
  for (int nothing : {1014, 1035, 1036}) OnCommand(nothing, [] {});
}

MainPage::~MainPage() {
  if (app_.Page() == this) app_.SetPage(nullptr);
}

bool MainPage::OnInitDialog() {
  app_.SetPage(this);
  const int s = app_.ScreenScale();
  Window& w = *Wnd();
  SetText(kHowToAccess, "Access this URL from your PC\r\n" + app_.Config().phone.endpoints.productSiteUrl);
  // The background picture, when its file is there and passes the checks;
  // otherwise the picture stays as the template has it.
  const std::string background =
      app_.Fs().HostPath(platform::fs::JoinPhonePath(app_.AppFolder(), s > 3 ? "wm_back.bmp" : "wm_back_half.bmp"));
  ImageInfo info;
  std::string why;
  if (ReadImageInfo(background, info, why) && CheckImageSize(info, app_.Config().pixelBudget, why))
    w.SetImage(s > 3 ? kBackgroundLarge : kBackgroundSmall, background, Rect{});
  w.SetIcon(res::IDI_PROGRAM);
  // Drive notifications come from the card watcher's thread.
  auto notify = [&app = app_](int code) {
    app.Ui().GetDispatcher().Post([&app, code] {
      if (MainPage* page = app.Page()) page->OnDriveChange(code);
    });
  };
  app_.Cards().Listen(notify);
  if (!app_.Cards().Root().empty()) {
    if (!app_.Cards().Watch(notify, why)) app_.Log("storage cards are not followed: " + why);
  }
  DetectStorageCard();
  // The process-wide status bitmaps, for this page's size.
  auto& bitmaps = app_.Objects().statusBitmaps;
  bitmaps = StatusBitmapsFor(s);
  w.Show(kBusyPicture, false);
  w.SetBitmap(kBusyPicture, bitmaps[2]);
  w.Show(kUploadPicture, false);
  w.SetBitmap(kUploadPicture, bitmaps[3]);
  CreateMenuBar();
  app_.StartLoginThread();
  app_.StartStayAwakeThread();
  if (app_.Parts().startDeviceEvents) app_.Parts().startDeviceEvents();
  return true;
}

bool MainPage::OnSetActive() {
  CreateMenuBar();
  return true;
}

void MainPage::OnDestroy() {
  if (app_.Page() == this) app_.SetPage(nullptr);
}

void MainPage::CreateMenuBar() {
  if (Window* w = Wnd()) {
    w->SetMenuBar(res::IDR_MAIN_MENU);
    w->EnableMenuItem(res::ID_OPEN_STORAGE_CARD, hasCard_);
  }
}

void MainPage::DetectStorageCard() {
  std::tie(cardRoot_, hasCard_) = app_.FindStorageCard();
  app_.SetCardState(cardRoot_, hasCard_);
  Enable(kStorageCard, hasCard_);
  if (Window* w = Wnd(); w && w->MenuBar()) w->EnableMenuItem(res::ID_OPEN_STORAGE_CARD, hasCard_);
}

void MainPage::OnDriveChange(int code) {
  if (code != platform::cards::kDriveAdded && code != platform::cards::kDriveRemoved) return;
  DetectStorageCard();
  const phone::ProfileRecord profile = app_.Profile().Copy();
  if (auto service = app_.Service()) {
    // A card that comes is served at once from the folder the log-in would
    // choose; the profile's text alone (empty by default) would leave it
    // unserved until the next start.
    const std::string folder =
        code == platform::cards::kDriveAdded ? phone::CardFolderFor(profile, cardRoot_) : cardRoot_;
    service->SetCardFolder(folder);
    service->SetStorageCard(folder);
  }
  phone::BuildLoginPage(app_.PageContextFor(profile, hasCard_));
}

void MainPage::OnLocalListening(int port) {
  // A listener that takes a port of its choosing has one only now: the
  // login page, written before the service started, is written again so
  // that its local link names it.
  if (app_.Config().localPort != 0) return;
  const phone::ProfileRecord profile = app_.Profile().Copy();
  phone::PageContext page = app_.PageContextFor(profile, hasCard_);
  page.localPort = port;
  phone::BuildLoginPage(page);
}

void MainPage::OnServiceCommand(int id, int value) {
  ++commandsHandled_;
  switch (id) {
    case server::CMD_STATUS:
      status_ = value;
      // The session's server is gone, and a connection or an upload it cut
      // short never said it ended: the red and amber bars go with it (the
      // local listener stays; its next connection shows them again).
      // The green "Connection" bar goes too: after a log-out or a lost
      // tunnel it would say connected while nothing is; the grey bar
      // stands until the service runs again.
      if (status_ == 0) {
        Show(kBusyPicture, false);
        Show(kUploadPicture, false);
        SetNetworkPicture(0);
      } else if (status_ == 2) {
        SetNetworkPicture(1);
      }
      UpdateLoginButton();
      break;
    case server::CMD_CONNECTION_BUSY: Show(kBusyPicture, value != 0); break;
    case server::CMD_UPLOAD_PROGRESS: Show(kUploadPicture, value != 0); break;
    default: break;
  }
}

void MainPage::OnUploadDone(const std::string& storagePath) {
  ++commandsHandled_;
  (void)storagePath;
}

void MainPage::SetNetworkPicture(int index) {
  if (Window* w = Wnd()) w->SetBitmap(kNetworkPicture, app_.Objects().statusBitmaps[std::clamp(index, 0, 3)]);
}

void MainPage::EnableLogin() { Enable(kLogin, true); }

void MainPage::UpdateLoginButton() {
  switch (status_) {
    case 0: SetText(kLogin, app_.Ui().LoadString(res::IDS_LOG_IN)); break;
    case 1: SetText(kLogin, app_.Ui().LoadString(res::IDS_CONNECTING)); break;
    case 2: {
      const phone::ProfileRecord profile = app_.Profile().Copy();
      phone::PageContext page = app_.PageContextFor(profile, hasCard_);
      // The box takes its turn after this report: shown in the middle of
      // it, its loop would run the reports queued behind this one first.
      page.showMessage = [&app = app_](const std::string& text, const std::string& caption) {
        app.Ui().GetDispatcher().Post([&app, text, caption] {
          BoxOverPage(app, BoxRequest{text, caption, 0, BoxButtons::kOk, BoxIcon::kNone, 0});
        });
      };
      phone::BuildIndexPage(page);
      SetText(kLogin, app_.Ui().LoadString(res::IDS_LOG_OUT));
      Window* w = Wnd();
      if (!w) break;
      Ui().KillTimer(*w, kLogoutTimer);
      if (!profile.IsOn(phone::kAlou)) {
        const int64_t minutes = LogoutMinutes(app_.AutoLogoutMinutes());
        if (minutes > 0) Ui().SetTimer(*w, kLogoutTimer, minutes * 60000);
      }
      break;
    }
    default: break;
  }
}

void MainPage::OnTimer(int timerId) {
  // Only the log-out timer is this page's to act on.
  if (timerId != kLogoutTimer) return;
  if (Window* w = Wnd()) Ui().KillTimer(*w, kLogoutTimer);
  if (status_ != 2) return;
  if (auto service = app_.Service()) service->Stop();
  MessageBoxId(res::IDS_TIME_LIMIT, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
}

void MainPage::OnLogin() {
  auto service = app_.Service();
  if (!service) return;
  // Neither call blocks: the service's own thread does the work.
  if (status_ == 0)
    service->Start();
  else
    service->Stop();
}

bool MainPage::ConfirmQuit() {
  return MessageBoxId(res::IDS_CONFIRM_QUIT, res::IDS_CAPTION_CONFIRM, BoxButtons::kOkCancel,
                      BoxIcon::kInformation) == kIdOk;
}

bool MainPage::OnApply() {
  if (!ConfirmQuit()) return false;
  app_.Cards().Stop();
  app_.EndProgram(kExitNormal);
  return true;
}

void MainPage::OnQuit() {
  if (!ConfirmQuit()) return;
  app_.Cards().Stop();
  app_.EndProgram(kExitNormal);
}

void MainPage::OnBackground() {
  // The caption is written "info" here, not string 110.
  if (MessageBox(app_.Ui().LoadString(res::IDS_BACKGROUND_NOTICE), "info", BoxButtons::kOkCancel,
                 BoxIcon::kInformation, res::IDS_BACKGROUND_NOTICE) == kIdOk)
    Ui().RequestIconify();
}

void MainPage::OnSize(int width, int height) {
  (void)width;
  const int s = app_.ScreenScale();
  app_.SetMenuBarHeight(Ui().MenuBarHeight());
  // The page does not scroll, so portrait and landscape give the same
  // bottom line (the scroll position is 0).
  const int bottom = height - app_.MenuBarHeight();
  Window* w = Wnd();
  if (!w) return;
  const Rect status{0, bottom - 10 * s, 120 * s, 10 * s};
  for (int id : {kNetworkPicture, kBusyPicture, kUploadPicture}) w->SetRect(id, status);
  w->SetRect(kHiddenText, Rect{106 * s, 117 * s, 21 * s, 8 * s});
}

void MainPage::OnAbout() {
  AboutDlg about(app_);
  if (auto service = app_.Service()) about.SetTunnelAddress(service->TunnelAddress());
  about.SetNodeHost(app_.Profile().Get(phone::kVqhost));
  about.DoModal();
}

void MainPage::OnHowToAccess() {
  HowToAccessDlg how(app_);
  how.setUrlText(app_.Config().phone.endpoints.productSiteUrl);
  how.SetMailAddress(app_.Profile().Get(phone::kMail));
  how.DoModal();
}

void MainPage::OnPublicHtml() {
  const phone::ProfileRecord profile = app_.Profile().Copy();
  PublicHtmlInfo info(app_);
  info.setUrlText("http://" + app_.Config().nodeDomain + "/" + app_.AnsweringNodeName(profile) + "/");
  info.SetPublished(profile.IsOn(phone::kWebp));
  info.DoModal();
  if (app_.fileManager) app_.fileManager(FileManagerFolder::kPublicHtml);
}

void MainPage::OnMyStorage() {
  if (app_.fileManager) app_.fileManager(FileManagerFolder::kMyStorage);
}

void MainPage::OnStorageCard() {
  if (app_.fileManager) app_.fileManager(FileManagerFolder::kStorageCard);
}

MainSheet::MainSheet(PhoneApp& app) : PropertySheet(app.Ui(), res::IDD_MAIN_SHEET), app_(app) {}

MainSheet::~MainSheet() { app_.SetSheet(nullptr); }

void MainSheet::OnCreated() { app_.SetSheet(this); }

void MainSheet::OnCancel() {
  app_.Cards().Stop();
  app_.EndProgram(kExitNormal);
}

void SheetServiceUi::OnServiceCommand(int id, int value) {
  app_.Ui().GetDispatcher().Post([&app = app_, id, value] {
    if (MainPage* page = app.Page()) page->OnServiceCommand(id, value);
  });
}

void SheetServiceUi::OnUploadDone(const std::string& storagePath) {
  app_.Ui().GetDispatcher().Post([&app = app_, path = storagePath] {
    if (MainPage* page = app.Page()) page->OnUploadDone(path);
  });
}

void SheetServiceUi::OnUploadError(const std::string& text) {
  app_.Ui().GetDispatcher().Post([&app = app_, text] {
    BoxRequest box{text, app.Ui().LoadString(res::IDS_CAPTION_ERROR), 0, BoxButtons::kOk, BoxIcon::kStop, 0};
    app.Ui().MessageBox(box);
  });
}

void SheetServiceUi::ShowMessageBox(int textId, int captionId, std::function<void()> answered) {
  app_.Ui().GetDispatcher().Post([&app = app_, textId, captionId, answered = std::move(answered)] {
    BoxOverPage(app, BoxRequest{app.Ui().LoadString(textId), app.Ui().LoadString(captionId), textId, BoxButtons::kOk,
                                BoxIcon::kInformation, 0});
    answered();
  });
}

void SheetServiceUi::OnLocalListening(int port) {
  app_.Ui().GetDispatcher().Post([&app = app_, port] {
    if (MainPage* page = app.Page()) page->OnLocalListening(port);
  });
}

void SheetServiceUi::BeginWaitCursor() { app_.Ui().BeginWaitCursor(); }

void SheetServiceUi::EndWaitCursor() { app_.Ui().EndWaitCursor(); }

void SheetServiceUi::OnStopWait(int openConnections) {
  app_.Ui().GetDispatcher().Post([&ui = app_.Ui(), openConnections] {
    ui.SetNotice(openConnections == 1 ? ui.LoadString(res::IDS_STOPPING_ONE_CONNECTION)
                                      : FormatOnce(ui.LoadString(res::IDS_STOPPING_CONNECTIONS),
                                                   std::to_string(openConnections)));
  });
}

}  // namespace dovemark::screens
