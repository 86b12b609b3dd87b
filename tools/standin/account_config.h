// Configuration of the stand-in's account web API, mail relay and product
// site: the users it knows and the switches that make its replies go
// wrong. Users are keyed by mail address; each names its tunnel account
// (an account of the session server, whose password the log-in reply
// carries), its node host and, when not the stand-in's own, a broker URL.
//
// File and flag forms (see example.conf):
//   api.KEY = VALUE            global switches and settings
//   [user MAIL]  KEY = VALUE   a user; switches there apply to that user
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxstandin {

struct Config;

// What goes wrong with a reply. Transport switches apply to every reply
// of the API (global, or of the user named by mail_addr); the log-in
// reply's own switches only to getqgid.
struct ApiFaults {
  int status = 200;          // this status instead of the normal one
  std::string body;          // this body instead of the normal one (with any status)
  bool emptyBody = false;    // no body at all instead of the normal one (with any status)
  bool chunked = false;      // Transfer-Encoding: chunked, in small chunks
  std::string action;        // "", "silence" (never answers), "close" (before any reply),
                             // "close-mid-body" (half the body, then close)
  std::string extraHeader;   // one more header line, e.g. "Location: http://..."
  std::string replyEnd;      // appended to every reply body, e.g. "\r\n" after the mail check's address
  // Log-in reply (getqgid) only.
  bool lfOnly = false;       // lines end with LF instead of CR LF
  bool noFinalLf = false;    // the last line has no line end
  bool noBrk = false;        // no "brk" line
  std::size_t longValue = 0; // the vqhost value padded to this many bytes
  std::size_t longKey = 0;   // one more line whose key has this many bytes
  std::size_t padTo = 0;     // leading padding lines make the body this long
};

struct ApiUser {
  std::string mail;
  std::string password;      // empty with passwordHash set: only its hash is known
  // "SALT:HASH", HASH the SHA-256 of SALT followed by the password, both in
  // hexadecimal: how the account book keeps a user's password (a person
  // chose it, and may use it elsewhere).
  std::string passwordHash;
  std::string qgid;          // the tunnel account (a session-server account)
  std::string vqhost;
  std::string brk;           // empty: the stand-in's own broker (HTTPS when it has TLS)
  std::string location = "US";
  std::string redirect = "Y";
  std::optional<ApiFaults> faults;  // unset: the global ones
};

struct AccountApiConfig {
  std::map<std::string, ApiUser> users;  // by mail address
  ApiFaults faults;
  std::string versionText = "version=2.2\xCE\xB2\nbuild=2004\nurl=http://127.0.0.1/winmobile/\n";
  int versionStatus = 200;
  std::string certFile, keyFile;  // the account API's and mail relay's TLS identity; empty: cert/key
  int signupLifetimeSec = 600;    // a sign-up key expires after this
  std::string signupIpAddr = "198.18.0.2/24";  // IPADDR of tunnel accounts made by sign-ups
  bool console = false;           // print sign-up mails on stderr (the program sets it)
  // The product site's page lists these (text, URL): the addresses that
  // reach the node through the tunnel (the program sets them).
  std::vector<std::pair<std::string, std::string>> siteLinks;

  ApiUser& user(const std::string& mail);  // adds it when missing
};

// Whether given is the user's password (by its hash when only that is
// known).
bool passwordMatches(const ApiUser& user, const std::string& given);
// The "SALT:HASH" form of password, with a new random salt.
std::string hashPassword(const std::string& password);

// Applies a setting when it belongs to the account API (section "user
// MAIL", keys "api.*" and "port.account_api", "port.mail_relay",
// "port.product_site"); nullopt when it does not. The result is an error
// text, empty on success.
std::optional<std::string> applyAccountApiSetting(Config& config, const std::string& section, const std::string& key,
                                                  const std::string& value);

}  // namespace qxstandin
