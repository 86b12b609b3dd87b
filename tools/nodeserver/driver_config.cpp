#include "tools/nodeserver/driver_config.h"

#include <sstream>
#include <functional>
#include <map>

#include "app/server/folder_rule.h"
#include "app/server/placeholder_password.h"
#include "app/server/server_limits.h"
#include "app/server/setting_number.h"
#include "app/server/url_authority.h"
#include "platform/fs/trusted_path.h"

namespace nodeserver {

namespace {

using dovemark::server::NumberNeed;
using dovemark::server::ParseNumber;

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// A key's reader: empty when the value is taken, else what the key needs
// ("port needs ...").
using Reader = std::function<std::string(const std::string& value)>;

Reader Text(std::string& field) {
  return [&field](const std::string& v) {
    field = v;
    return std::string();
  };
}

// The program's ranges where the program has the key, so that one
// configuration means the same to both.
Reader Number(const std::string& name, int& field, long long min, long long max) {
  return [&field, need = NumberNeed(name, min, max), min, max](const std::string& v) {
    long long n = 0;
    if (!ParseNumber(v, min, max, n)) return need;
    field = static_cast<int>(n);
    return std::string();
  };
}

Reader Flag(const std::string& name, bool& field) {
  return [&field, name](const std::string& v) {
    if (v == "1" || v == "yes" || v == "Y") return field = true, std::string();
    if (v == "0" || v == "no" || v == "N") return field = false, std::string();
    return name + " needs 1 (or yes) or 0 (or no)";
  };
}

// The configuration's own folder, for a relative assetsFrom.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A configuration that holds a password is kept from other users'
// reading too, and so is the tunnel's password file, which must be
// readable here before anything starts; both as the rule of trusted
// files has them (trusted_path.h).
bool SecretsKeptPrivate(const std::string& path, const struct stat& st, bool holdsPassword,
                        const TunnelConfig& tunnel, std::string& error) {
  if (holdsPassword) {
    if (std::string open = platform::fs::SecretReadersProblem(path, st, "a password"); !open.empty()) {
      error = open;
      return false;
    }
  }
  if (!tunnel.enabled) return true;
  std::string password;
  if (!platform::fs::ReadTrustedFirstLine(tunnel.passwordFile, "tunnelPasswordFile", "the tunnel password", password,
                                          error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace

bool LoadDriverConfig(const std::string& path, DriverConfig& c, std::string& error) {
  // Whoever may change the file decides the commands the driver runs
  // and the host paths it writes: read only as the rule trusts it.
  const platform::fs::TrustedFile file = platform::fs::ReadTrustedFile(path, "the driver's configuration");
  if (!file.read) {
    error = file.refused ? file.said : "cannot read " + path + ": " + file.said;
    return false;
  }
  std::istringstream in(file.text);
  namespace server = dovemark::server;
  auto& a = c.account;
  auto& s = c.settings;
  auto& tunnel = c.tunnel;
  const std::map<std::string, Reader> keys = {
      {"deviceRoot", Text(c.deviceRoot)},
      {"programFolder", Text(c.programFolder)},
      {"assetsFrom", Text(c.assetsFrom)},
      {"createFolders", Flag("createFolders", c.createFolders)},
      {"user", Text(a.mailAddress)},
      {"password",
       [&a](const std::string& v) {
         std::string why = server::PlaceholderPasswordProblem("password", v);
         if (why.empty()) a.password = v;
         return why;
       }},
      {"nodeHost", Text(a.nodeHost)},
      {"localUrl", Text(a.localUrl)},
      {"globalUrl",
       [&a](const std::string& v) {
         std::string why = server::NodeUrlProblem(v);
         if (why.empty()) a.globalUrl = v;
         return why;
       }},
      {"privateMode", Number("privateMode", a.privateMode, 0, 1)},
      {"folder.MyStorage", Text(a.myStorageFolder)},
      {"folder.public_html", Text(a.publicFolder)},
      {"folder.StorageCard", Text(a.cardFolder)},
      {"folder.auth", Text(a.authFolder)},
      {"nodeDomain", Text(s.nodeDomain)},
      {"productSiteUrl", Text(s.productSiteUrl)},
      {"assetBaseUrl", Text(s.assetBaseUrl)},
      {"bind", Text(s.bindAddress)},
      {"port", Number("port", s.port, 0, 65535)},
      {"port80", Number("port80", s.port80, -1, 65535)},
      {"readTimeoutMs",
       Number("readTimeoutMs", s.readTimeoutMs, server::kMinRequestTimeoutMs, server::kMaxRequestTimeoutMs)},
      {"headTimeoutMs",
       Number("headTimeoutMs", s.headTimeoutMs, server::kMinRequestTimeoutMs, server::kMaxRequestTimeoutMs)},
      {"acceptWaitMs", Number("acceptWaitMs", s.acceptWaitMs, 1, 60000)},
      {"tunnel", Flag("tunnel", tunnel.enabled)},
      {"tunnelBroker", Text(tunnel.brokerUri)},
      {"tunnelCaFile", Text(tunnel.caFile)},
      {"tunnelAccount", Text(tunnel.account)},
      {"tunnelPasswordFile", Text(tunnel.passwordFile)},
      {"tunnelSessionSsl", Number("tunnelSessionSsl", tunnel.sessionSsl, 0, 1)},
      {"tunnelSessionCipher", Text(tunnel.sessionCipher)},
      {"tunnelRetryMs", Number("tunnelRetryMs", tunnel.retryMs, 1, 3600000)},
  };
  server::KeyLines setOn;
  std::string line;
  int number = 0;
  bool holdsPassword = false;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = where + "expected key = value";
      return false;
    }
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    auto it = keys.find(key);
    if (it == keys.end()) {
      error = where + "unknown key " + key;
      return false;
    }
    if (std::string twice = setOn.SetOn(key, number); !twice.empty()) {
      error = where + twice;
      return false;
    }
    if (const std::string need = it->second(value); !need.empty()) {
      error = where + "bad value for " + key + ": \"" + value + "\" (" + need + ")";
      return false;
    }
    if (key == "password" && !value.empty()) holdsPassword = true;
  }
  // Without one of its own, the node's address through the tunnel is the
  // node service's, which follows nodeHost, as the program's is.
  if (a.globalUrl.empty() && !a.nodeHost.empty() && !s.nodeDomain.empty())
    a.globalUrl = "http://" + s.nodeDomain + ":8081/" + a.nodeHost + "/";
  // Taken from the configuration's folder, not from wherever the driver
  // is started, so that the example's works from anywhere.
  if (!c.assetsFrom.empty() && c.assetsFrom[0] != '/') c.assetsFrom = FolderOf(path) + "/" + c.assetsFrom;
  if (tunnel.enabled && (tunnel.brokerUri.empty() || tunnel.account.empty() || tunnel.passwordFile.empty())) {
    error = path + ": tunnel = 1 needs tunnelBroker, tunnelAccount and tunnelPasswordFile";
    return false;
  }
  if (!SecretsKeptPrivate(path, file.st, holdsPassword, tunnel, error)) return false;
  const std::string inside = server::LogInFolderInPublic(
      platform::fs::PhoneFs(c.deviceRoot), a.publicFolder,
      {{"folder.MyStorage", a.myStorageFolder}, {"folder.StorageCard", a.cardFolder}});
  if (!inside.empty()) {
    error = path + ": " + inside + " (" + (inside == "folder.MyStorage" ? a.myStorageFolder : a.cardFolder) +
            ") lies inside folder.public_html (" + a.publicFolder +
            "): the public website serves folder.public_html to anyone, so its files (the access log among them) "
            "would be served without a log-in; choose folders apart";
    return false;
  }
  return true;
}

}  // namespace nodeserver
