// The phone application's start without screens, for the dovemark
// program until the screens exist: the device identity, the profile with
// its defaults, then the account. A profile that loads is used as it is;
// on a first start (no profile, or one this installation cannot read) the
// account the settings name is checked with requestQgid and, once the
// service accepts it, saved as the new profile. Either way the result is
// a profile whose tunnel account fields (qgid, tunnel password, broker,
// node host) come from the account web API, ready for the service.
//
//   PhoneSettings s;                       // or ApplyPhoneSetting per line
//   AccountClient client(s.endpoints);
//   AppState app;
//   std::string message;
//   int r = StartPhoneAccount(s, client, app, message);
//   if (r < 0) { print message; exit }     // -2 refused, -1 unreachable, -3 local
//   service.SetQgid(app.profile[kQgid]); ...
#pragma once

#include <string>

#include "app/phone/account_client.h"
#include "app/phone/process_objects.h"

namespace dovemark::phone {

// The 16 characters of application data in the device-identity request.
inline constexpr const char kDeviceAppData[] = "DovemarkPhoneApp";

struct PhoneSettings {
  std::string deviceRoot;                        // host folder that stands for the phone's "\"
  std::string appFolder = "\\Program Files\\Dovemark\\";
  std::string identitySecret;                    // host path of the installation's secret
  std::string brokerEndpoint = "https://broker.quexway.example.net/fcgi-bin/broker.fcgi";
  AccountEndpoints endpoints;
  // The account of a first start.
  std::string mail, password, name;
  // Folders of a first start ("" keeps the defaults).
  std::string myStorageFolder, publicFolder, cardFolder;
};

// Applies one "key = value" setting; false when the key is not one of
// these: deviceRoot, appFolder, identitySecret, brokerEndpoint,
// accountApiBase, mailRelayBase, productSiteUrl, productDownloadUrl,
// caFile, account.mail, account.password, account.name,
// folder.MyStorage, folder.public_html, folder.StorageCard.
bool ApplyPhoneSetting(PhoneSettings& settings, const std::string& key, const std::string& value);

// The profile file's host path.
std::string ProfilePath(const PhoneSettings& settings);

// 0: app.profile holds the account and the tunnel account (app.device and
// app.appFolder are filled; the profile was saved on a first start).
// -2: the service refused the account ("Unauthorized account."); -1: it
// could not be asked ("Cannot connect to authorization server"); -3: a
// local failure (no identity, no account to start with). message says
// what happened, for the console.
int StartPhoneAccount(const PhoneSettings& settings, AccountClient& client, AppState& app, std::string& message);

// What a first start without the wizard takes from the settings: the
// account (mail, password, name) and the folders given, applied to
// record. kNoAccount: the settings name no mail and password; kBadValue:
// a value that cannot be a profile value. Either way record is unchanged.
enum class FirstStartAccount { kApplied, kNoAccount, kBadValue };
FirstStartAccount ApplyFirstStartAccount(const PhoneSettings& settings, ProfileRecord& record);

// Creates "Share" and "photos" in the public folder (results ignored).
void CreatePublicSubfolders(const PhoneSettings& settings, const SharedProfile& profile);

}  // namespace dovemark::phone
