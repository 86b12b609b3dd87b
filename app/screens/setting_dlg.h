// The settings page, the sheet's third page ("Setting"): the account
// (password, node name, name), the start-up, web server, region and
// power options. Account changes go to the node service first and are
// stored only when it takes them; everything is saved in the profile
// file. A new password, the name and the power option work at once; the
// other changes at the next start.
//
// Save: the page's values go to the phone core's ApplyProfileChanges
// (profile_changes.h: node name, password, name, region, options, then
// the profile file), run beside the user-interface thread with the wait
// cursor; the page then shows each step's outcome in order and ends with
// "Changes saved.  Please restart Dovemark. " where a change works only
// from the next start, else with "Changes saved.".
//
// Save is enabled while the page differs from the profile it showed (a
// change undone greys it again) and the password has 6 or more
// characters. Every save path refuses a password under 6 characters and
// texts with line breaks or that are not UTF-8, before any request.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/phone/profile_changes.h"
#include "app/phone/profile_record.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// Region names from codes and back (names in the order of the codes, as
// the process-wide locationNames): the first match; an unknown code gives
// the first name ("Japan"), an unknown name "JP".
std::string regionNameFromCode(const std::array<std::string, 3>& names, const std::string& code);
std::string regionCodeFromName(const std::array<std::string, 3>& names, const std::string& name);
// The same with the model's strings 143, 144 and 164.
std::string regionNameFromCode(const platform::ui::UiModel& ui, const std::string& code);
std::string regionCodeFromName(const platform::ui::UiModel& ui, const std::string& name);

// Characters (code points) of a UTF-8 text.
size_t CharacterCount(const std::string& text);

class SettingDlg : public platform::ui::PropertyPage {
 public:
  explicit SettingDlg(PhoneApp& app);

  // The page's scroll codes (as the phone's scroll bar sends them).
  enum ScrollCode { kLineUp = 0, kLineDown = 1, kPageUp = 2, kPageDown = 3, kThumbPosition = 4 };
  void OnVScroll(int code, int thumb);
  int ScrollPosition() const { return position_; }
  int ContentHeight() const { return contentHeight_; }
  int VisibleHeight() const { return visibleHeight_; }

 protected:
  bool OnInitDialog() override;
  bool OnSetActive() override;
  bool OnKillActive() override;
  void OnSize(int width, int height) override;

 private:
  // The page's controls into SettingValues (region as its display name).
  void ReadControls();
  void WriteControls();
  // The page's values as a profile: settingValues_ with the region's code
  // and the check boxes as "Y"/"N".
  phone::ProfileRecord Edited() const;
  bool HasChanges() const;
  void OnPasswordChange();
  // False when the save was refused before any request (bad input).
  bool OnSave();
  void ShowOutcomes(const phone::ProfileChanges& result);
  // A password the service took but the file could not keep; savedTextId
  // is what the save says once the file is written.
  void RetrySave(std::string reason, int savedTextId);
  bool CheckInput();
  void ScrollTo(int position);

  PhoneApp& app_;
  phone::ProfileRecord settingValues_;
  // The profile as it was when the page took its values: what the user
  // changed is read against it, not against the profile now.
  phone::ProfileRecord opened_;
  std::string regionName_;  // 1038's text while the page is shown
  bool menuBar_ = false;
  // Scrolling: the controls' rectangles at position 0.
  std::vector<std::pair<int, platform::ui::Rect>> layout_;
  int contentHeight_ = 0, visibleHeight_ = 0, currentHeight_ = 0, position_ = 0;
};

}  // namespace dovemark::screens
