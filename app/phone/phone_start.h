// What the phone application's start-up takes from the program's
// settings (PhoneSettings: where the device and the program folder are,
// the installation's identity secret, the endpoints, and the account and
// folders of a first start with nobody at the screens), the profile
// file's place, and the two steps of the start-up that need no screen:
// the settings' account applied as a first start's, and the public
// subfolders. The settings file fills PhoneSettings through the
// program's one key table (app/dovemark/settings_table.h).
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

// The profile file's host path.
std::string ProfilePath(const PhoneSettings& settings);

// What a first start without the wizard takes from the settings: the
// account (mail, password, name) and the folders given, applied to
// record. kNoAccount: the settings name no mail and password; kBadValue:
// a value that cannot be a profile value. Either way record is unchanged.
enum class FirstStartAccount { kApplied, kNoAccount, kBadValue };
FirstStartAccount ApplyFirstStartAccount(const PhoneSettings& settings, ProfileRecord& record);

// Creates "Share" and "photos" in the public folder (results ignored),
// never through a link on the way to it.
void CreatePublicSubfolders(const PhoneSettings& settings, const SharedProfile& profile);

}  // namespace dovemark::phone
