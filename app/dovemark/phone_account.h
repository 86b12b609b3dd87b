// The tunnel account from the node service's account web API, as the
// log-in thread gets it at every start: with the profile's account, or,
// on a first start (no profile this installation can read), with the
// account the settings name, which is checked and then saved as the
// profile. Used when the settings name an account web API
// (accountApiBase); without one the settings' tunnel account is used as
// it stands.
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

// 0: settings.inputs holds the account and the tunnel account (qgid,
// tunnel password, broker, node host) from the API. Otherwise the
// start's result (-1 unreachable, -2 refused, -3 local failure) and the
// message to show; nothing is saved then.
int FetchTunnelAccount(Settings& settings, phone::AppState& app, std::string& message);

}  // namespace dovemark::app
