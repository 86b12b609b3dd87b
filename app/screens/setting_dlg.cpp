#include "app/screens/setting_dlg.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/phone/process_objects.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "platform/text/utf.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;
using phone::ProfileField;

constexpr int kSave = 1022, kMail = 1015, kPassword = 1016, kNodeName = 1017, kName = 1018, kAutoLogin = 1035,
              kPublic = 1036, kRegion = 1038, kNoStandby = 1039, kRedial = 1034, kNoLogout = 1037,
              kRedirect = 1033, kLogoutNotice = 1068;
constexpr int kScrollStep = 24;
constexpr int64_t kPageColour = 0xDCDC80;  // red 220, green 220, blue 128

// The content's height: the page as its template lays it out (at
// position 0), which is taller than the screen.
int ContentHeightOf(const Window& w) {
  int height = w.ClientHeight();
  for (const ControlState& c : w.Controls())
    if (c.visible) height = std::max(height, c.rect.y + c.rect.h + 4);
  return height;
}

struct Flag {
  int control;
  ProfileField field;
};
// The check boxes and their fields, in the order the page compares them.
constexpr std::array<Flag, 6> kFlags = {{{kRedirect, phone::kRedi},
                                         {kRedial, phone::kAdia},
                                         {kAutoLogin, phone::kAlin},
                                         {kNoLogout, phone::kAlou},
                                         {kPublic, phone::kWebp},
                                         {kNoStandby, phone::kDstn}}};

std::array<std::string, 3> LocationNames(const UiModel& ui) {
  return {ui.LoadString(res::IDS_REGION_JAPAN), ui.LoadString(res::IDS_REGION_US),
          ui.LoadString(res::IDS_REGION_CHINA)};
}

const char* FlagOf(bool set) { return phone::kFlagText[set ? 0 : 1]; }

// A failed reply: no 2xx reply, or one that is empty or starts with "err".
bool Refused(const phone::ApiReply& reply) {
  return !reply.ok || reply.text.empty() || reply.text.rfind("err", 0) == 0;
}

// The reason shown: the reply up to its first CR (empty without one); for
// a request that got no reply, why it failed.
std::string Reason(const phone::ApiReply& reply) {
  if (!reply.ok) return reply.error;
  const size_t cr = reply.text.find('\r');
  return cr == std::string::npos ? std::string() : reply.text.substr(0, cr);
}

}  // namespace

std::string regionNameFromCode(const UiModel& ui, const std::string& code) {
  const auto names = LocationNames(ui);
  for (size_t i = 0; i < phone::kLocationCodes.size(); ++i)
    if (code == phone::kLocationCodes[i]) return names[i];
  return names[0];
}

std::string regionCodeFromName(const UiModel& ui, const std::string& name) {
  const auto names = LocationNames(ui);
  for (size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return phone::kLocationCodes[i];
  return phone::kLocationCodes[0];
}

size_t CharacterCount(const std::string& text) { return platform::text::Utf8ToUtf16(text).size(); }

SettingDlg::SettingDlg(PhoneApp& app) : PropertyPage(app.Ui(), res::IDD_SETTING), app_(app) {
  OnCommand(kSave, [this] { OnSave(); });
  for (int edit : {kPassword, kNodeName, kName}) OnEvent(EventKind::kTextChange, edit, [this](const UiEvent&) { OnPasswordChange(); });
  OnEvent(EventKind::kSelChange, kRegion, [this](const UiEvent&) { OnPasswordChange(); });
  for (const Flag& f : kFlags) OnCommand(f.control, [this] { OnPasswordChange(); });
  OnEvent(EventKind::kVScroll, 0, [this](const UiEvent& e) { OnVScroll(e.value, e.value2); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
  OnCommand(res::ID_BLANK, [] {});
}

bool SettingDlg::OnInitDialog() {
  Window& w = *Wnd();
  contentHeight_ = ContentHeightOf(w);
  position_ = 0;
  const int minutes = LeadingInteger(app_.AutoLogoutMinutes());
  SetText(kLogoutNotice, minutes >= 1 ? FormatOnce(Ui().LoadString(res::IDS_AUTO_LOGOUT_NOTICE), std::to_string(minutes))
                                      : Ui().LoadString(res::IDS_AUTO_LOGOUT_120));
  w.ResetItems(kRegion);
  const auto names = LocationNames(Ui());
  for (const std::string& name : names) w.AddItem(kRegion, name);
  const std::string selected = regionNameFromCode(Ui(), app_.Profile().Get(phone::kLoca));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == selected) w.Select(kRegion, static_cast<int>(i));
  // The page brush: the background and the texts' ground.
  w.SetBackground(kPageColour);
  return true;
}

bool SettingDlg::OnSetActive() {
  Window* w = Wnd();
  if (!w) return true;
  if (!menuBar_) {
    w->SetMenuBar(res::IDR_EDIT_MENU);
    menuBar_ = true;
  }
  settingValues_ = app_.Profile().Copy();
  for (const Flag& f : kFlags) SetCheck(f.control, settingValues_[f.field] == "Y");
  Enable(kRedial, true);
  Enable(kNoLogout, true);
  w->Select(kRegion, 0);
  regionName_ = regionNameFromCode(Ui(), settingValues_[phone::kLoca]);
  for (size_t i = 0; i < phone::kLocationCodes.size(); ++i)
    if (settingValues_[phone::kLoca] == phone::kLocationCodes[i]) w->Select(kRegion, static_cast<int>(i));
  w->SetFocus(kMail);
  WriteControls();
  ScrollTo(0);
  OnPasswordChange();
  return true;
}

void SettingDlg::WriteControls() {
  SetText(kMail, settingValues_[phone::kMail]);
  SetText(kPassword, settingValues_[phone::kPass]);
  SetText(kNodeName, settingValues_[phone::kVqhost]);
  SetText(kName, settingValues_[phone::kName]);
}

void SettingDlg::ReadControls() {
  Window* w = Wnd();
  if (!w) return;
  settingValues_[phone::kMail] = GetText(kMail);
  settingValues_[phone::kPass] = GetText(kPassword);
  settingValues_[phone::kVqhost] = GetText(kNodeName);
  settingValues_[phone::kName] = GetText(kName);
  regionName_ = w->ItemText(kRegion, w->Selection(kRegion));
}

bool SettingDlg::HasChanges() const {
  const phone::ProfileRecord profile = app_.Profile().Copy();
  for (ProfileField f : {phone::kMail, phone::kPass, phone::kVqhost, phone::kName})
    if (settingValues_[f] != profile[f]) return true;
  if (regionCodeFromName(Ui(), regionName_) != profile[phone::kLoca]) return true;
  for (const Flag& f : kFlags)
    if (FlagOf(IsChecked(f.control)) != profile[f.field]) return true;
  return false;
}

void SettingDlg::OnPasswordChange() { Enable(kSave, CharacterCount(GetText(kPassword)) >= 6); }

bool SettingDlg::CheckInput() {
  if (CharacterCount(settingValues_[phone::kPass]) < 6) {
    MessageBoxId(res::IDS_PASSWORD_TOO_SHORT, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
    return false;
  }
  for (ProfileField f : {phone::kPass, phone::kVqhost, phone::kName}) {
    if (!phone::IsValidProfileValue(settingValues_[f])) {
      MessageBoxId(res::IDS_BAD_SETTING_TEXT, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
      return false;
    }
  }
  return true;
}

bool SettingDlg::OnSave() {
  ReadControls();
  if (!HasChanges()) return true;
  if (!CheckInput()) return false;
  const std::string info = Ui().LoadString(res::IDS_CAPTION_INFO);
  auto say = [&](int textId, const std::string& text) {
    MessageBox(text, info, BoxButtons::kOk, BoxIcon::kInformation, textId);
  };
  SharedProfile& profile = app_.Profile();
  const std::string mail = profile.Get(phone::kMail);
  bool stored = false;

  // 1. The node name, with the stored password.
  if (settingValues_[phone::kVqhost] != profile.Get(phone::kVqhost)) {
    const phone::ApiReply reply =
        app_.Account().changeNode(mail, profile.Get(phone::kPass), settingValues_[phone::kVqhost]);
    if (Refused(reply)) {
      say(res::IDS_NODE_CHANGE_FAILED, Ui().LoadString(res::IDS_NODE_CHANGE_FAILED) + "\n" + Reason(reply));
      settingValues_[phone::kVqhost] = profile.Get(phone::kVqhost);
      SetText(kNodeName, settingValues_[phone::kVqhost]);
      return true;
    }
    say(res::IDS_NODE_CHANGED, Ui().LoadString(res::IDS_NODE_CHANGED));
    profile.Set(phone::kVqhost, settingValues_[phone::kVqhost]);
    stored = true;
  }
  // 2. The password: the stored one is the current one until this succeeds.
  if (settingValues_[phone::kPass] != profile.Get(phone::kPass)) {
    const phone::ApiReply reply =
        app_.Account().changePassword(mail, profile.Get(phone::kPass), settingValues_[phone::kPass]);
    if (Refused(reply)) {
      say(res::IDS_PASSWORD_CHANGE_FAILED, Ui().LoadString(res::IDS_PASSWORD_CHANGE_FAILED) + "\n" + Reason(reply));
      settingValues_[phone::kPass] = profile.Get(phone::kPass);
      SetText(kPassword, settingValues_[phone::kPass]);
      OnPasswordChange();
      return true;
    }
    say(res::IDS_PASSWORD_CHANGED, Ui().LoadString(res::IDS_PASSWORD_CHANGED));
    profile.Set(phone::kPass, settingValues_[phone::kPass]);
    stored = true;
  }
  // 3. The name.
  if (settingValues_[phone::kName] != profile.Get(phone::kName)) {
    profile.Set(phone::kName, settingValues_[phone::kName]);
    stored = true;
  }
  // 4. Region and redirect: stored, then asked for; a refusal puts both back.
  const std::string code = regionCodeFromName(Ui(), regionName_);
  const std::string redirect = FlagOf(IsChecked(kRedirect));
  const std::string oldCode = profile.Get(phone::kLoca), oldRedirect = profile.Get(phone::kRedi);
  if (code != oldCode || redirect != oldRedirect) {
    profile.Set(phone::kLoca, code);
    profile.Set(phone::kRedi, redirect);
    const phone::ApiReply reply = app_.Account().changeLocation(mail, profile.Get(phone::kPass), code, redirect);
    if (Refused(reply)) {
      say(res::IDS_CONNECTION_CHANGE_FAILED, Ui().LoadString(res::IDS_CONNECTION_CHANGE_FAILED) + ": " + Reason(reply));
      profile.Set(phone::kLoca, oldCode);
      profile.Set(phone::kRedi, oldRedirect);
      regionName_ = regionNameFromCode(Ui(), oldCode);
      if (Window* w = Wnd()) {
        w->Select(kRegion, 0);
        for (size_t i = 0; i < phone::kLocationCodes.size(); ++i)
          if (oldCode == phone::kLocationCodes[i]) w->Select(kRegion, static_cast<int>(i));
      }
      SetCheck(kRedirect, oldRedirect == "Y");
    } else {
      say(res::IDS_CONNECTION_CHANGED, Ui().LoadString(res::IDS_CONNECTION_CHANGED));
      stored = true;
    }
  }
  // 5. The options.
  for (const Flag& f : kFlags) {
    if (f.control == kRedirect) continue;
    const std::string value = FlagOf(IsChecked(f.control));
    if (value != profile.Get(f.field)) {
      profile.Set(f.field, value);
      stored = true;
    }
  }
  // 6. The file.
  if (stored) {
    std::string error;
    if (!app_.SaveProfileFile(profile.Copy(), error)) {
      MessageBox(FormatOnce(Ui().LoadString(res::IDS_PROFILE_NOT_SAVED), DisplayName(error)), Ui().LoadString(res::IDS_CAPTION_ERROR),
                 BoxButtons::kOk, BoxIcon::kStop, res::IDS_PROFILE_NOT_SAVED);
      return true;
    }
    say(res::IDS_CHANGES_SAVED, Ui().LoadString(res::IDS_CHANGES_SAVED));
    Enable(kSave, false);
  }
  return true;
}

bool SettingDlg::OnKillActive() {
  ReadControls();
  if (HasChanges() &&
      MessageBoxId(res::IDS_SAVE_CHANGES, res::IDS_CAPTION_CONFIRM, BoxButtons::kYesNo, BoxIcon::kQuestion) == kIdYes &&
      !OnSave())
    return false;  // refused input: the page stays, with what was typed
  if (Window* w = Wnd()) w->SetMenuBar(0);
  menuBar_ = false;
  return true;
}

void SettingDlg::OnSize(int width, int height) {
  (void)width;
  // A resize lays the controls out from the template again: position 0,
  // and the content as tall as the new scale makes it.
  position_ = 0;
  currentHeight_ = height;
  visibleHeight_ = height - app_.MenuBarHeight();
  Window* w = Wnd();
  if (!w) return;
  contentHeight_ = ContentHeightOf(*w);
  // The bar's page is what shows above the soft keys, so that its end is
  // the page's last position (content height - visible height).
  w->SetVScroll(ScrollBar{contentHeight_, visibleHeight_, 0});
}

void SettingDlg::ScrollTo(int position) {
  Window* w = Wnd();
  if (!w) return;
  w->OffsetControls(position_ - position);
  position_ = position;
  w->SetVScroll(ScrollBar{contentHeight_, visibleHeight_, position_});
}

void SettingDlg::OnVScroll(int code, int thumb) {
  const int maximum = std::max(0, contentHeight_ - visibleHeight_);
  int move = 0;
  switch (code) {
    case kLineUp:
      if (position_ > 0) move = -std::min(position_, kScrollStep);
      break;
    case kLineDown:
      if (position_ < maximum) move = std::min(maximum - position_, kScrollStep);
      break;
    case kPageUp:
      if (position_ > 0) move = -std::min(currentHeight_, position_);
      break;
    case kPageDown:
      if (position_ < maximum) move = std::min(currentHeight_, maximum - position_);
      break;
    case kThumbPosition: move = std::clamp(thumb, 0, maximum) - position_; break;
    default: return;
  }
  ScrollTo(position_ + move);
}

}  // namespace dovemark::screens
