// The dovemark program's settings file: "key = value" lines, "#" comments.
// With an account web API (accountApiBase) the screens and the log-in
// thread get the service's account from it; without one this file hands
// the service its inputs. Every key is declared once, in the key table
// (settings_table.h) by the part it belongs to; dovemark.conf.example
// lists every key.
#pragma once

#include <string>
#include <vector>

#include "app/dovemark/phone_program.h"
#include "app/dovemark/settings_table.h"
#include "app/phone/phone_start.h"
#include "app/server/service/vanq_main.h"
#include "platform/netinfo/network_helper.h"

namespace dovemark::app {

struct Settings {
  server::ServiceEnvironment environment;
  server::ServiceInputs inputs;
  platform::netinfo::NetworkSettings network;
  std::string caFile;            // read into environment.tunnel.caText
  std::string nodePasswordFile;  // first line: the tunnel password (kept out of this file)
  std::string assetsFrom;        // host folder copied into ".auth" where files are missing
  bool createFolders = true;     // make the configured folders under the device root
  bool autoStart = true;         // "alin": connect at once
  bool deviceEvents = true;      // follow the kernel's link and address changes
  bool privateModeGiven = false; // privateMode was set (with the screens it is only a new profile's public mode)
  // With accountApiBase set, the tunnel account comes from the account web
  // API (phone_account.h) and qgid, brokerUrl and the node password are
  // not needed here.
  phone::PhoneSettings phone = [] {
    phone::PhoneSettings p;
    p.endpoints.accountApiBase.clear();  // none unless the settings name one
    p.endpoints.productDownloadUrl.clear();  // unless set: the product site's own
    return p;
  }();
  // The screens (phone_program.h), used with an account web API.
  UiSettings ui;
};

// False with a message naming the file and line when the file cannot be
// read, a line is not understood, a value is bad or a key is set twice;
// the files the settings name (CA, password) are read here too. example:
// the settings example the messages point to (the installed one, or the
// sources' in a build tree).
bool LoadSettings(const std::string& path, const std::string& example, Settings& out, std::string& error);

// Every key of the settings file, reading into settings.
SettingsTable SettingsKeys(Settings& settings);

}  // namespace dovemark::app
