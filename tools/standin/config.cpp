// Reading settings: one "key = value" at a time, from files and flags.
#include "tools/standin/config.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "tools/standin/account_book.h"

namespace qxstandin {
namespace {

// This table is indexed by the Step value, so its order must follow the Step enum; stepName and
// stepFromName both rely on that.
constexpr const char* kStepNames[kStepCount] = {"banner", "UA",      "USER",   "PASS",    "SESSION",
                                                 "ROUTE",  "IPADDR",  "HWADDR", "DNSADDR", "LINK"};

// CR is stripped too, so lines from a CRLF file read the same as LF ones.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Items are trimmed and empty ones dropped: " a, ,b" gives {"a","b"}. An empty value gives an
// empty list, which replaces the default completely.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool parseAction(const std::string& text, Action& out) {
  if (text == "none") return out = Action::None, true;
  if (text == "close") return out = Action::Close, true;
  if (text == "reset") return out = Action::Reset, true;
  if (text == "silence") return out = Action::Silence, true;
  return false;
}

// Returns std::nullopt when key is not a fault key.
std::optional<std::string> applyFault(Faults& f, const std::string& key, const std::string& value) {
  // A dotted key is a step setting such as "PASS.status". An unknown step name returns nullopt, so
  // the caller reports an unknown setting.
  auto dot = key.find('.');
  if (dot != std::string::npos) {
    auto step = stepFromName(key.substr(0, dot));
    if (!step) return std::nullopt;
    StepFault& sf = f.at(*step);
    std::string what = key.substr(dot + 1);
    // The limits are: status 0 to 999, split up to 1 << 20 bytes, and pause up to 600000 ms.
    if (what == "status") return setInt(key, value, 0, 999, sf.status);
    if (what == "split") return setInt(key, value, 0, 1 << 20, sf.splitAt);
    if (what == "pause_ms") return setInt(key, value, 0, 600000, sf.splitPauseMs);
    if (what == "action") {
      if (!parseAction(value, sf.action)) return "bad action for " + key + ": " + value;
      return std::string();
    }
    return "unknown step setting: " + key;
  }
  if (key == "multi_line_replies") return setBool(key, value, f.multiLineReplies);
  if (key == "unterminated") return setBool(key, value, f.unterminated);
  if (key == "check_digest") return setBool(key, value, f.checkDigest);
  if (key == "wrong_digest_status") return setInt(key, value, 0, 999, f.wrongDigestStatus);
  // The value must equal one of these kinds exactly; the empty kind is among them and is accepted.
  if (key == "pass_malformed") {
    static const char* kinds[] = {"", "no-challenge", "no-address", "no-ports", "reversed", "one-line"};
    for (const char* k : kinds)
      if (value == k) return f.passMalformed = value, std::string();
    return "bad pass_malformed: " + value;
  }
  if (key == "pass_ports") return f.passPorts = value, std::string();
  if (key == "frame_with_link") return setBool(key, value, f.frameWithLink);
  if (key == "first_frame") {
    // The size is checked before storing, so the frame payload is never empty and never longer
    // than 4095 bytes.
    if (value.empty() || value.size() > 4095) return std::string("first_frame must hold 1 to 4095 bytes");
    return f.firstFrame = value, std::string();
  }
  if (key == "frame_header_split") return setInt(key, value, 0, 3, f.frameHeaderSplit);
  if (key == "frame_header_pause_ms") return setInt(key, value, 0, 600000, f.frameHeaderPauseMs);
  if (key == "keepalive_ms") return setInt(key, value, 0, 86400000, f.keepAliveMs);
  if (key == "answer_keepalive") return setBool(key, value, f.answerKeepAlive);
  if (key == "disconnect_after_ms") return setInt(key, value, 0, 86400000, f.disconnectAfterMs);
  if (key == "after_link") {
    if (!parseAction(value, f.afterLink)) return "bad action for " + key + ": " + value;
    return std::string();
  }
  if (key == "broker_error") return setInt(key, value, 0, 999999, f.brokerError);
  if (key == "broker_http_status") return setInt(key, value, 100, 999, f.brokerHttpStatus);
  if (key == "broker_close_notify") return setBool(key, value, f.brokerCloseNotify);
  // 16 << 20 caps the padding at 16 MiB.
  if (key == "broker_pad_bytes") return setInt(key, value, 0, 16 << 20, f.brokerPadBytes);
  if (key == "broker_trickle_bytes") return setInt(key, value, 0, 1 << 20, f.brokerTrickleBytes);
  if (key == "broker_trickle_ms") return setInt(key, value, 0, 600000, f.brokerTrickleMs);
  if (key == "broker_ports") return f.brokerPorts = value, std::string();
  return std::nullopt;
}

std::string applyGlobal(Config& c, const std::string& key, const std::string& value) {
  if (key == "mode") {
    if (value == "ppp") return c.mode = Mode::Ppp, std::string();
    if (value == "hub") return c.mode = Mode::Hub, std::string();
    return "mode must be ppp or hub";
  }
  if (key == "banner_version") {
    // "none" unsets the version. A number is parsed into a local first, so a bad value leaves the
    // previous version in place.
    if (value == "none") return c.bannerVersion.reset(), std::string();
    int v;
    std::string err = setInt(key, value, 0, 255, v);
    if (err.empty()) c.bannerVersion = v;
    return err;
  }
  if (key == "banner_name") return c.bannerName = value, std::string();
  if (key == "cert") return c.certFile = value, std::string();
  if (key == "key") return c.keyFile = value, std::string();
  if (key == "tls_ciphers") return c.tlsCiphers = value, std::string();
  if (key == "broker_path") return c.brokerPath = value, std::string();
  if (key == "broker_host") return c.brokerHost = value, std::string();
  if (key == "strict") return setBool(key, value, c.strict);
  if (key == "broker_auth_error") return setInt(key, value, 0, 999999, c.brokerAuthError);
  if (key == "server_address") return c.serverAddress = value, std::string();
  if (key == "time_limit") return setInt(key, value, 0, 86400 * 365, c.timeLimitSec);
  if (key == "ports_file") return c.portsFile = value, std::string();
  if (key == "transcript_dir") return c.transcriptDir = value, std::string();
  if (key == "accounts_file") return c.accountsFile = value, std::string();
  if (key == "new_login_ends_older") return setBool(key, value, c.newLoginEndsOlder);
  // Each port key maps to its Ports member through a pointer-to-member, so all of them share one
  // range check of 0 to 65535.
  struct PortKey {
    const char* name;
    int Ports::*field;
  } portKeys[] = {{"port.broker_http", &Ports::brokerHttp},     {"port.broker_https", &Ports::brokerHttps},
                  {"port.session_plain", &Ports::sessionPlain}, {"port.session_tls", &Ports::sessionTls},
                  {"port.second_plain", &Ports::secondPlain},   {"port.second_tls", &Ports::secondTls},
                  {"port.mute", &Ports::mute},                  {"port.dead", &Ports::dead}};
  for (const auto& pk : portKeys)
    if (key == pk.name) return setInt(key, value, 0, 65535, c.ports.*(pk.field));
  // Any key that is not a global key is tried as a global fault. An empty string from applyFault
  // means success, and nullopt means the key is unknown.
  if (auto r = applyFault(c.faults, key, value)) return *r;
  return "unknown setting: " + key;
}

std::string applyAccount(Config& c, Account& a, const std::string& key, const std::string& value) {
  if (key == "password") return a.password = value, std::string();
  if (key == "password_hex") return setHex(key, value, a.password);
  if (key == "ipaddr") return a.ipAddr = value, std::string();
  if (key == "routes") return a.routes = splitList(value), std::string();
  if (key == "dns") return a.dns = splitList(value), std::string();
  if (key == "hwaddr") return a.hwAddr = value, std::string();
  // At the first fault key, the account's faults start as a copy of the global faults as they
  // stand then. Accounts that set no fault key keep nullopt.
  if (!a.faults) a.faults = c.faults;
  if (auto r = applyFault(*a.faults, key, value)) return *r;
  return "unknown account setting: " + key;
}

}  // namespace

// from_chars accepts a leading '-' but no '+' or blanks, and the whole text must be consumed: ""
// and "12x" fail, as does any value outside [lo, hi]. out changes only on success.
bool parseInt(const std::string& text, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Matching is case-sensitive, so "Yes" is refused.
bool parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "yes" || text == "true" || text == "on") return out = true, true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return out = false, true;
  return false;
}

std::string setBool(const std::string& key, const std::string& value, bool& field) {
  if (!parseBool(value, field)) return "bad yes/no for " + key + ": " + value;
  return {};
}

std::string setHex(const std::string& key, const std::string& value, std::string& field) {
  if (!fromHex(value, field)) return "bad hexadecimal text for " + key;
  return {};
}

const char* stepName(Step step) {
  auto i = static_cast<std::size_t>(step);
  // Any value outside the table, such as Step::Count, gives "?".
  return i < kStepCount ? kStepNames[i] : "?";
}

std::optional<Step> stepFromName(std::string_view name) {
  for (std::size_t i = 0; i < kStepCount; ++i)
    if (name == kStepNames[i]) return static_cast<Step>(i);
  return std::nullopt;
}

Account& Config::account(const std::string& name) {
  // try_emplace adds a default Account only for a new name, and only then sets its name; an
  // existing account is returned unchanged.
  auto [it, added] = accounts.try_emplace(name);
  if (added) it->second.name = name;
  return it->second;
}

std::string applySetting(Config& config, const std::string& section, const std::string& key,
                         const std::string& value) {
  // applyAccountApiSetting sees every setting first, whatever the section, and its answer is
  // returned whenever it gives one.
  if (auto r = applyAccountApiSetting(config, section, key, value)) return *r;
  if (section.empty()) return applyGlobal(config, key, value);
  std::istringstream words(section);
  std::string kind, name, sessionWord, number;
  words >> kind;
  if (kind == "session") {
    words >> number;
    long long n;
    if (!parseInt(number, 1, 1 << 30, n)) return "bad section: [" + section + "]";
    // A session's faults copy the global faults only when that session number is first seen.
    auto [it, added] = config.sessionFaults.try_emplace(static_cast<int>(n), config.faults);
    if (auto r = applyFault(it->second, key, value)) return *r;
    return "unknown session setting: " + key;
  }
  // Every section other than "session K" must be "account" plus a name. The account is created
  // here even if the setting then fails.
  if (kind != "account" || !(words >> name)) return "bad section: [" + section + "]";
  Account& a = config.account(name);
  if (words >> sessionWord) {
    long long n;
    if (sessionWord != "session" || !(words >> number) || !parseInt(number, 1, 1 << 30, n))
      return "bad section: [" + section + "]";
    // The copy takes the account's own faults if it has set any by now, else the global ones. A
    // session section placed before the account's own fault lines therefore does not see them.
    auto [it, added] = a.sessionFaults.try_emplace(static_cast<int>(n), a.faults ? *a.faults : config.faults);
    if (auto r = applyFault(it->second, key, value)) return *r;
    return "unknown session setting: " + key;
  }
  return applyAccount(config, a, key, value);
}

std::string loadConfigFile(Config& config, const std::string& path) {
  std::ifstream in(path);
  if (!in) return path + ": cannot open";
  struct Line {
    int number;
    std::string section, key, value;
  };
  std::vector<Line> global, sections;
  std::string text, section;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    // A "#" at the start or after a blank begins a comment.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
        text.resize(i);
        break;
      }
    std::string line = trim(text);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return path + ":" + std::to_string(number) + ": bad section line";
      // The name between the brackets is trimmed, so "[ account al ]" and "[account al]" are the
      // same section.
      section = trim(std::string_view(line).substr(1, line.size() - 2));
      if (section.empty()) return path + ":" + std::to_string(number) + ": empty section";
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) return path + ":" + std::to_string(number) + ": expected key = value";
    // The line splits at the first '=', so a value may itself contain '='. Both key and value are
    // trimmed.
    Line l{number, section, trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1))};
    (section.empty() ? global : sections).push_back(std::move(l));
  }
  // Global lines first, so sections copy the global faults whatever the order.
  for (auto* list : {&global, &sections})
    for (const auto& l : *list) {
      // Applying stops at the first failing line, and settings applied before it stay in config.
      // The error carries that line's own number even though global lines were moved first.
      std::string err = applySetting(config, l.section, l.key, l.value);
      if (!err.empty()) return path + ":" + std::to_string(l.number) + ": " + err;
    }
  return {};
}

}  // namespace qxstandin
