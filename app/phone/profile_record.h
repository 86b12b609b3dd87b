// The user's profile: the account, the tunnel account (filled by the
// account web API at every log-in, never stored) and the settings, as 21
// UTF-8 texts by index.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/server/profile_flags.h"

namespace dovemark::phone {

enum ProfileField : int {
  kMail = 0,            // the account's mail address (the web server's user)
  kPass = 1,            // the account's password (the web server's password)
  kQgid = 2,            // tunnel account name (not stored)
  kTunnelPassword = 3,  // tunnel password (not stored)
  kBrk = 4,             // broker URL (not stored)
  kVqhost = 5,          // the node's host name (not stored)
  kName = 6,
  kMySt = 7,   // private folder
  kPubi = 8,   // public folder
  kCard = 9,   // storage card folder
  kLoca = 10,  // region code
  kRedi = 11,  // redirect option sent to the account service
  kAdia = 12,  // dial up again automatically
  kAlin = 13,  // log in automatically at start
  kAlou = 14,  // constant connection
  kWebp = 15,  // publish the web server (public mode)
  kDstn = 16,  // keep the phone from standby
  kCfno = 17,  // camera copy-to folder index
  kCmod = 18,  // camera mode
  kGpse = 19,  // GPS publishing on
  kGpss = 20,  // GPS interval in seconds
  kProfileFieldCount = 21,
};

struct ProfileRecord {
  std::array<std::string, kProfileFieldCount> fields;  // 21 empty texts

  std::string& operator[](ProfileField f) { return fields[f]; }
  const std::string& operator[](ProfileField f) const { return fields[f]; }

  // The flag fields (redi, adia, alin, alou, webp, dstn, gpse): on exactly
  // when "Y", off exactly when "N" (an empty field is neither).
  bool IsOn(ProfileField f) const { return server::IsFlagOn(fields[f]); }
  bool IsOff(ProfileField f) const { return server::IsFlagOff(fields[f]); }
  void SetFlag(ProfileField f, bool on) { fields[f] = server::FlagText(on); }
};

// The key of a stored field in the file ("mail", "pass", "name", ...), or
// nullptr for the four tunnel fields.
const char* ProfileKey(ProfileField field);

// The stored fields in file order: mail, pass, name, MySt, pubi, card,
// loca, redi, adia, alin, alou, webp, dstn, cfno, cmod, gpse, gpss.
inline constexpr std::array<ProfileField, 17> kStoredFields = {kMail, kPass, kName, kMySt, kPubi, kCard,
                                                               kLoca, kRedi, kAdia, kAlin, kAlou, kWebp,
                                                               kDstn, kCfno, kCmod, kGpse, kGpss};

// The start-up defaults. brokerEndpoint: the broker endpoint setting (an
// HTTPS URL whose path is "/fcgi-bin/broker.fcgi").
void SetProfileDefaults(ProfileRecord& record, const std::string& brokerEndpoint);

// Whether a text may be a profile value: valid UTF-8 without CR, LF or
// NUL (a CR or LF would end the value early in the file). Screens check
// their input with it; SaveProfile refuses a record that fails it.
bool IsValidProfileValue(std::string_view value);

}  // namespace dovemark::phone
