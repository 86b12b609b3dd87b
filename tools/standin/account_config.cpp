/*
 * Applies configuration lines for the account web API. applyAccountApiSetting claims [user MAIL]
 * sections, the three port.* keys and api.* keys, returns nullopt for anything else so other
 * parsers can take it, and otherwise returns an error text or "" for success. Fault switches pass
 * through applyFault, either into the global ApiFaults or into a user's own copy. The file also
 * checks and hashes passwords, which are kept either as plain text or as SALT:HASH, where HASH is
 * the hexadecimal SHA-256 of the salt followed by the password.
 */
#include "tools/standin/account_config.h"

#include <initializer_list>

#include <openssl/evp.h>

#include "tools/standin/account_book.h"
#include "tools/standin/config.h"
#include "tools/standin/control_wire.h"

namespace qxstandin {
namespace {

// Texts that hold lines are written on one line: \n is a LF, \r a CR
// and \\ a backslash.
std::string unescape(const std::string& value) {
  // For example the input a\nb (a backslash then n) gives "a", LF, "b". Any other escaped
  // character stands for itself, and a backslash at the very end is kept as it is.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// key without the "api." prefix.
std::optional<std::string> applyFault(ApiFaults& f, const std::string& key, const std::string& value) {
  // Each branch returns "" (the std::string() after the comma) on success or an error text; status
  // is bounded to 100 through 999.
  if (key == "status") return setInt(key, value, 100, 999, f.status);
  if (key == "body") return f.body = unescape(value), std::string();
  if (key == "empty_body") return setBool(key, value, f.emptyBody);
  if (key == "chunked") return setBool(key, value, f.chunked);
  if (key == "action") {
    // "none" and "" both store an empty action, which means a normal reply.
    for (const char* a : {"", "none", "silence", "close", "close-mid-body"})
      if (value == a) return f.action = value == "none" ? "" : value, std::string();
    return "bad api.action: " + value;
  }
  if (key == "extra_header") return f.extraHeader = value, std::string();
  if (key == "reply_end") return f.replyEnd = unescape(value), std::string();
  if (key == "lf_only") return setBool(key, value, f.lfOnly);
  if (key == "no_final_lf") return setBool(key, value, f.noFinalLf);
  if (key == "no_brk") return setBool(key, value, f.noBrk);
  // The long-field sizes are capped at 1 << 20 (1,048,576) bytes, and pad_to at 16 << 20
  // (16,777,216).
  if (key == "long_value") return setInt(key, value, 0, 1 << 20, f.longValue);
  if (key == "long_key") return setInt(key, value, 0, 1 << 20, f.longKey);
  if (key == "pad_to") return setInt(key, value, 0, 16 << 20, f.padTo);
  // nullopt lets the caller decide: a user section reports an unknown user setting, and the global
  // case reports an unknown setting.
  return std::nullopt;
}

}  // namespace

namespace {
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Returns "" when digesting fails, which passwordMatches treats as no match.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return toHex(std::string(reinterpret_cast<const char*>(digest), size));
}
}  // namespace

bool passwordMatches(const ApiUser& user, const std::string& given) {
  // The plain password wins whenever one is set, and also when no hash is known at all.
  if (!user.password.empty() || user.passwordHash.empty()) return user.password == given;
  // The salt is everything before the first ':', the stored hash everything after it; for
  // "ab12:9f..." the salt is "ab12" and the given password is hashed as "ab12" followed by it.
  const std::size_t colon = user.passwordHash.find(':');
  const std::string salt = user.passwordHash.substr(0, colon);
  const std::string hash = sha256Hex(salt + given);
  return !hash.empty() && hash == user.passwordHash.substr(colon + 1);
}

std::string hashPassword(const std::string& password) {
  // Each call draws a new salt, so hashing the same password twice gives different texts.
  const std::string salt = randomHex(8);
  return salt + ":" + sha256Hex(salt + password);
}

ApiUser& AccountApiConfig::user(const std::string& mail) {
  // try_emplace adds a default user only when the address is new, so an existing user's settings
  // are kept and mail is set just once.
  auto [it, added] = users.try_emplace(mail);
  if (added) it->second.mail = mail;
  return it->second;
}

std::optional<std::string> applyAccountApiSetting(Config& config, const std::string& section, const std::string& key,
                                                  const std::string& value) {
  AccountApiConfig& api = config.api;
  if (section.rfind("user ", 0) == 0) {
    std::string mail = section.substr(5);
    while (!mail.empty() && mail.front() == ' ') mail.erase(0, 1);
    if (mail.empty()) return "bad section: [" + section + "]";
    ApiUser& u = api.user(mail);
    // Setting one form of password clears the other, so passwordMatches uses whichever the file
    // set last.
    if (key == "password") return u.password = value, u.passwordHash.clear(), std::string();
    // The hash is cleared before decoding, so it is cleared even when setHex returns an error.
    if (key == "password_hex") return u.passwordHash.clear(), setHex(key, value, u.password);
    if (key == "password_hash") {
      if (value.find(':') == std::string::npos) return "password_hash wants SALT:HASH";
      return u.passwordHash = value, u.password.clear(), std::string();
    }
    if (key == "qgid") return u.qgid = value, std::string();
    if (key == "vqhost") return u.vqhost = value, std::string();
    if (key == "brk") return u.brk = value, std::string();
    if (key == "location") return u.location = value, std::string();
    if (key == "redirect") return u.redirect = value, std::string();
    if (key.rfind("api.", 0) == 0) {
      // The first api.* line in a user section copies the global faults as set so far, so global
      // switches that appear later in the file do not reach this user.
      if (!u.faults) u.faults = api.faults;
      if (auto r = applyFault(*u.faults, key.substr(4), value)) return *r;
    }
    return "unknown user setting: " + key;
  }
  // Other named sections are not this parser's; it reads only the top level and user sections.
  if (!section.empty()) return std::nullopt;
  if (key == "port.account_api") return setInt(key, value, 0, 65535, config.ports.accountApi);
  if (key == "port.mail_relay") return setInt(key, value, 0, 65535, config.ports.mailRelay);
  if (key == "port.product_site") return setInt(key, value, 0, 65535, config.ports.productSite);
  // Keys without the "api." prefix are left to other parsers; a key with the prefix that nothing
  // here knows is an error, not nullopt.
  if (key.rfind("api.", 0) != 0) return std::nullopt;
  std::string k = key.substr(4);
  if (k == "version_text") return api.versionText = unescape(value), std::string();
  if (k == "version_status") return setInt(key, value, 100, 999, api.versionStatus);
  if (k == "cert") return api.certFile = value, std::string();
  if (k == "key") return api.keyFile = value, std::string();
  // At most one year in seconds, 86400 * 365 = 31,536,000.
  if (k == "signup_lifetime") return setInt(key, value, 0, 86400 * 365, api.signupLifetimeSec);
  if (k == "signup_ipaddr") return api.signupIpAddr = value, std::string();
  if (auto r = applyFault(api.faults, k, value)) return *r;
  return "unknown setting: " + key;
}

}  // namespace qxstandin
