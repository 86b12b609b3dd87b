#include "app/screens/setting_dlg.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/phone/process_objects.h"
#include "app/phone/profile_changes.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/busy_work.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "platform/text/utf.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;
using phone::ProfileField;

constexpr int kSave = 1022, kMail = 1015, kPassword = 1016, kNodeName = 1017, kName = 1018, kAutoLogin = 1035,
              kPublic = 1036, kRegion = 1038, kNoStandby = 1039, kRedial = 1034, kNoLogout = 1037,
              kRedirect = 1033, kLogoutNotice = 1068, kPasswordRule = 1070;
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

std::string FlagOf(bool set) { return server::FlagText(set); }

// What a save that reached the file says: a restart only where something
// taken works from the next start on.
int SavedTextId(const phone::ProfileChanges& result) {
  return result.needsRestart ? res::IDS_CHANGES_SAVED : res::IDS_CHANGES_SAVED_NOW;
}

}  // namespace

std::string regionNameFromCode(const std::array<std::string, 3>& names, const std::string& code) {
  for (size_t i = 0; i < phone::kLocationCodes.size(); ++i)
    if (code == phone::kLocationCodes[i]) return names[i];
  return names[0];
}

std::string regionCodeFromName(const std::array<std::string, 3>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return phone::kLocationCodes[i];
  return phone::kLocationCodes[0];
}

std::string regionNameFromCode(const UiModel& ui, const std::string& code) {
  return regionNameFromCode(LocationNames(ui), code);
}

std::string regionCodeFromName(const UiModel& ui, const std::string& name) {
  return regionCodeFromName(LocationNames(ui), name);
}

size_t CharacterCount(const std::string& text) { return platform::text::Utf8ToUtf16(text).size(); }

SettingDlg::SettingDlg(PhoneApp& app) : PropertyPage(app.Ui(), res::IDD_SETTING), app_(app) {
  // The region names the page lists are the process-wide table.
  app_.Objects().FillLocationNames();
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
  SetText(kPasswordRule, Ui().LoadString(res::IDS_PASSWORD_RULE));
  w.ResetItems(kRegion);
  const auto& names = app_.Objects().locationNames;
  for (const std::string& name : names) w.AddItem(kRegion, name);
  const std::string selected = regionNameFromCode(app_.Objects().locationNames, app_.Profile().Get(phone::kLoca));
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
  opened_ = settingValues_;
  for (const Flag& f : kFlags) SetCheck(f.control, settingValues_.IsOn(f.field));
  Enable(kRedial, true);
  Enable(kNoLogout, true);
  w->Select(kRegion, 0);
  regionName_ = regionNameFromCode(app_.Objects().locationNames, settingValues_[phone::kLoca]);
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

phone::ProfileRecord SettingDlg::Edited() const {
  phone::ProfileRecord edited = settingValues_;
  edited[phone::kLoca] = regionCodeFromName(app_.Objects().locationNames, regionName_);
  for (const Flag& f : kFlags) edited[f.field] = FlagOf(IsChecked(f.control));
  return edited;
}

bool SettingDlg::HasChanges() const { return phone::HasProfileChanges(opened_, Edited()); }

void SettingDlg::OnPasswordChange() {
  ReadControls();
  const bool longEnough = CharacterCount(settingValues_[phone::kPass]) >= 6;
  // Save has work only while the page differs from what it showed at
  // first (what is saved): enabled with nothing changed, it would do
  // nothing, and a change made and undone leaves nothing to save.
  Enable(kSave, longEnough && HasChanges());
  // A greyed Save says nothing of why.
  Show(kPasswordRule, !longEnough);
}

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
  const phone::ProfileRecord before = app_.Profile().Copy();
  const phone::ProfileRecord edited = phone::EditsOnto(opened_, Edited(), before);
  if (!phone::HasProfileChanges(before, edited)) return true;
  if (!CheckInput()) return false;
  // The requests wait for the node service: the window keeps drawing, and
  // quitting meanwhile cancels the request in progress.
  phone::ProfileChanges result;
  result.profile = before;
  const bool finished = app_.AccountRequest(Wnd(), [&](phone::AccountClient& account) {
    result = phone::ApplyProfileChanges(before, edited, account,
                                        [this](const phone::ProfileRecord& r, std::string& error) {
                                          return app_.SaveProfileFile(r, error);
                                        });
  });
  // Only the fields the save changed: other threads write other fields.
  // What the server took stays taken even when the wait ended early.
  app_.Profile().Update([&](phone::ProfileRecord& p) {
    for (size_t f = 0; f < p.fields.size(); ++f)
      if (result.profile.fields[f] != before.fields[f]) p.fields[f] = result.profile.fields[f];
    // A new password shuts the old one out of the node's web log-in at
    // once. Under the profile's lock: the log-in thread hands the service
    // the profile's password under it too, so one of the two gives the
    // service this one.
    if (result.profile[phone::kPass] != before[phone::kPass])
      if (auto service = app_.Service()) service->SetPassword(p[phone::kPass]);
  });
  if (!finished) return true;  // the program is ending: nothing more to say
  // The page goes on from the profile as it is now; a text the user left
  // alone shows what another thread stored meanwhile.
  const phone::ProfileRecord now = app_.Profile().Copy();
  for (const auto& [field, control] : {std::pair{phone::kMail, kMail}, std::pair{phone::kPass, kPassword},
                                       std::pair{phone::kVqhost, kNodeName}, std::pair{phone::kName, kName}}) {
    if (settingValues_[field] != opened_[field] || settingValues_[field] == now[field]) continue;
    settingValues_[field] = now[field];
    SetText(control, now[field]);
  }
  opened_ = now;
  ShowOutcomes(result);
  // What a refusal put back, or a step that stored nothing, decides.
  OnPasswordChange();
  return true;
}

void SettingDlg::ShowOutcomes(const phone::ProfileChanges& result) {
  const std::string info = Ui().LoadString(res::IDS_CAPTION_INFO);
  auto say = [&](int textId, const std::string& text) {
    MessageBox(text, info, BoxButtons::kOk, BoxIcon::kInformation, textId);
  };
  // A refusal's text: the message, the separator and the service's reason.
  auto failed = [this](int textId, const char* separator, const std::string& reason) {
    std::string text = Ui().LoadString(textId);
    text.append(separator).append(reason);
    return text;
  };
  const SharedProfile& profile = app_.Profile();
  bool passwordTaken = false;
  for (const phone::ProfileStepOutcome& o : result.outcomes)
    passwordTaken = passwordTaken || (o.step == phone::ProfileStep::kPassword && o.ok);
  for (const phone::ProfileStepOutcome& o : result.outcomes) {
    switch (o.step) {
      case phone::ProfileStep::kNodeName:
        if (o.ok) {
          say(res::IDS_NODE_CHANGED, Ui().LoadString(res::IDS_NODE_CHANGED));
          break;
        }
        say(res::IDS_NODE_CHANGE_FAILED, failed(res::IDS_NODE_CHANGE_FAILED, "\n", o.reason));
        settingValues_[phone::kVqhost] = profile.Get(phone::kVqhost);
        SetText(kNodeName, settingValues_[phone::kVqhost]);
        break;
      case phone::ProfileStep::kPassword:
        if (o.ok) {
          say(res::IDS_PASSWORD_CHANGED, Ui().LoadString(res::IDS_PASSWORD_CHANGED));
          break;
        }
        say(res::IDS_PASSWORD_CHANGE_FAILED, failed(res::IDS_PASSWORD_CHANGE_FAILED, "\n", o.reason));
        settingValues_[phone::kPass] = profile.Get(phone::kPass);
        SetText(kPassword, settingValues_[phone::kPass]);
        OnPasswordChange();
        break;
      case phone::ProfileStep::kLocation: {
        if (o.ok) {
          say(res::IDS_CONNECTION_CHANGED, Ui().LoadString(res::IDS_CONNECTION_CHANGED));
          break;
        }
        say(res::IDS_CONNECTION_CHANGE_FAILED, failed(res::IDS_CONNECTION_CHANGE_FAILED, ": ", o.reason));
        // The page shows the region and redirect the profile kept.
        const std::string code = profile.Get(phone::kLoca);
        regionName_ = regionNameFromCode(app_.Objects().locationNames, code);
        if (Window* w = Wnd()) {
          w->Select(kRegion, 0);
          for (size_t i = 0; i < phone::kLocationCodes.size(); ++i)
            if (code == phone::kLocationCodes[i]) w->Select(kRegion, static_cast<int>(i));
        }
        SetCheck(kRedirect, profile.IsOn(phone::kRedi));
        break;
      }
      case phone::ProfileStep::kFile:
        if (o.ok) {
          const int saved = SavedTextId(result);
          say(saved, Ui().LoadString(saved));
          Enable(kSave, false);
          break;
        }
        if (passwordTaken) {
          RetrySave(o.reason, SavedTextId(result));
          break;
        }
        MessageBox(FormatOnce(Ui().LoadString(res::IDS_PROFILE_NOT_SAVED), DisplayName(o.reason)),
                   Ui().LoadString(res::IDS_CAPTION_ERROR), BoxButtons::kOk, BoxIcon::kStop,
                   res::IDS_PROFILE_NOT_SAVED);
        break;
    }
  }
}

// The service holds the new password and the file the old one, so every
// later start would be refused: the new password stays in memory and the
// person is told so and may try again until the file is written.
void SettingDlg::RetrySave(std::string reason, int savedTextId) {
  for (;;) {
    BoxRequest box{FormatOnce(Ui().LoadString(res::IDS_PASSWORD_NOT_SAVED), DisplayName(reason)),
                   Ui().LoadString(res::IDS_CAPTION_ERROR), res::IDS_PASSWORD_NOT_SAVED, BoxButtons::kRetryCancel,
                   BoxIcon::kStop, 0};
    if (Ui().MessageBox(box) != kIdRetry) return;
    if (app_.SaveProfileFile(app_.Profile().Copy(), reason)) break;
  }
  MessageBox(Ui().LoadString(savedTextId), Ui().LoadString(res::IDS_CAPTION_INFO), BoxButtons::kOk,
             BoxIcon::kInformation, savedTextId);
  Enable(kSave, false);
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
