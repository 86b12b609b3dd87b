// The two windows that show an image file: the loading window of the
// start-up (the logo, at its natural size, centred in the client area)
// and the picture viewer (the picture fitted to the window). Neither
// decodes anything that fails the header checks: a side of 0 or more
// pixels than the budget leaves the window empty.
#pragma once

#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/image_info.h"

namespace dovemark::screens {

class PhoneApp;

// The logo's phone path: logo_half.png on a small screen, logo.png on a
// large one.
std::string LogoPath(const std::string& appFolder, int screenScale);

// The loading window (modeless). A close request, OK or cancel destroys
// it.
class LoadingDlg : public platform::ui::Dialog {
 public:
  explicit LoadingDlg(PhoneApp& app);
  void Open();
  bool HasImage() const { return image_.width > 0; }

 protected:
  bool OnInitDialog() override;
  void OnSize(int width, int height) override;
  void OnOK() override { DestroyWindow(); }
  void OnCancel() override { DestroyWindow(); }

 private:
  PhoneApp& app_;
  std::string hostPath_;
  platform::ui::ImageInfo image_;
};

class PictViewer : public platform::ui::Dialog {
 public:
  // path: the picture's host path.
  PictViewer(PhoneApp& app, std::string path);
  bool HasImage() const { return image_.width > 0; }
  const std::string& Refusal() const { return refusal_; }

 protected:
  bool OnInitDialog() override;
  void OnSize(int width, int height) override;

 private:
  PhoneApp& app_;
  std::string path_;
  platform::ui::ImageInfo image_;
  std::string refusal_;  // why nothing is shown
};

}  // namespace dovemark::screens
