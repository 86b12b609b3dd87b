#include "app/screens/image_dialogs.h"

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::screens {

namespace {
constexpr int kLogo = 1110;    // the loading window's surface
constexpr int kPicture = 1156; // the viewer's surface
constexpr int kRefusal = 1157; // the viewer's text when it shows no picture

// The header, checked before anything decodes the file.
bool Inspect(const std::string& path, int64_t budget, platform::ui::ImageInfo& info, std::string& why) {
  platform::ui::ImageInfo read;
  if (!platform::ui::ReadImageInfo(path, read, why) || !platform::ui::CheckImageSize(read, budget, why)) {
    info = {};
    return false;
  }
  info = read;
  return true;
}
}  // namespace

std::string LogoPath(const std::string& appFolder, int screenScale) {
  return platform::fs::JoinPhonePath(appFolder, screenScale < 4 ? "logo_half.png" : "logo.png");
}

LoadingDlg::LoadingDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_LOADING), app_(app) {
  OnCommand(1046, [] {});
}

void LoadingDlg::Open() {
  hostPath_ = app_.Fs().HostPath(LogoPath(app_.AppFolder(), app_.ScreenScale()));
  std::string why;
  Inspect(hostPath_, app_.Config().pixelBudget, image_, why);
  CreateModeless(platform::ui::WindowKind::kModeless);
}

bool LoadingDlg::OnInitDialog() { return true; }

void LoadingDlg::OnSize(int width, int height) {
  if (!HasImage()) return;
  // Centred by the client size (the window's own corner is its origin).
  Wnd()->SetImage(kLogo, hostPath_, platform::ui::CentreImage(image_.width, image_.height, width, height));
}

PictViewer::PictViewer(PhoneApp& app, std::string path)
    : Dialog(app.Ui(), res::IDD_PICT_VIEWER), app_(app), path_(std::move(path)) {
  OnCommand(res::ID_BLANK, [] {});
  // The picture is read at construction, as the viewer loads it.
  Inspect(path_, app_.Config().pixelBudget, image_, refusal_);
}

bool PictViewer::OnInitDialog() {
  Wnd()->SetMenuBar(res::IDR_BLANK_MENU);
  if (!HasImage()) {
    // An empty screen would look like a picture still loading.
    SetText(kRefusal, FormatOnce(Ui().LoadString(res::IDS_PICTURE_NOT_SHOWN), DisplayName(refusal_)));
    Show(kRefusal, true);
  }
  return true;
}

void PictViewer::OnSize(int width, int height) {
  if (!HasImage()) return;
  Wnd()->SetImage(kPicture, path_, platform::ui::FitImageToRect(image_.width, image_.height, width, height));
}

}  // namespace dovemark::screens
