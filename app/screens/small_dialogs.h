// The small dialogs of the main page: the information dialog (100), how
// to reach the file manager from a PC (157) and the public folder's
// information (158). Each closes with its OK button or the caption's ok.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// "About..": version, local address, tunnel address, support address.
class AboutDlg : public platform::ui::Dialog {
 public:
  explicit AboutDlg(PhoneApp& app);
  void SetTunnelAddress(const std::string& address) { tunnelAddress_ = address; }
  void SetNodeHost(const std::string& host) { nodeHost_ = host; }

 protected:
  bool OnInitDialog() override;

 private:
  PhoneApp& app_;
  std::string tunnelAddress_, nodeHost_;
};

class HowToAccessDlg : public platform::ui::Dialog {
 public:
  explicit HowToAccessDlg(PhoneApp& app);
  void setUrlText(const std::string& url) { url_ = url; }
  void SetMailAddress(const std::string& mail) { mail_ = mail; }

 protected:
  bool OnInitDialog() override;

 private:
  PhoneApp& app_;
  std::string url_, mail_;
};

class PublicHtmlInfo : public platform::ui::Dialog {
 public:
  explicit PublicHtmlInfo(PhoneApp& app);
  void setUrlText(const std::string& url) { url_ = url; }
  void SetPublished(bool published);

 protected:
  bool OnInitDialog() override;

 private:
  PhoneApp& app_;
  std::string url_, state_;
};

// The product site's host, as the how-to-access dialog's caption names it.
std::string SiteName(const std::string& productSiteUrl);
// "2.2β Build:2004".
std::string VersionText();

}  // namespace dovemark::screens
