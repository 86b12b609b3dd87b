/*
 * Fills the main page's small dialogs from the app's state and from the values their owner sets
 * before showing them. Each dialog's one close command ends it with kIdOk. The helpers shape text
 * for them: Format puts a value into a resource pattern, SiteName cuts a URL down to its host, and
 * VersionText joins the program version and build.
 */
#include "app/screens/small_dialogs.h"

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/phone_app.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

// Only the first "%s" is replaced, and a pattern without one comes back unchanged; for example,
// ("See %s", "x.org") gives "See x.org".
std::string Format(std::string pattern, const std::string& value) {
  const size_t at = pattern.find("%s");
  if (at != std::string::npos) pattern.replace(at, 2, value);
  return pattern;
}
}  // namespace

std::string SiteName(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string VersionText() { return std::string(res::programVersion) + " Build:" + res::programBuild; }

AboutDlg::AboutDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_ABOUT), app_(app) {
  OnCommand(1008, [this] { EndDialog(kIdOk); });
  OnCommand(1003, [] {});
}

bool AboutDlg::OnInitDialog() {
  SetText(1003, tunnelAddress_);
  SetText(1004, app_.ShownLocalAddress());
  SetText(1006, VersionText());
  SetText(1069, Format(res::loadResourceString(res::IDS_SUPPORT_PAGE), app_.Config().phone.endpoints.productSiteUrl));
  return true;
}

HowToAccessDlg::HowToAccessDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_HOW_TO_ACCESS), app_(app) {
  OnCommand(1066, [this] { EndDialog(kIdOk); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
}

bool HowToAccessDlg::OnInitDialog() {
  Wnd()->SetCaption(SiteName(app_.Config().phone.endpoints.productSiteUrl));
  Wnd()->SetMenuBar(res::IDR_EDIT_MENU);
  // url_ and mail_ are read only here, so their setters must be called before the dialog opens.
  SetText(1021, url_);
  SetText(1050, mail_);
  return true;
}

PublicHtmlInfo::PublicHtmlInfo(PhoneApp& app) : Dialog(app.Ui(), res::IDD_PUBLIC_HTML_INFO), app_(app) {
  OnCommand(1067, [this] { EndDialog(kIdOk); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
}

void PublicHtmlInfo::SetPublished(bool published) {
  // The text is loaded when this is called and shown only by OnInitDialog, so SetPublished must
  // come before the dialog opens.
  state_ = app_.Ui().LoadString(published ? res::IDS_PUBLISHED : res::IDS_NOT_PUBLISHED);
}

bool PublicHtmlInfo::OnInitDialog() {
  Wnd()->SetMenuBar(res::IDR_EDIT_MENU);
  SetText(1056, url_);
  SetText(1057, state_);
  return true;
}

}  // namespace dovemark::screens
