/*
 * Builds the settings file's key table from the service's, the account web API's and the screens'
 * keys, and loads the file against it. LoadSettings reads the file under the trusted-file rule and
 * applies each line that is neither blank nor a comment through the table, where a key may appear
 * only once. It then reads the files the settings name and checks that a file holding a password
 * is not readable by others. It reports all missing essentials together, and last refuses folders
 * that lie inside the public folder. Every reader writes straight into the Settings passed in, so
 * a load that fails can leave it partly filled.
 */
#include "app/dovemark/settings.h"

#include "app/dovemark/phone_account.h"

#include <sstream>

#include "app/server/folder_rule.h"
#include "app/server/placeholder_password.h"
#include "app/server/server_limits.h"
#include "app/server/url_authority.h"
#include "platform/fs/phone_fs.h"
#include "platform/fs/trusted_path.h"
#include "platform/net/tcp_socket.h"

namespace dovemark::app {

namespace {

// Strips blanks, tabs and carriage returns at both ends, e.g. "  a = b \r" becomes "a = b"; a
// string of nothing else gives an empty string.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// The service's keys and the host's: where the device lives, the account
// and tunnel account, folders and URLs, the network, the listeners.
void AddServiceKeys(SettingsTable& t, Settings& c) {
  using T = SettingsTable;
  // The readers keep references into c, so the table these keys go into must not outlive the
  // Settings it reads into.
  auto& env = c.environment;
  auto& s = env.server;
  auto& inputs = c.inputs;
  // Where things live on this machine.
  t.Add("deviceRoot", T::Text(env.deviceRoot), "the host folder that stands for the phone's \\");
  t.Add("programFolder", T::Text(env.programFolder), "phone path of the program folder (system log, registry)");
  t.Add("registryFile", T::Text(env.registryFile), "host path of the registry file (default: in the program folder)");
  t.Add("assetsFrom", T::Text(c.assetsFrom), "host folder copied into .auth where files are missing (default: the one installed with the program)");
  t.Add("createFolders", T::Flag(c.createFolders), "make the configured folders inside the device root (never folders above it)");
  // The account and the tunnel account.
  t.Add("mailAddress", T::Text(inputs.mailAddress), "the account's mail address (the private folders' log-in)");
  // The check runs before the reader: a value PlaceholderPasswordProblem finds a problem with is
  // refused with its message, and the reader only stores values that pass.
  t.Add("password", [](const std::string& v) { return server::PlaceholderPasswordProblem("password", v); },
        T::Text(inputs.password), "the account's password");
  t.Add("qgid", T::Text(inputs.account.qgid), "the tunnel account's name");
  t.Add("nodePassword", [](const std::string& v) { return server::PlaceholderPasswordProblem("nodePassword", v); },
        T::Text(inputs.account.nodePassword), "the tunnel password");
  // When set, LoadSettings replaces nodePassword with this file's first line after the whole file
  // is read, so the file's password wins whatever order the two keys have.
  t.Add("nodePasswordFile", T::Text(c.nodePasswordFile), "a file whose first line is the tunnel password");
  t.Add("brokerUrl", T::Text(inputs.account.brokerUrl), "the broker the tunnel session is asked from");
  t.Add("nodeHost", T::Text(inputs.account.nodeHost), "the node's host name");
  // Folders (phone paths) and URLs.
  t.Add("myStorageFolder", T::Text(inputs.myStorageFolder), "phone path of MyStorage, the private folder");
  t.Add("publicFolder", T::Text(inputs.publicFolder), "phone path of public_html, the public folder");
  t.Add("cardFolder", T::Text(inputs.cardFolder), "phone path of the storage card (empty: none)");
  t.Add("authFolder", T::Text(env.authFolder), "phone path of .auth, the listing page's files");
  t.Add("localUrl", T::Text(inputs.localUrl), "the node's address on the local network");
  // Its authority and port are fields of the login page of their own.
  t.Add("globalUrl", [](const std::string& v) { return server::NodeUrlProblem(v); }, T::Text(inputs.globalUrl),
        "the node's address through the tunnel");
  // Sets privateModeGiven before handing the value to a 0-to-1 number reader; the last argument is
  // the need text a bad value is told.
  t.Add("privateMode",
        [&c, number = T::Number(inputs.privateMode, 0, 1)](const std::string& v) {
          c.privateModeGiven = true;
          return number(v);
        },
        "1: the tunnel listener opens 8080 only (no public website on 80); with the account web API, only how a "
        "new profile starts (1: \"Public mode\" unticked): the Setting page decides from then on",
        "privateMode needs 0 or 1");
  t.Add("adia", T::YesNo(inputs.adia), "Y: bring the internet link up again when the address goes");
  // The value is checked as Y or N through a throwaway string, and only IsFlagOn's answer is kept,
  // as the bool autoStart.
  t.Add("alin",
        [&c](const std::string& v) {
          std::string yesNo;
          if (!T::YesNo(yesNo)(v)) return false;
          c.autoStart = server::IsFlagOn(yesNo);
          return true;
        },
        "Y: connect at start");
  // The tunnel's TLS links.
  t.Add("caFile", T::Text(c.caFile), "PEM trusted for the broker and the session (empty: the system's store)");
  // A 0-to-1 number read into the tunnel environment; a bad value is told the range.
  t.AddNumber("ignoreValidity", env.tunnel.ignoreValidity, 0, 1,
              "1: the session's certificate may be outside its dates (chain and name are checked)");
  // The host's network.
  t.Add("acceptLoopback", T::Flag(c.network.acceptLoopback), "1: a loopback address counts when there is no other");
  // The value is split at blanks, with double quotes keeping blanks inside one word; an open quote
  // makes it a bad value.
  t.Add("connectCommand", T::Arguments(c.network.connectCommand), "brings the internet link up (argument list)");
  t.Add("releaseCommand", T::Arguments(c.network.releaseCommand),
        "releases the link connectCommand brought up (a wireless LAN took over)");
  t.Add("hangUpCommand", T::Arguments(c.network.hangUpCommand),
        "hangs a dial-up link up: {interface} and {address} are replaced");
  t.Add("backlightOffCommand", T::Arguments(c.network.backlightOffCommand), "turns the display's backlight off");
  t.Add("deviceEvents", T::Flag(c.deviceEvents), "follow the kernel's link and address changes");
  // The local listener and the pages.
  t.Add("bind",
        [&s](const std::string& v) {
          // Only a literal IPv4 address passes; the need text below is what a bad value is told.
          if (!platform::net::IsIPv4Address(v)) return false;
          s.bindAddress = v;
          return true;
        },
        "the local listener's address", "bind needs an IPv4 address such as 0.0.0.0 (every interface) or 127.0.0.1");
  t.AddNumber("port", s.port, 0, 65535, "the local listener's port (0: any free one)");
  // Unlike port, port80 also admits -1, e.g. "port80 = -1" passes where "port = -1" is refused.
  t.AddNumber("port80", s.port80, -1, 65535,
              "a second local port served as the public website (0: none, -1: any free one)");
  // Both request time-outs share the server's minimum and maximum.
  t.AddNumber("readTimeoutMs", s.readTimeoutMs, server::kMinRequestTimeoutMs, server::kMaxRequestTimeoutMs,
              "how long a request may take to arrive");
  t.AddNumber("headTimeoutMs", s.headTimeoutMs, server::kMinRequestTimeoutMs, server::kMaxRequestTimeoutMs,
              "how long a request's head may take in all (1 s more per 500 bytes, at most twice this)");
  t.AddNumber("acceptWaitMs", s.acceptWaitMs, 1, 60000, "one accept wait of the listeners");
  t.Add("nodeDomain", T::Text(s.nodeDomain), "the node service's domain");
  t.Add("productSiteUrl", T::Text(s.productSiteUrl), "the product site, linked from the pages");
  t.Add("assetBaseUrl", T::Text(s.assetBaseUrl), "where the listing page loads its files (empty: .auth)");
  t.AddNumber("drainLimitMs", env.drainLimit, 0, 3600000,
              "the orderly stop waits this long for connections, then shuts them down");
}

// The tunnel password: the first line of its file, which the rule of
// trusted files judges as the settings file (trusted_path.h).
bool ReadNodePassword(const std::string& settingsPath, const std::string& file, std::string& password,
                      std::string& error) {
  // ReadTrustedFirstLine writes its own error; a failure only gains the settings path in front, so
  // the message names the file that named the password file.
  if (platform::fs::ReadTrustedFirstLine(file, "nodePasswordFile", "the tunnel password", password, error))
    return true;
  error = settingsPath + ": " + error;
  return false;
}

// A settings file that holds a password (the account's, or the tunnel's
// itself) is kept from other users' reading too. Asked before the
// password file is read.
bool SecretsKeptPrivate(const std::string& path, const struct stat& st, const Settings& c, std::string& error) {
  // With neither password written in the settings file there is nothing to keep private;
  // LoadSettings asks this before reading nodePasswordFile, so a password from that file does not
  // count here.
  if (c.inputs.password.empty() && c.inputs.account.nodePassword.empty()) return true;
  error = platform::fs::SecretReadersProblem(path, st, "a password");
  return error.empty();
}

}  // namespace

// Builds a fresh table whose readers write into settings; the three parts must add disjoint names,
// since Add asserts on a name added twice.
SettingsTable SettingsKeys(Settings& settings) {
  SettingsTable table;
  AddServiceKeys(table, settings);
  AddAccountApiKeys(table, settings.phone);
  AddUiKeys(table, settings.ui);
  return table;
}

bool LoadSettings(const std::string& path, const std::string& example, Settings& c, std::string& error) {
  // Whoever may change the file decides the commands this program runs
  // and the host paths it writes: read only as the rule trusts it.
  const platform::fs::TrustedFile file = platform::fs::ReadTrustedFile(path, "the program's settings");
  if (!file.read) {
    // refused means the trust rule turned the file down and its message stands alone; any other
    // failure is reported as a plain read error with the path.
    error = file.refused ? file.said : "cannot read " + path + ": " + file.said;
    return false;
  }
  std::istringstream in(file.text);
  auto& env = c.environment;
  auto& inputs = c.inputs;
  // The table is built anew for each load, its readers bound to c.
  const SettingsTable keys = SettingsKeys(c);
  std::string line;
  int lineNumber = 0;
  // setOn remembers the line on which each key was set, so a second setting of the same key fails
  // with SetOn's message.
  server::KeyLines setOn;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string t = Trim(line);
    // Skips blank lines and lines whose first non-blank character is #; a # after a value stays
    // part of the value.
    if (t.empty() || t[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = where + "expected key = value, got \"" + t + "\"";
      return false;
    }
    const std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    if (std::string twice = setOn.SetOn(key, lineNumber); !twice.empty()) {
      error = where + twice;
      return false;
    }
    if (std::string why; !keys.Apply(key, value, why)) {
      error = where + why;
      return false;
    }
  }
  // The CA file is read after the loop, so the caFile line may stand anywhere in the file; its
  // text goes into the tunnel's environment.
  if (!c.caFile.empty() && !platform::fs::ReadWholeFile(c.caFile, env.tunnel.caText)) {
    error = path + ": cannot read caFile " + c.caFile;
    return false;
  }
  // Uses the stat taken by the trusted read, so the file judged is the one whose text was parsed.
  if (!SecretsKeptPrivate(path, file.st, c, error)) return false;
  if (!c.nodePasswordFile.empty() && !ReadNodePassword(path, c.nodePasswordFile, inputs.account.nodePassword, error))
    return false;
  // What is missing, in the words of what it is for.
  std::string missing;
  // Joins every missing item with "; ", so one error names them all.
  auto lacks = [&missing](const std::string& what) { missing += (missing.empty() ? "" : "; ") + what; };
  // Without an account web API, one's own tunnel account needs both qgid and brokerUrl; the
  // message names qgid when it is empty, otherwise brokerUrl.
  if (!UsesAccountApi(c) && (inputs.account.qgid.empty() || inputs.account.brokerUrl.empty()))
    lacks(std::string(inputs.account.qgid.empty() ? "qgid" : "brokerUrl") +
          " is not set, so there is no account to connect with: set accountApiBase (the node service's account "
          "web API, which gives the tunnel account for mailAddress and password), or qgid and brokerUrl (a tunnel "
          "account of your own)");
  if (inputs.myStorageFolder.empty())
    lacks("myStorageFolder is not set, so there is no private folder to serve: set it to a phone path such as "
          "\\My Documents\\MyStorage\\");
  if (!missing.empty()) {
    error = path + ": " + missing + " (" + example + " lists every setting)";
    return false;
  }
  // Checked before any folder is made, so the paths are compared as they
  // will be.
  const std::string inside = server::LogInFolderInPublic(
      platform::fs::PhoneFs(env.deviceRoot), inputs.publicFolder,
      {{"myStorageFolder", inputs.myStorageFolder}, {"cardFolder", inputs.cardFolder}, {"cardRoot", c.ui.app.cardRoot}});
  // LogInFolderInPublic returns the label of a listed folder that lies inside publicFolder, or
  // empty when none does; the label picks the value the message quotes.
  if (!inside.empty()) {
    const std::string value = inside == "myStorageFolder" ? inputs.myStorageFolder
                              : inside == "cardFolder"    ? inputs.cardFolder
                                                          : c.ui.app.cardRoot;
    error = path + ": " + inside + " (" + value + ") lies inside publicFolder (" + inputs.publicFolder +
            "): the public website serves publicFolder to anyone, so its files (the access log among them) would "
            "be served without a log-in; choose folders apart";
    return false;
  }
  return true;
}

}  // namespace dovemark::app
