// Configuration of the node-service stand-in: the accounts it knows, what
// it answers, and the fault switches (global, per account, per session).
//
// The same settings come from a small file of "key = value" lines with
// sections, from command-line flags (which apply file lines), or are set
// in code by tests that run the stand-in in-process.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/standin/account_config.h"

namespace qxstandin {

enum class Mode { Ppp, Hub };

// The steps of the handshake, named after the command they answer. The
// banner is the server's first words on connection 1.
enum class Step : int { Banner, UA, User, Pass, Session, Route, IpAddr, HwAddr, DnsAddr, Link, Count };
inline constexpr std::size_t kStepCount = static_cast<std::size_t>(Step::Count);
const char* stepName(Step step);
std::optional<Step> stepFromName(std::string_view name);

// What the server does instead of answering a step.
enum class Action { None, Close, Reset, Silence };

struct StepFault {
  int status = 0;          // 0: the normal answer; otherwise this status is sent
  std::size_t splitAt = 0; // 0: one write; n: the first write holds n bytes
  int splitPauseMs = 100;  // pause between the two writes
  Action action = Action::None;
};

struct Faults {
  std::array<StepFault, kStepCount> steps{};
  StepFault& at(Step s) { return steps[static_cast<std::size_t>(s)]; }
  const StepFault& at(Step s) const { return steps[static_cast<std::size_t>(s)]; }

  // Control protocol.
  bool multiLineReplies = false;  // every reply as "200 OK", its value lines and "."
  bool unterminated = false;      // multi-line replies without the "." line
  bool checkDigest = true;        // false: any PASS/SESSION digest is taken
  int wrongDigestStatus = 402;    // status of a PASS/SESSION with a wrong digest
  std::string passMalformed;      // "", "no-challenge", "no-address", "no-ports", "reversed", "one-line"
  std::string passPorts = "second";  // tokens of the PASS reply's port line (see standin.h)

  // Frame phase.
  bool frameWithLink = false;     // first frame in the same write as the LINK reply
  std::string firstFrame = "qx-standin first frame";  // its payload
  std::size_t frameHeaderSplit = 0;  // split outgoing frame headers after n bytes
  int frameHeaderPauseMs = 100;
  int keepAliveMs = 0;            // server sends keep-alives at this interval (0: never)
  bool answerKeepAlive = true;    // false: client keep-alives stay unanswered
  int disconnectAfterMs = 0;      // server disconnects this long after LINK (0: never)
  Action afterLink = Action::None;  // close/reset/silence right after the LINK reply

  // Broker.
  int brokerError = 0;            // non-zero: "error=N" even for a good password
  int brokerHttpStatus = 200;
  bool brokerCloseNotify = true;  // HTTPS: send close-notify before closing
  std::size_t brokerPadBytes = 0; // extra key line of this size before the keys
  std::size_t brokerTrickleBytes = 0;  // send the reply in pieces of n bytes
  int brokerTrickleMs = 0;             // with this pause between pieces
  std::string brokerPorts = "tls";     // tokens of the broker's port list
};

struct Account {
  std::string name;
  std::string password;
  std::string ipAddr = "198.18.0.2/24";  // IPADDR reply line, sent as it is
  std::vector<std::string> routes = {"0.0.0.0/0"};
  std::vector<std::string> dns = {"198.18.0.1"};
  std::string hwAddr = "02:00:5e:00:00:02";
  std::optional<Faults> faults;           // unset: the global faults
  std::map<int, Faults> sessionFaults;    // by the account's session number, from 1
};

// Ports to listen on; 0 picks a free one.
struct Ports {
  int brokerHttp = 0;
  int brokerHttps = 0;
  int sessionPlain = 0;
  int sessionTls = 0;
  int secondPlain = 0;
  int secondTls = 0;
  int mute = 0;   // accepts and never says anything
  int dead = 0;   // bound but not listening: connections are refused
  int accountApi = 0;   // account web API (HTTPS; only with TLS)
  int mailRelay = 0;    // mail relay (HTTPS; only with TLS)
  int productSite = 0;  // product site (HTTP)
};

struct Config {
  Mode mode = Mode::Ppp;
  std::optional<int> bannerVersion = 2;  // unset: a PPP banner without a version
  std::string bannerName = "QXStandin";
  std::string certFile;                  // PEM chain of the TLS listeners
  std::string keyFile;                   // its key; without both, no TLS listeners
  std::string tlsCiphers = "DEFAULT:AES128-SHA";
  std::string brokerPath = "/broker";
  std::string brokerHost = "127.0.0.1";  // the Host the client must send
  bool strict = false;                   // broker refuses extra headers and a Host with a port
  int brokerAuthError = 404;             // number sent for an unknown account or wrong password
  std::string serverAddress = "127.0.0.1";  // address the broker and PASS reply name
  int timeLimitSec = 0;                  // the program stops itself after this (0: never)
  std::string portsFile;                 // the program writes the chosen ports here
  std::string transcriptDir;             // each ended transcript is written here (session-N.txt, broker-N.txt)
  std::string accountsFile;              // the account book (account_book.h); empty: none
  // A log-in of an account that has a session already ends the older
  // session (a disconnect frame, then its connections close), as a node
  // service serves one session an account.
  bool newLoginEndsOlder = true;
  Ports ports;
  Faults faults;                         // global faults
  std::map<int, Faults> sessionFaults;   // by the stand-in's session number, from 1
  std::map<std::string, Account> accounts;
  AccountApiConfig api;                  // account web API, mail relay, product site

  Account& account(const std::string& name);  // adds it when missing
};

// Applies one setting. section is "" (global), "account NAME",
// "account NAME session K" or "session K". Returns an error text, empty on
// success.
std::string applySetting(Config& config, const std::string& section, const std::string& key,
                         const std::string& value);

// Reads a configuration file; returns an error text ("file:line: ...")
// or empty.
std::string loadConfigFile(Config& config, const std::string& path);

// Value readers of the settings' parsers. parseInt takes a whole decimal
// number within [lo, hi]; parseBool 1/0, yes/no, true/false, on/off. The
// set* forms store the value and return "" or the error text.
bool parseInt(const std::string& text, long long lo, long long hi, long long& out);
bool parseBool(const std::string& text, bool& out);
std::string setBool(const std::string& key, const std::string& value, bool& field);
// Hexadecimal text for a value that may hold anything (passwords).
std::string setHex(const std::string& key, const std::string& value, std::string& field);
template <typename T>
std::string setInt(const std::string& key, const std::string& value, long long lo, long long hi, T& field) {
  long long v;
  if (!parseInt(value, lo, hi, v)) return "bad number for " + key + ": " + value;
  field = static_cast<T>(v);
  return {};
}

}  // namespace qxstandin
