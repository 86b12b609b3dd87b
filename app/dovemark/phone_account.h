// The account web API's settings. When the settings name one
// (accountApiBase), the program runs the phone application: its start-up
// and log-in thread take the tunnel account from the API, with the
// profile's account or, on a first start, the one the wizard (or, with
// nobody at the screens, the settings) gives. Without one the settings'
// tunnel account is used as it stands.
#pragma once

#include <string>

#include "app/dovemark/settings_table.h"
#include "app/phone/phone_start.h"

namespace dovemark::app {

struct Settings;

// Adds "accountApiBase", "identitySecret" (default: a file under the
// device root, outside the served folders), "brokerEndpoint" (the
// profile's default broker), "mailRelayBase", "productDownloadUrl"
// (default: the product site's download page) and "userName" (the name
// of a first start without the wizard), read into the phone settings.
// The device root, program folder, caFile, mail address, password,
// folders and product site come from the service's keys
// (PhoneSettingsFor).
void AddAccountApiKeys(SettingsTable& table, phone::PhoneSettings& phone);

bool UsesAccountApi(const Settings& settings);

// The phone application's settings, completed from the program's: device
// root, program folder, identity secret, trust anchors, product site and
// its download page, and the account and folders of a first start.
phone::PhoneSettings PhoneSettingsFor(const Settings& settings);

}  // namespace dovemark::app
