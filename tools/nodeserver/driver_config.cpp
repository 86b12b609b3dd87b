#include "tools/nodeserver/driver_config.h"

#include <fstream>
#include <functional>
#include <map>

#include "app/server/folder_rule.h"
#include "app/server/server_limits.h"
#include "app/server/url_authority.h"

namespace nodeserver {

namespace {
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool ToInt(const std::string& v, int& out) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used != v.size()) return false;
    out = n;
    return true;
  } catch (...) {
    return false;
  }
}

// The program's range for the read and head time-outs: one configuration
// means the same to both.
bool ToRequestTimeout(const std::string& v, int& out) {
  int n = 0;
  if (!ToInt(v, n) || n < dovemark::server::kMinRequestTimeoutMs || n > dovemark::server::kMaxRequestTimeoutMs)
    return false;
  out = n;
  return true;
}
}  // namespace

bool LoadDriverConfig(const std::string& path, DriverConfig& c, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  auto& a = c.account;
  auto& s = c.settings;
  std::map<std::string, std::function<bool(const std::string&)>> keys = {
      {"deviceRoot", [&](const std::string& v) { c.deviceRoot = v; return true; }},
      {"programFolder", [&](const std::string& v) { c.programFolder = v; return true; }},
      {"assetsFrom", [&](const std::string& v) { c.assetsFrom = v; return true; }},
      {"createFolders", [&](const std::string& v) { c.createFolders = v == "1" || v == "yes"; return true; }},
      {"user", [&](const std::string& v) { a.mailAddress = v; return true; }},
      {"password", [&](const std::string& v) { a.password = v; return true; }},
      {"nodeHost", [&](const std::string& v) { a.nodeHost = v; return true; }},
      {"localUrl", [&](const std::string& v) { a.localUrl = v; return true; }},
      {"globalUrl", [&](const std::string& v) { a.globalUrl = v; return dovemark::server::HttpUrlPortIsValid(v); }},
      {"privateMode", [&](const std::string& v) { return ToInt(v, a.privateMode); }},
      {"folder.MyStorage", [&](const std::string& v) { a.myStorageFolder = v; return true; }},
      {"folder.public_html", [&](const std::string& v) { a.publicFolder = v; return true; }},
      {"folder.StorageCard", [&](const std::string& v) { a.cardFolder = v; return true; }},
      {"folder.auth", [&](const std::string& v) { a.authFolder = v; return true; }},
      {"nodeDomain", [&](const std::string& v) { s.nodeDomain = v; return true; }},
      {"productSiteUrl", [&](const std::string& v) { s.productSiteUrl = v; return true; }},
      {"assetBaseUrl", [&](const std::string& v) { s.assetBaseUrl = v; return true; }},
      {"bind", [&](const std::string& v) { s.bindAddress = v; return true; }},
      {"port", [&](const std::string& v) { return ToInt(v, s.port); }},
      {"port80", [&](const std::string& v) { return ToInt(v, s.port80); }},
      {"readTimeoutMs", [&](const std::string& v) { return ToRequestTimeout(v, s.readTimeoutMs); }},
      {"headTimeoutMs", [&](const std::string& v) { return ToRequestTimeout(v, s.headTimeoutMs); }},
      {"acceptWaitMs", [&](const std::string& v) { return ToInt(v, s.acceptWaitMs) && s.acceptWaitMs > 0; }},
      {"tunnel", [&](const std::string& v) { c.tunnel.enabled = v == "1" || v == "yes"; return true; }},
      {"tunnelBroker", [&](const std::string& v) { c.tunnel.brokerUri = v; return true; }},
      {"tunnelCaFile", [&](const std::string& v) { c.tunnel.caFile = v; return true; }},
      {"tunnelAccount", [&](const std::string& v) { c.tunnel.account = v; return true; }},
      {"tunnelPasswordFile", [&](const std::string& v) { c.tunnel.passwordFile = v; return true; }},
      {"tunnelSessionSsl", [&](const std::string& v) { return ToInt(v, c.tunnel.sessionSsl); }},
      {"tunnelSessionCipher", [&](const std::string& v) { c.tunnel.sessionCipher = v; return true; }},
      {"tunnelRetryMs", [&](const std::string& v) { return ToInt(v, c.tunnel.retryMs) && c.tunnel.retryMs > 0; }},
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected key = value";
      return false;
    }
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    auto it = keys.find(key);
    if (it == keys.end()) {
      error = path + ":" + std::to_string(number) + ": unknown key " + key;
      return false;
    }
    if (!it->second(value)) {
      error = path + ":" + std::to_string(number) + ": bad value for " + key;
      return false;
    }
  }
  if (c.tunnel.enabled && (c.tunnel.brokerUri.empty() || c.tunnel.account.empty() || c.tunnel.passwordFile.empty())) {
    error = path + ": tunnel = 1 needs tunnelBroker, tunnelAccount and tunnelPasswordFile";
    return false;
  }
  const std::string inside = dovemark::server::LogInFolderInPublic(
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
