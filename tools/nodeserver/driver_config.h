// The driver's configuration file: "key = value" lines, "#" comments.
// See nodeserver.conf.example for every key.
#pragma once

#include <string>

#include "app/server/server_settings.h"
#include "app/server/server_setup.h"

namespace nodeserver {

// The optional tunnel listener: the node server also serves inside the
// tunnel, on the SDK's sockets (port 8080, and 80 unless in private mode).
struct TunnelConfig {
  bool enabled = false;
  std::string brokerUri;          // e.g. http://127.0.0.1:PORT/ of the stand-in's broker
  std::string caFile;             // PEM trusted for the broker and the session (empty: the defaults)
  std::string account;            // the node's tunnel account
  std::string passwordFile;       // first line: the tunnel password (kept out of this file)
  int sessionSsl = 1;             // the session over TLS
  std::string sessionCipher;      // empty: the client's default list
  int retryMs = 2000;             // pause before connecting again after a failure or a loss
};

struct DriverConfig {
  std::string deviceRoot = ".";  // host folder that stands for the phone's "\"
  std::string programFolder = "\\Program Files\\Dovemark\\";
  std::string assetsFrom;        // host folder whose files are copied into ".auth" when absent
                                 // (a relative one is taken from the configuration file's folder)
  bool createFolders = true;     // create the configured folders under the device root
  dovemark::server::ServerAccount account;
  dovemark::server::ServerSettings settings;
  TunnelConfig tunnel;
};

// False with a message naming the line when the file cannot be read, a
// line is not understood, a value is bad (the value and what the key needs
// are said; the settings example's placeholder password is bad) or a key
// is set twice (both lines are named); also when the file or the tunnel's
// password file is not trusted (platform/fs/trusted_path.h: another
// user's, one others may write, one on a way another user controls, or
// one holding a password that others may read), and when the password
// file cannot be read or its first line is empty.
bool LoadDriverConfig(const std::string& path, DriverConfig& out, std::string& error);

}  // namespace nodeserver
