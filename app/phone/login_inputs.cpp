/*
 * Turns a profile record and log-in settings into the service's inputs. It copies the tunnel
 * account and folders, and takes each node address from the settings when they give one, else
 * builds it from the domain, address, port and vqhost.
 */
#include "app/phone/login_inputs.h"

namespace dovemark::phone {

std::string GlobalUrl(const std::string& nodeDomain, const std::string& vqhost) {
  return "http://" + nodeDomain + ":8081/" + vqhost + "/";
}

std::string LocalUrl(const std::string& localAddress, int port, const std::string& vqhost) {
  return "http://" + localAddress + ":" + (port ? std::to_string(port) : std::string("{port}")) + "/" + vqhost + "/";
}

std::string CardFolderFor(const ProfileRecord& p, const std::string& cardRoot) {
  // An empty card field falls back to the storage card found.
  return p[kCard].empty() ? cardRoot : p[kCard];
}

server::ServiceInputs ServiceInputsFor(const ProfileRecord& p, const LoginSettings& s) {
  server::ServiceInputs in;
  in.account.qgid = p[kQgid];
  in.account.nodePassword = p[kTunnelPassword];
  in.account.nodeHost = p[kVqhost];
  in.account.brokerUrl = p[kBrk];
  in.cardFolder = CardFolderFor(p, s.cardRoot);
  in.myStorageFolder = p[kMySt];
  in.publicFolder = p[kPubi];
  in.mailAddress = p[kMail];
  in.password = p[kPass];
  in.adia = p[kAdia];
  // A non-empty setting wins over the address built from the domain and vqhost.
  in.globalUrl = !s.globalUrl.empty() ? s.globalUrl : GlobalUrl(s.nodeDomain, p[kVqhost]);
  in.localUrl = !s.localUrl.empty() ? s.localUrl : LocalUrl(s.localAddress, s.localPort, p[kVqhost]);
  // Only "N" closes port 80: any other text leaves the public website on.
  in.privateMode = p.IsOff(kWebp) ? 1 : 0;
  return in;
}

}  // namespace dovemark::phone
