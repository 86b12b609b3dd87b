#include "app/dovemark/phone_account.h"

#include "app/dovemark/settings.h"

namespace dovemark::app {

bool ApplyAccountApiSetting(phone::PhoneSettings& phone, const std::string& key, const std::string& value) {
  if (key != "accountApiBase" && key != "identitySecret" && key != "brokerEndpoint" && key != "mailRelayBase")
    return false;
  return phone::ApplyPhoneSetting(phone, key, value);
}

bool UsesAccountApi(const Settings& settings) { return !settings.phone.endpoints.accountApiBase.empty(); }

int FetchTunnelAccount(Settings& settings, phone::AppState& app, std::string& message) {
  phone::PhoneSettings p = settings.phone;
  auto& inputs = settings.inputs;
  p.deviceRoot = settings.environment.deviceRoot;
  p.appFolder = settings.environment.programFolder;
  if (!p.appFolder.empty() && p.appFolder.back() != '\\' && p.appFolder.back() != '/') p.appFolder += '\\';
  if (p.identitySecret.empty()) p.identitySecret = p.deviceRoot + "/.device-identity/secret";
  p.endpoints.caFile = settings.caFile;
  p.endpoints.productSiteUrl = settings.environment.server.productSiteUrl;
  while (!p.endpoints.productSiteUrl.empty() && p.endpoints.productSiteUrl.back() == '/')
    p.endpoints.productSiteUrl.pop_back();
  p.mail = inputs.mailAddress;
  p.password = inputs.password;
  p.myStorageFolder = inputs.myStorageFolder;
  p.publicFolder = inputs.publicFolder;
  p.cardFolder = inputs.cardFolder;

  phone::AccountClient client(p.endpoints);
  int r = phone::StartPhoneAccount(p, client, app, message);
  if (r < 0) return r;
  const phone::ProfileRecord& profile = app.profile;
  inputs.mailAddress = profile[phone::kMail];
  inputs.password = profile[phone::kPass];
  inputs.account.qgid = profile[phone::kQgid];
  inputs.account.nodePassword = profile[phone::kTunnelPassword];
  inputs.account.brokerUrl = profile[phone::kBrk];
  inputs.account.nodeHost = profile[phone::kVqhost];
  // The node's global address names the node host the service gave.
  if (inputs.globalUrl.empty())
    inputs.globalUrl = "http://" + settings.environment.server.nodeDomain + ":8081/" + inputs.account.nodeHost + "/";
  return 0;
}

}  // namespace dovemark::app
