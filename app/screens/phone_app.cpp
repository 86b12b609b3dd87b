#include "app/screens/phone_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/phone/login_inputs.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/busy_work.h"
#include "app/screens/folder_selector.h"
#include "app/screens/image_dialogs.h"
#include "app/screens/login_thread.h"
#include "app/screens/main_page.h"
#include "app/screens/screen_text.h"
#include "app/screens/setting_dlg.h"
#include "app/screens/signup_wizard.h"
#include "app/screens/web_gadget_dlg.h"
#include "app/server/folder_rule.h"
#include "platform/device/device_identity.h"
#include "platform/locale/user_language.h"
#include "platform/thread/thread.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

std::string CardHostRoot(const platform::fs::PhoneFs& fs, const std::string& cardRoot) {
  return cardRoot.empty() ? std::string() : fs.HostPath(cardRoot);
}
}  // namespace

PhoneApp::PhoneApp(PhoneAppConfig config, PhoneAppParts parts)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      state_(parts_.objects->app),
      fs_(config_.phone.deviceRoot),
      profilePath_(phone::ProfilePath(config_.phone)),
      cards_(CardHostRoot(fs_, config_.cardRoot)),
      idle_(config_.idleCommand),
      serviceUi_(std::make_unique<SheetServiceUi>(*this)) {
  state_.appFolder = config_.phone.appFolder;
  TakeParts();
}

void PhoneApp::TakeParts() {
  // The screens' own requests (AccountRequest) go to the same server; they
  // show the wait cursor around them themselves.
  std::shared_ptr<phone::AccountClient> account;
  if (parts_.account) account = std::make_shared<phone::AccountClient>(parts_.account->endpoints(), nullptr);
  std::lock_guard lock(partsLock_);
  state_.accountClient = parts_.account;
  state_.networkHelper = parts_.network;
  screensAccount_.swap(account);  // the old one goes when the lock is left (or when a stop lets go of it)
  // A stop that came before these parts were taken cancelled the old ones.
  if (endRequested_) {
    if (screensAccount_) screensAccount_->Cancel();
    if (state_.networkHelper) state_.networkHelper->CancelConnect();
  }
}

PhoneApp::~PhoneApp() {
  stopping_.Set();
  if (login_) login_->Join();
  if (stayAwake_) stayAwake_->Join();
  cards_.Stop();
}

void PhoneApp::Log(const std::string& text) const { std::fprintf(stderr, "dovemark: %s\n", text.c_str()); }

std::pair<std::string, bool> PhoneApp::FindStorageCard() const {
  // The card root as the phone names it: "\\" gives "/" + name.
  std::string prefix = config_.cardRoot;
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  if (prefix != "/") prefix += '/';
  for (const std::string& name : cards_.List()) {
    if (name.empty()) break;
    // Case-sensitive, as on the phone: a card named "Network" is taken.
    if (name.find("NETWORK") != std::string::npos || name.find("BLUETOOTH") != std::string::npos) continue;
    return {prefix + name, true};
  }
  return {"", false};
}

void PhoneApp::SetCardState(const std::string& cardRoot, bool hasCard) {
  std::lock_guard lock(cardLock_);
  cardRoot_ = cardRoot;
  hasCard_ = hasCard;
}

std::pair<std::string, bool> PhoneApp::CardState() const {
  std::lock_guard lock(cardLock_);
  return {cardRoot_, hasCard_};
}

std::shared_ptr<server::CVanqMain> PhoneApp::Service() const {
  std::lock_guard lock(serviceLock_);
  return service_;
}

void PhoneApp::SetService(std::shared_ptr<server::CVanqMain> service) {
  std::lock_guard lock(serviceLock_);
  service_ = std::move(service);
}

bool PhoneApp::AccountRequest(Window* owner, const std::function<void(phone::AccountClient&)>& request) {
  BusyOptions options;
  options.owner = owner;
  options.cancel = [this] { screensAccount_->Cancel(); };
  const bool done = RunBusy(Ui(), [&] { request(*screensAccount_); }, options);
  // A request cancelled for its dialog leaves the later ones free; one
  // cancelled for the program's end stays cancelled.
  if (!Ui().Closing()) screensAccount_->ResetCancel();
  return done;
}

bool PhoneApp::LoadProfileFile(phone::ProfileRecord& record, std::string* why) const {
  return phone::LoadProfile(record, profilePath_, state_.device, why) == 1;
}

bool PhoneApp::SaveProfileFile(const phone::ProfileRecord& record, std::string& error) const {
  return phone::SaveProfile(record, profilePath_, state_.device, error);
}

bool PhoneApp::ShellOpen(const std::string& target, std::string& error) {
  if (!parts_.opener) {
    error = "no opener";
    return false;
  }
  return parts_.opener->Open(target, error);
}

phone::PageContext PhoneApp::PageContextFor(const phone::ProfileRecord& profile, bool hasCard) const {
  phone::PageContext c;
  c.fs = &fs_;
  c.appFolder = config_.phone.appFolder;
  c.profile = &profile;
  c.nodeDomain = config_.nodeDomain;
  c.productSiteUrl = config_.phone.endpoints.productSiteUrl;
  // The port the local listener has once it listens; before, the setting
  // (0 lets it take any: the usual port is named then).
  c.localPort = config_.localPort > 0 ? config_.localPort : 8080;
  if (auto service = Service()) {
    c.tunnelAddress = service->TunnelAddress();
    if (service->LocalPort() > 0) c.localPort = service->LocalPort();
  }
  const std::string own = parts_.network->LocalAddress();
  c.localAddress = ShownLocalAddress();
  c.dialUp = !own.empty() && parts_.network->isRasAddress(own) == 1;
  c.hasCard = hasCard;
  c.globalUrl = config_.globalUrl;
  c.installer = config_.installer;
  c.nodeName = AnsweringNodeName(profile);
  c.log = [this](const std::string& line) { Log(line); };
  return c;
}

std::string PhoneApp::AnsweringNodeName(const phone::ProfileRecord& profile) const {
  if (auto service = Service())
    if (std::string running = service->State().NodeHost(); !running.empty()) return running;
  return profile[phone::kVqhost];
}

std::string PhoneApp::ShownLocalAddress() const {
  return !config_.servedAddress.empty() ? config_.servedAddress : parts_.network->LocalAddress();
}

int PhoneApp::Box(int textId, int captionId, BoxButtons buttons, BoxIcon icon) {
  BoxRequest box{Ui().LoadString(textId), Ui().LoadString(captionId), textId, buttons, icon, 0};
  return Ui().MessageBox(box);
}

bool PhoneApp::WaitOnUi(int64_t ms) {
  bool due = false;
  const int timer = Ui().GetDispatcher().AddTimer(ms, [&due] { due = true; });
  Ui().GetDispatcher().RunUntil([&] { return due || Ui().Closing(); });
  Ui().GetDispatcher().CancelTimer(timer);
  return due && !Ui().Closing();
}

bool PhoneApp::FillDeviceIdentity(std::string& error) {
  platform::device::DeviceId id{};
  if (!platform::device::GetDeviceUniqueId(config_.phone.identitySecret, phone::kDeviceAppData,
                                           sizeof phone::kDeviceAppData - 1, id, error))
    return false;
  std::copy(id.begin(), id.end(), state_.device.bytes.begin());
  state_.device.length = id.size();
  return true;
}

// The network wait of the start-up: until an address exists or the link
// comes up; Cancel at the prompt ends the program.
bool PhoneApp::WaitForNetwork() {
  while (Network().lookupLocalAddress() != 0) {
    if (Ui().Closing()) return false;
    if (Network().connectInternet() == 1) return WaitOnUi(500) || !Ui().Closing();
    if (Ui().Closing()) return false;
    BoxRequest box{Ui().LoadString(res::IDS_NO_INTERNET) + "\r\n" + Ui().LoadString(res::IDS_RETRY),
                   Ui().LoadString(res::IDS_CAPTION_ERROR), res::IDS_NO_INTERNET, BoxButtons::kRetryCancel,
                   BoxIcon::kStop, 0};
    if (Ui().MessageBox(box) != kIdRetry) return false;
    if (!WaitOnUi(1000)) return false;
  }
  return true;
}

// The sign-up wizard: kSignupDone (the account is ready and saved, or
// kept in memory when the save failed), or kSignupQuit.
int PhoneApp::RunWizard() {
  while (!Ui().Closing()) {
    SignupDlg first(*this);
    const int r = first.DoModal();
    if (Ui().Closing() || r == kSignupQuit) return kSignupQuit;
    int next;
    if (r == kSignupDone) {
      Signup2Dlg second(*this);
      next = second.DoModal();
    } else if (r == kSignupOtherWay) {
      Signup3Dlg third(*this);
      next = third.DoModal();
    } else {
      continue;
    }
    if (Ui().Closing() || next == kSignupQuit) return kSignupQuit;
    if (next != kSignupDone) continue;  // Back: a fresh first step
    std::string error;
    if (!SaveProfileFile(Profile().Copy(), error)) {
      // The account works for this run; the next start asks again.
      BoxRequest box{"The profile could not be saved: " + error, Ui().LoadString(res::IDS_CAPTION_ERROR), 0,
                     BoxButtons::kOk, BoxIcon::kStop, 0};
      Ui().MessageBox(box);
    }
    return kSignupDone;
  }
  return kSignupQuit;
}

// A first start with nobody at the screens: the settings' account, set up
// as the wizard's third dialog does it (checked, then saved).
int PhoneApp::FirstStartFromSettings() {
  phone::ProfileRecord record = state_.profile.Copy();
  switch (phone::ApplyFirstStartAccount(config_.phone, record)) {
    case phone::FirstStartAccount::kNoAccount:
      Report("no profile yet, and nobody to sign up: give the account in the settings (mailAddress, password), "
             "a display or a --script");
      return kExitFailure;
    case phone::FirstStartAccount::kBadValue:
      Report("an account or folder setting holds a line break or text that is not UTF-8");
      return kExitFailure;
    case phone::FirstStartAccount::kApplied: break;
  }
  std::string why;
  const int result = Account().requestQgid(record, &why);
  if (result < 0) {
    const int textId = result == -2 ? res::IDS_UNAUTHORIZED : res::IDS_NO_AUTH_SERVER;
    Report(Ui().LoadString(textId) + (why.empty() ? "" : " (" + why + ")"));
    Box(textId, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
    return kExitFailure;
  }
  state_.profile.Set(record);
  std::string error;
  if (!SaveProfileFile(record, error))
    Report("account accepted, tunnel account " + record[phone::kQgid] + "; the profile could not be saved: " + error);
  else
    Report("first start: account accepted and profile saved; tunnel account " + record[phone::kQgid]);
  return kExitNormal;
}

// The version check: true to go on, false when the download page was
// opened and the program is to end (a page that cannot be opened is said,
// and the program goes on).
bool PhoneApp::CheckVersion() {
  phone::ApiReply reply;
  // The loading window takes no input: only the program's end cuts the
  // wait short.
  if (!AccountRequest(nullptr, [&](phone::AccountClient& account) { reply = account.fetchLatestVersion(); }))
    return true;
  if (!reply.ok || reply.text.empty()) return true;
  // No "verstr:" debug line: standard error is the person's console here, and this text came over plain HTTP.
  const auto& endpoints = config_.phone.endpoints;
  const phone::VersionDecision decision =
      phone::versionDecision(reply.text, endpoints.productSiteUrl, endpoints.productDownloadUrl);
  if (!decision.outOfDate) return true;
  if (Box(res::IDS_UPDATED, res::IDS_CAPTION_INFO, BoxButtons::kYesNo, BoxIcon::kNone) != kIdYes) return true;
  std::string error;
  if (ShellOpen(decision.url, error)) return false;
  // Nothing was opened: the person learns where the page is, and the
  // program goes on rather than ending for an update it cannot show.
  Log("opening " + decision.url + ": " + error);
  BoxRequest box{FormatOnce(Ui().LoadString(res::IDS_DOWNLOAD_NOT_OPENED), decision.url + " (" + error + ")"),
                 Ui().LoadString(res::IDS_CAPTION_ERROR), res::IDS_DOWNLOAD_NOT_OPENED, BoxButtons::kOk,
                 BoxIcon::kStop, 0};
  Ui().MessageBox(box);
  return true;
}

namespace {

// A profile saved before folders inside public_html were refused may
// still pair them: the person is told, and the public website leaves
// the folder out (the file action's own rule) until it is changed. The
// folders judged are the ones the service will serve: without a card
// folder of the profile's, the storage card found.
void WarnOfLogInFolderInPublic(PhoneApp& app, const phone::ProfileRecord& p) {
  const std::string name = server::LogInFolderInPublic(
      app.Fs(), p[phone::kPubi],
      {{"MyStorage", p[phone::kMySt]}, {"StorageCard", phone::CardFolderFor(p, app.FindStorageCard().first)}});
  if (name.empty()) return;
  const std::string text = FormatOnce(app.Ui().LoadString(res::IDS_LOGIN_FOLDER_SERVED_IN_PUBLIC), name);
  app.Log(text);
  BoxRequest box{text, app.Ui().LoadString(res::IDS_CAPTION_ERROR), res::IDS_LOGIN_FOLDER_SERVED_IN_PUBLIC,
                 BoxButtons::kOk, BoxIcon::kStop, 0};
  app.Ui().MessageBox(box);
}

}  // namespace

int PhoneApp::InitInstance() {
  // 1. Sockets.
  if (config_.socketsFail) {
    Box(res::IDS_SOCKET_INIT_FAILED, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
    return kExitFailure;
  }
  // 5. The account client and network helper main made (a test may have
  // swapped them since the application was made).
  TakeParts();
  // 2-4. Folder, language, the profile with its defaults.
  state_.userLanguage = config_.language ? config_.language : platform::locale::UserDefaultUILanguage();
  phone::ProfileRecord record;
  phone::SetProfileDefaults(record, config_.phone.brokerEndpoint);
  if (config_.newProfilePrivateMode >= 0) record.SetFlag(phone::kWebp, config_.newProfilePrivateMode == 0);
  state_.profile.Set(record);
  // 6. The phone's screen (a setting), never the display's.
  state_.screenScale = UiModel::ScreenScaleOf(Ui().Screen());
  state_.menuBarHeight = Ui().MenuBarHeight();
  // 7. The identity that keys the profile file.
  std::string error;
  if (!FillDeviceIdentity(error)) {
    BoxRequest box{"Device identity: " + error, Ui().LoadString(res::IDS_CAPTION_ERROR), 0, BoxButtons::kOk,
                   BoxIcon::kStop, 0};
    Ui().MessageBox(box);
    return kExitFailure;
  }
  // 8. The network.
  if (!WaitForNetwork()) return Ui().Closing() ? endCode_.load() : kExitNormal;
  // 9. The profile, or the wizard (or, with nobody to answer it, the
  // account the settings name).
  std::string why;
  if (LoadProfileFile(record, &why)) {
    state_.profile.Set(record);
    profileLoaded_ = true;
    WarnOfLogInFolderInPublic(*this, record);
  } else if (!config_.interactive) {
    if (const int code = FirstStartFromSettings(); code != kExitNormal) return code;
  } else if (RunWizard() != kSignupDone) {
    return Ui().Closing() ? endCode_.load() : kExitNormal;
  }
  // 10. The loading window.
  loading_ = std::make_unique<LoadingDlg>(*this);
  loading_->Open();
  // 11. The version check.
  if (!CheckVersion()) return kExitNormal;
  if (Ui().Closing()) return endCode_.load();
  // 12. The public subfolders, under the folder as loaded.
  phone::CreatePublicSubfolders(config_.phone, state_.profile);
  // 13-15. The pages and the sheet, until something ends it.
  MainPage main(*this);
  WebGadgetDlg gadgets(*this);
  SettingDlg settings(*this);
  if (!fileManager) fileManager = [this](FileManagerFolder folder) { OpenFileManager(*this, folder); };
  MainSheet sheet(*this);
  sheet.AddPage(&main);
  sheet.AddPage(&gadgets);
  sheet.AddPage(&settings);
  sheet.DoModal();
  return endCode_.load();
}

void PhoneApp::RequestEnd(int code) {
  endCode_.store(code);
  Ui().BeginClosing();
  // A request or a connect in progress (the start-up's own, before any
  // orderly stop) would hold the end up for its whole time-out.
  std::shared_ptr<phone::AccountClient> account;
  platform::netinfo::NetworkHelper* network = nullptr;  // main's (or a test's): outlives the application
  {
    std::lock_guard lock(partsLock_);
    endRequested_ = true;
    account = screensAccount_;
    network = state_.networkHelper;
  }
  if (parts_.whileEndCancels) parts_.whileEndCancels();
  if (account) account->Cancel();
  if (network) network->CancelConnect();
}

void PhoneApp::EndProgram(int code) { RequestEnd(code); }

void PhoneApp::CloseLoadingDialog() {
  if (loading_) loading_->DestroyWindow();
}

bool PhoneApp::LoadingDialogShown() const { return loading_ && loading_->Wnd(); }

void PhoneApp::StartLoginThread() {
  if (login_) return;
  login_ = std::make_unique<LoginThread>(*this);
  if (!login_->Start()) Log("the log-in thread could not be started");
}

bool PhoneApp::LoginThreadEnded() const { return !login_ || login_->Done(); }

void PhoneApp::StartStayAwakeThread() {
  if (stayAwake_) return;
  stayAwake_ = std::make_unique<platform::thread::Thread>();
  stayAwake_->Start(platform::thread::StackRole::kStayAwake, [this] { StayAwakeLoop(); });
}

void PhoneApp::StayAwakeLoop() {
  while (Ui().Clock().SleepFor(1000, stopping_)) {
    if (state_.profile.IsOn(phone::kDstn)) idle_.Reset();
  }
}

void PhoneApp::OrderlyStop(int code) {
  if (stopped_.exchange(true)) return;
  Ui().BeginClosing();
  Ui().SetNotice(Ui().LoadString(res::IDS_STOPPING));  // the service may say more
  stopping_.Set();
  Account().Cancel();
  if (screensAccount_) screensAccount_->Cancel();
  Network().CancelConnect();
  if (auto service = Service()) service->RequestQuit();
  cards_.Stop();
  if (login_) {
    // Still handling posts: the thread's last window changes need this
    // thread before it can end.
    Ui().GetDispatcher().RunFor([&] { return login_->Done(); }, config_.loginThreadLimit);
    if (login_->Done())
      login_->Join();
    else
      Log("the log-in thread did not end within " + std::to_string(config_.loginThreadLimit.count()) + " ms");
  }
  if (stayAwake_) stayAwake_->Join();
  if (parts_.stopDeviceEvents) parts_.stopDeviceEvents();
  if (loading_) loading_->DestroyWindow();
  std::fflush(stdout);
  std::fflush(stderr);
  if (parts_.exit)
    parts_.exit(code);
  else
    _exit(code);
}

}  // namespace dovemark::screens
