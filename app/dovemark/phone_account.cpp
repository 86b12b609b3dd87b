/*
 * Registers the account web API's keys and then completes the phone settings from the service's
 * own keys. AddAccountApiKeys binds each key to a field of the phone settings passed in, so
 * reading the table fills those fields in place. UsesAccountApi only tests whether accountApiBase
 * was set. PhoneSettingsFor copies the phone settings read and then fills the fields that the
 * service's keys hold, with their defaults.
 */
#include "app/dovemark/phone_account.h"

#include "app/dovemark/settings.h"

namespace dovemark::app {

namespace {
// Where the product site keeps its download page.
constexpr const char* kDownloadPage = "/winmobile/download.html";
}  // namespace

void AddAccountApiKeys(SettingsTable& t, phone::PhoneSettings& phone) {
  using T = SettingsTable;
  t.Add("accountApiBase", T::Text(phone.endpoints.accountApiBase),
        "the node service's account web API; set: the phone application runs");
  t.Add("identitySecret", T::Text(phone.identitySecret),
        "host path of the per-install secret that keys the profile (default: under deviceRoot)");
  t.Add("brokerEndpoint", T::Text(phone.brokerEndpoint), "the profile's broker before the first log-in");
  t.Add("mailRelayBase", T::Text(phone.endpoints.mailRelayBase), "the mail relay of the file manager's send");
  t.Add("productDownloadUrl", T::Text(phone.endpoints.productDownloadUrl),
        "the update's download page when the version file names none (default: on productSiteUrl)");
  t.Add("userName", T::Text(phone.name), "the user's name a first start with nobody at the screens saves");
}

bool UsesAccountApi(const Settings& settings) { return !settings.phone.endpoints.accountApiBase.empty(); }

phone::PhoneSettings PhoneSettingsFor(const Settings& settings) {
  phone::PhoneSettings p = settings.phone;
  const auto& inputs = settings.inputs;
  p.deviceRoot = settings.environment.deviceRoot;
  p.appFolder = settings.environment.programFolder;
  // A program folder without a trailing separator gets a backslash, so "App" becomes "App\" while
  // "App/" stays as it is. An empty folder stays empty.
  if (!p.appFolder.empty() && p.appFolder.back() != '\\' && p.appFolder.back() != '/') p.appFolder += '\\';
  // A deviceRoot of "/srv/phone" gives "/srv/phone/.device-identity/secret".
  if (p.identitySecret.empty()) p.identitySecret = p.deviceRoot + "/.device-identity/secret";
  p.endpoints.caFile = settings.caFile;
  p.endpoints.productSiteUrl = settings.environment.server.productSiteUrl;
  // Every trailing slash is dropped so that kDownloadPage joins with a single one: a site ending
  // in "//" loses both.
  while (!p.endpoints.productSiteUrl.empty() && p.endpoints.productSiteUrl.back() == '/')
    p.endpoints.productSiteUrl.pop_back();
  if (p.endpoints.productDownloadUrl.empty())
    p.endpoints.productDownloadUrl = p.endpoints.productSiteUrl + kDownloadPage;
  p.mail = inputs.mailAddress;
  p.password = inputs.password;
  p.myStorageFolder = inputs.myStorageFolder;
  p.publicFolder = inputs.publicFolder;
  p.cardFolder = inputs.cardFolder;
  return p;
}

}  // namespace dovemark::app
