#include "app/dovemark/phone_account.h"

#include "app/dovemark/settings.h"

namespace dovemark::app {

void AddAccountApiKeys(SettingsTable& t, phone::PhoneSettings& phone) {
  using T = SettingsTable;
  t.Add("accountApiBase", T::Text(phone.endpoints.accountApiBase),
        "the node service's account web API; set: the phone application runs");
  t.Add("identitySecret", T::Text(phone.identitySecret),
        "host path of the per-install secret that keys the profile (default: under deviceRoot)");
  t.Add("brokerEndpoint", T::Text(phone.brokerEndpoint), "the profile's broker before the first log-in");
  t.Add("mailRelayBase", T::Text(phone.endpoints.mailRelayBase), "the mail relay of the file manager's send");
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
