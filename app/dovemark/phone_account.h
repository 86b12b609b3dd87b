// The account web API's settings. When the settings name one
// (accountApiBase), the program runs the phone application: its start-up
// and log-in thread take the tunnel account from the API, with the
// profile's account or, on a first start, the one the wizard (or, with
// nobody at the screens, the settings) gives. Without one the settings'
// tunnel account is used as it stands.
#pragma once

#include <string>

#include "app/phone/phone_start.h"

namespace dovemark::app {

struct Settings;

// Reads "accountApiBase", "identitySecret" (default: a file under the
// device root, outside the served folders), "brokerEndpoint" (the
// profile's default broker) and "mailRelayBase" into the phone settings;
// false for any other key. The device root, program folder, caFile,
// account, folders and product site come from the settings' own keys.
bool ApplyAccountApiSetting(phone::PhoneSettings& phone, const std::string& key, const std::string& value);

bool UsesAccountApi(const Settings& settings);

// The phone application's settings, completed from the program's: device
// root, program folder, identity secret, trust anchors, product site, and
// the account and folders of a first start.
phone::PhoneSettings PhoneSettingsFor(const Settings& settings);

}  // namespace dovemark::app
