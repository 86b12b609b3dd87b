/*
 * Runs the sign-up dialogs, each sending one account request through AccountRequest and ending
 * with kSignupDone, kSignupOtherWay or, after a confirmation box, kSignupQuit. SignupDlg stores
 * the typed mail and region in the shared profile and the confirmation address from the reply in
 * SignupConfirmUrl. Signup2Dlg reads both back, so it needs SignupDlg to have finished first, and
 * stores the password and name only when confirmSignup succeeds. Signup3Dlg instead sends mail,
 * password and name with requestQgid. In all three, an AccountRequest that returns false ends the
 * handler without a message.
 */
#include "app/screens/signup_wizard.h"

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/phone_app.h"
#include "platform/locale/user_language.h"
#include "platform/text/utf.h"

namespace dovemark::screens {

namespace {

using namespace platform::ui;
using phone::ProfileField;

// Controls of the three dialogs.
constexpr int kSignUp = 1024, kSetUp = 1023, kMail = 1025;
constexpr int kPassword = 1027, kKey = 1029, kName2 = 1030, kSignUp2 = 1026;
// kOk3 shares 1030 with kName2; each id counts only in its own dialog's template.
constexpr int kName3 = 1031, kOk3 = 1030;

// Passwords have at least this many characters.
constexpr size_t kMinPassword = 6;

// Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as two.
size_t Characters(const std::string& text) { return platform::text::Utf8ToUtf16(text).size(); }

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Nothing but white space counts as no reply.
bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The first field that takes input has the focus, so that what the
// person types lands there at once (on the key page the mail address
// above it is greyed).
void FocusFirstInput(Window& w) {
  // The first matching control in Controls() order gets the focus; with none, the focus stays
  // where it was.
  for (const ControlState& c : w.Controls()) {
    if (c.kind == ControlKind::kEdit && c.visible && c.enabled && !c.readOnly) {
      w.SetFocus(c.id);
      return;
    }
  }
}

// Returns the pressed button's id; callers go on only on kIdOk.
int Confirm(Dialog& dialog, int textId) {
  return dialog.MessageBoxId(textId, res::IDS_CAPTION_CONFIRM, BoxButtons::kOkCancel, BoxIcon::kInformation);
}

}  // namespace

// Gives language and region codes for the person's language; any other language gets "US" and the
// region from the default string resource.
SignupLanguage LanguageForSignup(uint16_t userLanguage) {
  switch (userLanguage) {
    case platform::locale::kLangJapanese: return {"JP", "JP"};
    case platform::locale::kLangEnglishUs: return {"EN", "US"};
    case platform::locale::kLangChineseSimplified: return {"CN", "CN"};
    default: return {"US", res::loadResourceString(res::IDS_REGION_DEFAULT)};
  }
}

// The text before the first '\r': "err1\r\nmore" gives "err1", and a reply with no '\r' gives an
// empty reason.
std::string ReplyReason(const std::string& reply) {
  const size_t cr = reply.find('\r');
  return cr == std::string::npos ? std::string() : reply.substr(0, cr);
}

std::string ReplyReason(const phone::ApiReply& reply) { return reply.ok ? ReplyReason(reply.text) : reply.error; }

// Every trailing CR and LF goes: "abc\r\n" gives "abc".
std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

SignupDlg::SignupDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_SIGNUP), app_(app) {
  OnCommand(kSignUp, [this] { OnSignUp(); });
  OnCommand(kSetUp, [this] { EndDialog(kSignupOtherWay); });
  OnEvent(EventKind::kSetFocus, kMail, [this](const UiEvent&) { OnMailSetFocus(); });
  OnEvent(EventKind::kTextChange, kMail, [this](const UiEvent&) { OnMailChange(); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
}

bool SignupDlg::OnInitDialog() {
  Wnd()->SetMenuBar(res::IDR_EDIT_MENU);
  // placeholder_ marks the edit's text as the placeholder, not the person's input.
  if (GetText(kMail).empty()) {
    SetText(kMail, kPlaceholder);
    placeholder_ = true;
  }
  // The focus goes to the set-up button, so the placeholder stays until the mail edit is focused.
  Wnd()->SetFocus(kSetUp);
  return true;
}

void SignupDlg::OnMailSetFocus() {
  if (!placeholder_) return;
  // The flag is cleared before the text, so any change event from clearing is handled as the
  // person's own edit.
  placeholder_ = false;
  SetText(kMail, "");
}

void SignupDlg::OnMailChange() {
  // While the placeholder shows, the buttons keep the state the template gave them.
  if (placeholder_) return;
  const bool empty = GetText(kMail).empty();
  Enable(kSignUp, !empty);
  Enable(kSetUp, empty);
  // Enter goes forward with the button that is enabled.
  if (Window* w = Wnd()) w->SetDefaultButton(empty ? kSetUp : kSignUp);
}

void SignupDlg::OnSignUp() {
  const std::string mail = GetText(kMail);
  const SignupLanguage lang = LanguageForSignup(app_.UserLanguage());
  std::string redirect;
  // Mail and region are stored before the request, and the redirect flag is read in the same
  // update.
  app_.Profile().Update([&](phone::ProfileRecord& p) {
    p[phone::kMail] = mail;
    p[phone::kLoca] = lang.region;
    redirect = p[phone::kRedi];
  });
  phone::ApiReply reply;
  if (!app_.AccountRequest(Wnd(), [&](phone::AccountClient& account) {
        reply = account.checkMailAddress(mail, lang.region, lang.language, redirect);
      }))
    return;
  // A reply that did not come (or came empty) is no confirmation address:
  // the next step would post to nothing.
  if (!reply.ok || Blank(reply.text)) {
    MessageBoxId(res::IDS_NO_AUTH_SERVER, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
    return;
  }
  if (StartsWith(reply.text, "err")) {
    std::string text = res::loadResourceString(res::IDS_MAIL_REFUSED);
    // The reply's first 7 UTF-16 units replace the pattern's "%s": "err-mailbad" shows as
    // "err-mai".
    text.replace(text.find("%s"), 2, platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(reply.text).substr(0, 7)));
    MessageBox(text, app_.Ui().LoadString(res::IDS_CAPTION_ERROR), BoxButtons::kOk, BoxIcon::kInformation,
               res::IDS_MAIL_REFUSED);
    return;
  }
  // The address is the reply's text; a line end after it is no part of it.
  app_.SignupConfirmUrl().Set(TrimLineEnd(reply.text));
  MessageBoxId(res::IDS_KEY_SENT, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
  EndDialog(kSignupDone);
}

void SignupDlg::OnOK() {
  if (Confirm(*this, res::IDS_CONFIRM_QUIT) == kIdOk) EndDialog(kSignupQuit);
}

Signup2Dlg::Signup2Dlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_SIGNUP2), app_(app) {
  OnCommand(kSignUp2, [this] { OnSignUp(); });
  OnCommand(res::ID_BACK, [this] { EndDialog(kSignupOtherWay); });
  OnEvent(EventKind::kTextChange, kPassword, [this](const UiEvent&) { OnFieldChange(); });
  OnEvent(EventKind::kTextChange, kKey, [this](const UiEvent&) { OnFieldChange(); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
}

bool Signup2Dlg::OnInitDialog() {
  Wnd()->SetMenuBar(res::IDR_BACK_MENU);
  // The mail shown is the one SignupDlg stored in the profile.
  const phone::ProfileRecord p = app_.Profile().Copy();
  SetText(kMail, p[phone::kMail]);
  SetText(kName2, p[phone::kName]);
  FocusFirstInput(*Wnd());
  return true;
}

void Signup2Dlg::OnFieldChange() {
  // The key only has to be non-empty, and the password needs kMinPassword UTF-16 units.
  Enable(kSignUp2, !GetText(kKey).empty() && Characters(GetText(kPassword)) >= kMinPassword);
}

void Signup2Dlg::OnSignUp() {
  const std::string key = GetText(kKey), password = GetText(kPassword), name = GetText(kName2);
  // confirmUrl is the address SignupDlg stored from the mail check's reply.
  const std::string confirmUrl = app_.SignupConfirmUrl().Get(), mail = app_.Profile().Get(phone::kMail);
  phone::ApiReply reply;
  if (!app_.AccountRequest(Wnd(), [&](phone::AccountClient& account) {
        reply = account.confirmSignup(confirmUrl, mail, password, key);
      }))
    return;
  const std::string& text = reply.text;
  // A missing or empty reply, or one starting with "err" or "session-expire", is a failure; its
  // reason is reply.error or the reply's first line.
  if (!reply.ok || text.empty() || StartsWith(text, "err") || StartsWith(text, "session-expire")) {
    MessageBox(app_.Ui().LoadString(res::IDS_SIGNUP_FAILED) + "\r\n: " + ReplyReason(reply),
               app_.Ui().LoadString(res::IDS_CAPTION_INFO), BoxButtons::kOk, BoxIcon::kInformation,
               res::IDS_SIGNUP_FAILED);
    return;
  }
  // Password and name reach the profile only after a successful confirmation.
  app_.Profile().Update([&](phone::ProfileRecord& p) {
    p[phone::kPass] = password;
    p[phone::kName] = name;
  });
  MessageBoxId(res::IDS_SIGNUP_DONE, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
  EndDialog(kSignupDone);
}

void Signup2Dlg::OnOK() {
  if (Confirm(*this, res::IDS_CANCEL_SIGNUP) == kIdOk) EndDialog(kSignupQuit);
}

Signup3Dlg::Signup3Dlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_SIGNUP3), app_(app) {
  OnCommand(kOk3, [this] { OnOkButton(); });
  OnCommand(res::ID_BACK, [this] { EndDialog(kSignupOtherWay); });
  OnEvent(EventKind::kTextChange, kPassword, [this](const UiEvent&) { OnFieldChange(); });
  OnEvent(EventKind::kTextChange, kMail, [this](const UiEvent&) { OnFieldChange(); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
}

bool Signup3Dlg::OnInitDialog() {
  Wnd()->SetMenuBar(res::IDR_BACK_MENU);
  const phone::ProfileRecord p = app_.Profile().Copy();
  SetText(kName3, p[phone::kName]);
  SetText(kMail, p[phone::kMail]);
  SetText(kPassword, p[phone::kPass]);
  // Filling the edits counts as their change, as it does on the phone.
  OnFieldChange();
  FocusFirstInput(*Wnd());
  return true;
}

// Unlike Signup2Dlg, any non-empty password enables OK here.
void Signup3Dlg::OnFieldChange() { Enable(kOk3, !GetText(kMail).empty() && !GetText(kPassword).empty()); }

void Signup3Dlg::OnOkButton() {
  // The edits go onto a copy of the whole profile, which requestQgid receives.
  phone::ProfileRecord p = app_.Profile().Copy();
  p[phone::kMail] = GetText(kMail);
  p[phone::kPass] = GetText(kPassword);
  p[phone::kName] = GetText(kName3);
  int result = -1;
  if (!app_.AccountRequest(Wnd(), [&](phone::AccountClient& account) { result = account.requestQgid(p); })) return;
  // The record keeps what the dialog and the reply gave (also on -2).
  if (result >= 0 || result == -2) app_.Profile().Set(p);
  else app_.Profile().Update([&](phone::ProfileRecord& shared) {
    shared[phone::kMail] = p[phone::kMail];
    shared[phone::kPass] = p[phone::kPass];
    shared[phone::kName] = p[phone::kName];
  });
  if (result >= 0) {
    EndDialog(kSignupDone);
    return;
  }
  // -2 gets the unauthorized message; any other negative result gets the no-server message.
  MessageBoxId(result == -2 ? res::IDS_UNAUTHORIZED : res::IDS_NO_AUTH_SERVER, res::IDS_CAPTION_ERROR, BoxButtons::kOk,
               BoxIcon::kStop);
}

// OK (Enter) asks before quitting the sign-up.
void Signup3Dlg::OnOK() {
  if (Confirm(*this, res::IDS_CONFIRM_QUIT) == kIdOk) EndDialog(kSignupQuit);
}

}  // namespace dovemark::screens
