// What the service is handed before it runs: the tunnel account, the web
// server's log-in, the node's addresses, the served folders and two of the
// profile's options, as one record. The program fills it in one place
// (from the settings file, or from the profile: phone/login_inputs.h) and
// gives it whole with CVanqMain::SetInputs.
#pragma once

#include <string>

namespace dovemark::server {

struct TunnelAccount {
  std::string qgid;          // the tunnel account name
  std::string brokerUrl;
  std::string nodePassword;  // the tunnel password
  std::string nodeHost;      // the node's host name (first path segment of its global URL)
};

struct ServiceInputs {
  TunnelAccount account;
  std::string mailAddress, password;  // also the Basic authorisation's user and password
  std::string localUrl, globalUrl;   // "{port}" in localUrl: the local listener's port
  std::string cardFolder, myStorageFolder, publicFolder;  // phone paths
  int privateMode = 0;                // 1: the tunnel listener opens 8080 only
  std::string adia = "N";             // the profile's flag (profile_flags.h): bring the link up again by itself
};

}  // namespace dovemark::server
