#include "app/dovemark/settings.h"

#include "app/dovemark/phone_account.h"

#include <fstream>
#include <functional>
#include <map>

#include "platform/fs/phone_fs.h"

namespace dovemark::app {

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool ToInt(const std::string& v, int& out, int min, int max) {
  try {
    size_t used = 0;
    const long n = std::stol(v, &used);
    if (used != v.size() || n < min || n > max) return false;
    out = static_cast<int>(n);
    return true;
  } catch (...) {
    return false;
  }
}

bool ToFlag(const std::string& v, bool& out) {
  if (v == "1" || v == "Y" || v == "yes") return out = true, true;
  if (v == "0" || v == "N" || v == "no") return out = false, true;
  return false;
}

// "Y" and "N", the profile's flag texts.
bool ToYesNo(const std::string& v, std::string& out) {
  if (v != "Y" && v != "N") return false;
  out = v;
  return true;
}

}  // namespace

bool SplitArguments(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) out.push_back(word);
  return true;
}

bool LoadSettings(const std::string& path, Settings& c, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  auto& env = c.environment;
  auto& s = env.server;
  auto& inputs = c.inputs;
  int drainMs = static_cast<int>(env.drainLimit.count());
  int ignoreValidity = env.tunnel.ignoreValidity;
  using Setter = std::function<bool(const std::string&)>;
  auto text = [](std::string& field) -> Setter { return [&field](const std::string& v) { field = v; return true; }; };
  auto number = [](int& field, int min, int max) -> Setter {
    return [&field, min, max](const std::string& v) { return ToInt(v, field, min, max); };
  };
  auto flag = [](bool& field) -> Setter { return [&field](const std::string& v) { return ToFlag(v, field); }; };
  auto command = [](std::vector<std::string>& field) -> Setter {
    return [&field](const std::string& v) { return SplitArguments(v, field); };
  };
  const std::map<std::string, Setter> keys = {
      // Where things live on this machine.
      {"deviceRoot", text(env.deviceRoot)},
      {"programFolder", text(env.programFolder)},
      {"registryFile", text(env.registryFile)},
      {"assetsFrom", text(c.assetsFrom)},
      {"createFolders", flag(c.createFolders)},
      // The account and the tunnel account.
      {"mailAddress", text(inputs.mailAddress)},
      {"password", text(inputs.password)},
      {"qgid", text(inputs.account.qgid)},
      {"nodePassword", text(inputs.account.nodePassword)},
      {"nodePasswordFile", text(c.nodePasswordFile)},
      {"brokerUrl", text(inputs.account.brokerUrl)},
      {"nodeHost", text(inputs.account.nodeHost)},
      // Folders (phone paths) and URLs.
      {"myStorageFolder", text(inputs.myStorageFolder)},
      {"publicFolder", text(inputs.publicFolder)},
      {"cardFolder", text(inputs.cardFolder)},
      {"authFolder", text(env.authFolder)},
      {"localUrl", text(inputs.localUrl)},
      {"globalUrl", text(inputs.globalUrl)},
      {"privateMode",
       [&](const std::string& v) {
         c.privateModeGiven = true;
         return ToInt(v, inputs.privateMode, 0, 1);
       }},
      {"adia", [&](const std::string& v) { return ToYesNo(v, inputs.adia); }},
      {"alin",
       [&](const std::string& v) {
         std::string yesNo;
         if (!ToYesNo(v, yesNo)) return false;
         c.autoStart = yesNo == "Y";
         return true;
       }},
      // The tunnel's TLS links.
      {"caFile", text(c.caFile)},
      {"ignoreValidity", number(ignoreValidity, 0, 1)},
      // The host's network.
      {"acceptLoopback", flag(c.network.acceptLoopback)},
      {"connectCommand", command(c.network.connectCommand)},
      {"releaseCommand", command(c.network.releaseCommand)},
      {"hangUpCommand", command(c.network.hangUpCommand)},
      {"backlightOffCommand", command(c.network.backlightOffCommand)},
      {"deviceEvents", flag(c.deviceEvents)},
      // The local listener and the pages.
      {"bind", text(s.bindAddress)},
      {"port", number(s.port, 0, 65535)},
      {"port80", number(s.port80, -1, 65535)},
      {"readTimeoutMs", number(s.readTimeoutMs, 1, 3600000)},
      {"acceptWaitMs", number(s.acceptWaitMs, 1, 60000)},
      {"nodeDomain", text(s.nodeDomain)},
      {"productSiteUrl", text(s.productSiteUrl)},
      {"assetBaseUrl", text(s.assetBaseUrl)},
      {"drainLimitMs", number(drainMs, 0, 3600000)},
  };
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = where + "expected key = value, got \"" + t + "\"";
      return false;
    }
    const std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    const auto it = keys.find(key);
    if (it == keys.end() && ApplyAccountApiSetting(c.phone, key, value)) continue;
    if (std::string why; it == keys.end() && ApplyUiSetting(c.ui, key, value, why)) {
      if (!why.empty()) {
        error = where + why + ", not \"" + value + "\"";
        return false;
      }
      continue;
    }
    if (it == keys.end()) {
      error = where + "unknown setting \"" + key + "\"";
      return false;
    }
    if (!it->second(value)) {
      error = where + "bad value for " + key + ": \"" + value + "\"";
      return false;
    }
  }
  env.drainLimit = std::chrono::milliseconds(drainMs);
  env.tunnel.ignoreValidity = ignoreValidity;
  if (!c.caFile.empty() && !platform::fs::ReadWholeFile(c.caFile, env.tunnel.caText)) {
    error = path + ": cannot read caFile " + c.caFile;
    return false;
  }
  if (!c.nodePasswordFile.empty()) {
    std::string secret;
    if (!platform::fs::ReadWholeFile(c.nodePasswordFile, secret)) {
      error = path + ": cannot read nodePasswordFile " + c.nodePasswordFile;
      return false;
    }
    inputs.account.nodePassword = secret.substr(0, secret.find_first_of("\r\n"));
  }
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"qgid", &inputs.account.qgid},
                                   {"brokerUrl", &inputs.account.brokerUrl},
                                   {"myStorageFolder", &inputs.myStorageFolder}}) {
    const bool fromAccountApi = UsesAccountApi(c) && std::string(key) != "myStorageFolder";
    if (value->empty() && !fromAccountApi) {
      error = path + ": " + key + " is not set";
      return false;
    }
  }
  return true;
}

}  // namespace dovemark::app
