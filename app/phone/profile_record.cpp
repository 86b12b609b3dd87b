/*
 * Names the file keys of the stored fields, fills the start-up profile and tells whether a text
 * may be stored as a value.
 */
#include "app/phone/profile_record.h"

#include "app/res/string_table.h"
#include "platform/text/utf.h"

namespace dovemark::phone {

const char* ProfileKey(ProfileField field) {
  switch (field) {
    case kMail: return "mail";
    case kPass: return "pass";
    case kName: return "name";
    case kMySt: return "MySt";
    case kPubi: return "pubi";
    case kCard: return "card";
    case kLoca: return "loca";
    case kRedi: return "redi";
    case kAdia: return "adia";
    case kAlin: return "alin";
    case kAlou: return "alou";
    case kWebp: return "webp";
    case kDstn: return "dstn";
    case kCfno: return "cfno";
    case kCmod: return "cmod";
    case kGpse: return "gpse";
    case kGpss: return "gpss";
    // The unstored fields (kQgid, kTunnelPassword, kBrk, kVqhost) and any other value give
    // nullptr.
    default: return nullptr;
  }
}

void SetProfileDefaults(ProfileRecord& r, const std::string& brokerEndpoint) {
  // Resetting first leaves every field not set below empty: mail, pass, name, card, gpss, kQgid,
  // kTunnelPassword and kVqhost.
  r = ProfileRecord{};
  r[kBrk] = brokerEndpoint;
  r[kMySt] = "\\My Documents\\MyStorage\\";
  r[kPubi] = "\\My Documents\\public_html\\";
  r[kLoca] = res::loadResourceString(res::IDS_REGION_DEFAULT);
  r[kRedi] = "Y";
  r[kAdia] = "N";
  r[kAlin] = "Y";
  r[kAlou] = "N";
  r[kWebp] = "N";
  r[kDstn] = "Y";
  r[kCfno] = "0";
  r[kCmod] = "STILL";
  r[kGpse] = "N";
}

bool IsValidProfileValue(std::string_view v) {
  // The length 3 is needed: built from the literal alone, the view would stop at its NUL and miss
  // it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos && platform::text::IsValidUtf8(v);
}

}  // namespace dovemark::phone
