#include "app/screens/web_gadget_dlg.h"

#include "app/phone/process_objects.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/busy_work.h"
#include "app/screens/folder_selector.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

constexpr int kGps = 1040, kInterval = 1041, kLaunch = 1045, kPicture = 1043, kVideo = 1044, kCopyTo = 1042;

}  // namespace

WebGadgetDlg::WebGadgetDlg(PhoneApp& app)
    : PropertyPage(app.Ui(), res::IDD_GADGET),
      app_(app),
      tracker_(
          [&app]() -> std::unique_ptr<platform::gps::GpsDevice> {
            const ScreenDevices& d = app.Parts().devices;
            return platform::gps::MakeGpsDevice(d.gpsSource, d.nmea, d.gpsdConnectLimit);
          },
          {},
          [this](const std::function<void()>& open, const std::function<void()>& cancel) {
            return RunBusy(Ui(), open, BusyOptions{Wnd(), cancel});
          }) {
  OnCommand(kLaunch, [this] { OnCameraLaunch(); });
  OnCommand(kGps, [this] { OnGpsToggle(); });
  OnEvent(EventKind::kSelChange, kInterval, [this](const UiEvent&) { OnIntervalChange(); });
  OnCommand(kPicture, [this] { OnImageType(); });
  OnCommand(kVideo, [this] { OnImageType(); });
  OnEvent(EventKind::kSelChange, kCopyTo, [this](const UiEvent&) { OnCopyToChange(); });
  OnCommand(res::ID_BLANK, [] {});
}

WebGadgetDlg::~WebGadgetDlg() { tracker_.StopGps(); }

bool WebGadgetDlg::OnInitDialog() {
  Window& w = *Wnd();
  w.ResetItems(kInterval);
  for (unsigned seconds : kGpsIntervals) w.AddItem(kInterval, std::to_string(seconds) + " " + Ui().LoadString(res::IDS_SECONDS));
  w.Select(kInterval, 0);
  Enable(kInterval, false);
  return true;
}

bool WebGadgetDlg::OnSetActive() {
  Window* w = Wnd();
  if (!w) return true;
  if (!menuBar_) {
    w->SetMenuBar(res::IDR_BLANK_MENU);
    menuBar_ = true;
  }
  const phone::ProfileRecord profile = app_.Profile().Copy();
  // The copy-to list: StorageCard only while a card is present.
  w->ResetItems(kCopyTo);
  const bool hasCard = app_.CardState().second;
  for (size_t i = 0; i < phone::kPublishFolderChoices.size(); ++i)
    if (i < 3 || hasCard) w->AddItem(kCopyTo, phone::kPublishFolderChoices[i]);
  const int chosen = LeadingInteger(profile[phone::kCfno]);
  w->Select(kCopyTo, chosen >= 0 && chosen < static_cast<int>(w->Find(kCopyTo)->items.size()) ? chosen : -1);
  Enable(kCopyTo, true);
  imageType_ = profile[phone::kCmod] == "VIDEO" ? 1 : 0;
  w->Select(kInterval, 0);
  const int seconds = LeadingInteger(profile[phone::kGpss]);
  for (size_t i = 0; i < std::size(kGpsIntervals); ++i)
    if (static_cast<int>(kGpsIntervals[i]) == seconds) w->Select(kInterval, static_cast<int>(i));
  SetCheck(kPicture, imageType_ == 0);
  SetCheck(kVideo, imageType_ == 1);
  if (!profile.IsOn(phone::kGpse)) {
    SetCheck(kGps, false);
  } else if (std::string why; !tracker_.Running() && StartGps(why) == GpsTracker::StartResult::kStarted) {
    SetCheck(kGps, true);
    Enable(kInterval, true);
    OnIntervalChange();
  }
  return true;
}

GpsTracker::StartResult WebGadgetDlg::StartGps(std::string& why) {
  // The interval goes in before the thread runs, so that a first fix
  // that comes at once is not dropped as "interval 0".
  if (Window* w = Wnd()) {
    const int at = w->Selection(kInterval);
    if (at >= 0 && at < static_cast<int>(std::size(kGpsIntervals))) tracker_.SetInterval(kGpsIntervals[at]);
  }
  const GpsTracker::StartResult result = tracker_.StartGps([this] { OnGpsPosition(); }, &why);
  switch (result) {
    case GpsTracker::StartResult::kStarted:
    case GpsTracker::StartResult::kAbandoned: break;
    case GpsTracker::StartResult::kAlreadyPolling: {
      BoxRequest box{Ui().LoadString(res::IDS_GPS_ALREADY_POLLING), Ui().LoadString(res::IDS_CAPTION_ERROR),
                     res::IDS_GPS_ALREADY_POLLING, BoxButtons::kOk, BoxIcon::kStop, 0};
      if (Window* sheet = Wnd() ? Wnd()->Parent() : nullptr) box.ownerHandle = sheet->Handle();
      Ui().MessageBox(box);
      break;
    }
    case GpsTracker::StartResult::kFailed: app_.Log("GPS: " + why); break;
  }
  return result;
}

void WebGadgetDlg::OnGpsPosition() {
  // On the tracker's thread: a copy of the profile, nothing else shared.
  const phone::ProfileRecord profile = app_.Profile().Copy();
  phone::PageContext c;
  c.fs = &app_.Fs();
  c.appFolder = app_.AppFolder();
  c.profile = &profile;
  c.nodeDomain = app_.Config().nodeDomain;
  c.productSiteUrl = app_.Config().phone.endpoints.productSiteUrl;
  c.nodeName = app_.AnsweringNodeName(profile);
  c.log = [&app = app_](const std::string& line) { app.Log(line); };
  phone::OnGpsPosition(c, &tracker_);
}

void WebGadgetDlg::OnGpsToggle() {
  bool on = false;
  std::string why;
  GpsTracker::StartResult started = GpsTracker::StartResult::kFailed;
  if (tracker_.Running()) {
    tracker_.StopGps();
    MessageBoxId(res::IDS_GPS_STOP, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
  } else if ((started = StartGps(why)) == GpsTracker::StartResult::kStarted) {
    MessageBoxId(res::IDS_GPS_START, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
    OnIntervalChange();
    on = true;
  } else if (started == GpsTracker::StartResult::kAbandoned) {
    return;  // the page or the program ended while the source opened
  } else if (started == GpsTracker::StartResult::kAlreadyPolling) {
    // A start is still opening the source (its box said so): that start
    // sets the box and the profile when its open ends. Turning GPS off
    // here would leave it running while the profile says off.
    return;
  } else {
    // The reason goes under the text, as the camera's box gives it: a
    // person at the window does not read the program's log.
    MessageBox(Ui().LoadString(res::IDS_GPS_INIT_FAILED) + (why.empty() ? "" : "\n" + why),
               Ui().LoadString(res::IDS_CAPTION_ERROR), BoxButtons::kOk, BoxIcon::kStop, res::IDS_GPS_INIT_FAILED);
  }
  SetCheck(kGps, on);
  Enable(kInterval, on);
  app_.Profile().Update([on](phone::ProfileRecord& p) { p.SetFlag(phone::kGpse, on); });
  SaveProfile();
}

void WebGadgetDlg::OnIntervalChange() {
  Window* w = Wnd();
  const int at = w ? w->Selection(kInterval) : -1;
  if (at < 0 || at >= static_cast<int>(std::size(kGpsIntervals))) return;
  tracker_.SetInterval(kGpsIntervals[at]);
  app_.Profile().Set(phone::kGpss, std::to_string(kGpsIntervals[at]));
  SaveProfile();
}

void WebGadgetDlg::OnCopyToChange() {
  Window* w = Wnd();
  const int at = w ? w->Selection(kCopyTo) : -1;
  if (at < 0) return;
  app_.Profile().Set(phone::kCfno, std::to_string(at));
  SaveProfile();
}

void WebGadgetDlg::OnImageType() {
  imageType_ = IsChecked(kVideo) ? 1 : 0;
  app_.Profile().Set(phone::kCmod, imageType_ ? "VIDEO" : "STILL");
  SaveProfile();
}

void WebGadgetDlg::SaveProfile() {
  std::string error;
  if (!app_.SaveProfileFile(app_.Profile().Copy(), error)) Error(res::IDS_PROFILE_NOT_SAVED, error);
}

void WebGadgetDlg::Error(int textId, const std::string& detail) {
  MessageBox(FormatOnce(Ui().LoadString(textId), DisplayName(detail)), Ui().LoadString(res::IDS_CAPTION_ERROR),
             BoxButtons::kOk, BoxIcon::kStop, textId);
}

void WebGadgetDlg::OnCameraLaunch() {
  Window* w = Wnd();
  const int index = w ? w->Selection(kCopyTo) : -1;
  if (index < 0 || index >= static_cast<int>(phone::kPublishFolderChoices.size())) return;
  const phone::ProfileRecord profile = app_.Profile().Copy();
  const phone::ProfileField served = index == 0 ? phone::kMySt : index == 3 ? phone::kCard : phone::kPubi;
  // A folder the profile leaves empty is served by nobody: a copy there
  // would land under the device's root, where no link reaches it.
  if (profile[served].empty()) {
    if (served == phone::kCard)
      MessageBoxId(res::IDS_NO_CARD_FOLDER, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
    else
      Error(res::IDS_FOLDER_NOT_SET, phone::kPublishFolderChoices[served == phone::kMySt ? 0 : 1]);
    return;
  }
  const std::string folder =
      index == 2 ? platform::fs::JoinPhonePath(profile[served], "photos\\") : profile[served];
  const std::string folderHost = app_.Fs().HostPath(folder);
  // A folder that leads out of the device, or into the program's data,
  // would take the copy there: asked before the picture is taken, and
  // again by the copy itself (the folder may change meanwhile). A folder
  // that is not there fails as a copy.
  const platform::fs::PathFence fence = DeviceFence(app_);
  if (platform::fs::StatPath(folderHost).exists && !fence.Admits(folderHost)) {
    Error(res::IDS_PATH_REFUSED, phone::kPublishFolderChoices[index]);
    return;
  }
  const platform::camera::CameraCapture camera(app_.Parts().devices.cameraCommand);
  const auto mode = imageType_ == 1 ? platform::camera::CaptureMode::kVideoWithSound : platform::camera::CaptureMode::kStill;
  platform::camera::CaptureResult captured;
  RunBusy(Ui(), [&] { captured = camera.Capture(mode, [this] { return Ui().Closing(); }); }, BusyOptions{Wnd(), {}});
  if (Ui().Closing() || captured.status == platform::camera::CaptureResult::Status::kCancelled) return;
  // A capture that failed is said (a cancelled one is not): the person
  // would otherwise wait for a picture that never comes.
  if (captured.status != platform::camera::CaptureResult::Status::kCaptured) {
    Error(res::IDS_CAMERA_FAILED, captured.error);
    return;
  }
  const std::string name = captured.hostPath.substr(captured.hostPath.rfind('/') + 1);
  const std::string target = JoinHost(folderHost, name);
  std::string error;
  platform::fs::AtomicWriteOptions options;
  options.noReplace = true;
  // A copy into MyStorage is the owner's alone on this machine too.
  options.mode = served == phone::kMySt ? platform::fs::kPrivateFileMode : platform::fs::kSharedFileMode;
  // The folder is judged once more as the copy is made, and the copy goes
  // into the folder that judgement reached, never through a link.
  const auto copied = fence.CopyFileIn(captured.hostPath, folderHost, name, options, false, error);
  if (copied == platform::fs::PathFence::Write::kRefused) {
    Error(res::IDS_PATH_REFUSED, phone::kPublishFolderChoices[index]);
    return;
  }
  // "has been copied" would be a failure told as a success; and with no
  // new file in the folder its photo pages have nothing to rebuild.
  if (copied != platform::fs::PathFence::Write::kWritten) {
    Error(res::IDS_COPY_FAILED, copied == platform::fs::PathFence::Write::kExists
                                    ? "\"" + name + "\" exists already in " + phone::kPublishFolderChoices[index]
                                    : error);
    return;
  }
  std::string text = Ui().LoadString(res::IDS_FILE_COPIED);
  text = ReplaceAll(text, "%folder", phone::kPublishFolderChoices[index]);
  text = ReplaceAll(text, "%file", DisplayName(name));
  MessageBox(text, Ui().LoadString(res::IDS_CAPTION_INFO), BoxButtons::kOk, BoxIcon::kInformation, res::IDS_FILE_COPIED);
  if (index == 2) phone::BuildPhotoPages(app_.PageContextFor(profile, app_.CardState().second));
  if (!app_.ShellOpen(target, error)) app_.Log("opening " + target + ": " + error);
}

}  // namespace dovemark::screens
