#include "app/dovemark/phone_account.h"

#include "app/dovemark/settings.h"

namespace dovemark::app {

bool ApplyAccountApiSetting(phone::PhoneSettings& phone, const std::string& key, const std::string& value) {
  if (key != "accountApiBase" && key != "identitySecret" && key != "brokerEndpoint" && key != "mailRelayBase")
    return false;
  return phone::ApplyPhoneSetting(phone, key, value);
}

bool UsesAccountApi(const Settings& settings) { return !settings.phone.endpoints.accountApiBase.empty(); }

phone::PhoneSettings PhoneSettingsFor(const Settings& settings) {
  phone::PhoneSettings p = settings.phone;
  const auto& inputs = settings.inputs;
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
  return p;
}

}  // namespace dovemark::app
