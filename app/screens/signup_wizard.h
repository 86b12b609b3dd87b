// The sign-up wizard of a start without a profile: the mail address and
// its sign-up key request (106), the new account's activation with that
// key and a password (107), and the set-up of an account that exists
// already (108). The dialogs fill the process's profile; the start-up
// saves it when a dialog ends with kSignupDone.
//
//   106 --Sign up--> key requested (done) --> 107 --Sign up--> done
//   106 --Set-up--> other way (-1)       --> 108 --OK--> done
//   107, 108 --Back--> other way (-1)    --> a fresh 106
//   any dialog's OK (or close box), confirmed --> quit
#pragma once

#include <string>

#include "app/phone/account_client.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

enum SignupResult : int {
  kSignupDone = 0,
  kSignupQuit = 1,
  kSignupOtherWay = -1,
};

// Language and region sent with the mail check, by the user's language:
// Japanese JP/JP, English (US) EN/US, Chinese (PRC) CN/CN, else US and
// string 163.
struct SignupLanguage {
  std::string language, region;
};
SignupLanguage LanguageForSignup(uint16_t userLanguage);

// The part of a reply shown after a failure: up to its first CR, empty
// when it has none.
std::string ReplyReason(const std::string& reply);
// The same for a request that may have got no reply: then why it failed
// (a time-out, a TLS error, a refused address).
std::string ReplyReason(const phone::ApiReply& reply);
// The text without the CRs and LFs at its end.
std::string TrimLineEnd(std::string text);

class SignupDlg : public platform::ui::Dialog {
 public:
  explicit SignupDlg(PhoneApp& app);
  static constexpr const char* kPlaceholder = "<Enter your email address>";

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { OnOK(); }

 private:
  void OnMailSetFocus();
  void OnMailChange();
  void OnSignUp();

  PhoneApp& app_;
  bool placeholder_ = false;
};

class Signup2Dlg : public platform::ui::Dialog {
 public:
  explicit Signup2Dlg(PhoneApp& app);

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { OnOK(); }

 private:
  void OnFieldChange();
  void OnSignUp();

  PhoneApp& app_;
};

class Signup3Dlg : public platform::ui::Dialog {
 public:
  explicit Signup3Dlg(PhoneApp& app);

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { OnOK(); }

 private:
  void OnFieldChange();
  void OnOkButton();

  PhoneApp& app_;
};

}  // namespace dovemark::screens
