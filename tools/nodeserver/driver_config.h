// The driver's configuration file: "key = value" lines, "#" comments.
// See nodeserver.conf.example for every key.
#pragma once

#include <string>

#include "app/server/server_settings.h"
#include "app/server/server_setup.h"

namespace nodeserver {

struct DriverConfig {
  std::string deviceRoot = ".";  // host folder that stands for the phone's "\"
  std::string programFolder = "\\Program Files\\Dovemark\\";
  std::string assetsFrom;        // host folder whose files are copied into ".auth" when absent
  bool createFolders = true;     // create the configured folders under the device root
  dovemark::server::ServerAccount account;
  dovemark::server::ServerSettings settings;
};

// False with a message naming the line when the file cannot be read or a
// line is not understood.
bool LoadDriverConfig(const std::string& path, DriverConfig& out, std::string& error);

}  // namespace nodeserver
