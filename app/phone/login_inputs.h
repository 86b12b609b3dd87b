// What the log-in thread hands the service, made in one place from the
// profile (after the account request filled its tunnel fields) and the
// settings: the tunnel account, the web server's log-in, the folders, the
// node's two addresses, the private mode (the profile's public mode alone)
// and the automatic dial-up.
#pragma once

#include <string>

#include "app/phone/profile_record.h"
#include "app/server/service/service_inputs.h"

namespace dovemark::phone {

// The node's address through the tunnel: "http://DOMAIN:8081/VQHOST/".
std::string GlobalUrl(const std::string& nodeDomain, const std::string& vqhost);
// Its address on the local network: "http://ADDRESS:PORT/VQHOST/"; port 0
// (one the system chooses) gives "{port}", which the service fills in
// once its listener is bound.
std::string LocalUrl(const std::string& localAddress, int port, const std::string& vqhost);

struct LoginSettings {
  std::string cardRoot;  // the storage card found, used when the profile names none
  std::string nodeDomain;
  std::string localAddress;
  int localPort = 8080;
  // The addresses when a setting gives them (a demo reached through a
  // forward); empty: built from the above.
  std::string localUrl, globalUrl;
};

server::ServiceInputs ServiceInputsFor(const ProfileRecord& profile, const LoginSettings& settings);

// The folder the service serves as "StorageCard": the profile's card
// folder when it names one, else the storage card found ("" for none).
std::string CardFolderFor(const ProfileRecord& profile, const std::string& cardRoot);

}  // namespace dovemark::phone
