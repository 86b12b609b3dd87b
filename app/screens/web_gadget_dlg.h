// The gadget page, the sheet's second page ("Gadgets"): GPS publishing
// (the tracker rewrites public_html/location.html and gps.xml at a new
// fix, at most once per chosen interval of the fixes' own times; nothing
// is written between fixes, and location.html only when the program
// folder holds its template location.html.base) and the camera, whose
// picture or video is copied into a served folder and opened. Every
// choice is stored in the profile at once. Opening the GPS source and
// the capture run beside the user-interface thread (RunBusy), so the
// window keeps drawing.
//
// Launch: copy-to entry -> folder (MyStorage, public_html,
// public_html/photos, the card folder) -> capture (off the user-interface
// thread, the sheet busy meanwhile) -> copy under the captured name,
// never over an existing file and never half written -> "File ... has
// been copied ..." -> the photo pages for public_html/photos -> open.
#pragma once

#include <memory>
#include <string>

#include "app/screens/gps_tracker.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// The capture intervals the list offers, in seconds.
inline constexpr unsigned kGpsIntervals[] = {5, 10, 30, 60};

class WebGadgetDlg : public platform::ui::PropertyPage {
 public:
  explicit WebGadgetDlg(PhoneApp& app);
  ~WebGadgetDlg() override;

  GpsTracker& Tracker() { return tracker_; }
  int ImageType() const { return imageType_; }

 protected:
  bool OnInitDialog() override;
  bool OnSetActive() override;

 private:
  void OnGpsToggle();
  void OnIntervalChange();
  void OnCopyToChange();
  void OnImageType();
  void OnCameraLaunch();
  // The location pages for the tracker's last position (tracker thread).
  void OnGpsPosition();
  // why: the reason a start failed.
  GpsTracker::StartResult StartGps(std::string& why);
  void SaveProfile();
  void Error(int textId, const std::string& detail);

  PhoneApp& app_;
  GpsTracker tracker_;
  int imageType_ = 0;  // 0 picture, 1 video
  bool menuBar_ = false;
};

}  // namespace dovemark::screens
