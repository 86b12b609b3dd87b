#include "app/phone/profile_changes.h"

#include <algorithm>
#include <array>

#include "app/phone/process_objects.h"

namespace dovemark::phone {

namespace {

// The options that need no request, in the order the page compares them.
constexpr std::array<ProfileField, 5> kOptions = {kAdia, kAlin, kAlou, kWebp, kDstn};

// The options the service or the start-up read only once.
constexpr std::array<ProfileField, 3> kOptionsAtStart = {kAdia, kAlin, kWebp};

// Every field the page edits.
constexpr std::array<ProfileField, 11> kPageFields = {kMail, kPass, kVqhost, kName, kLoca, kRedi,
                                                      kAdia, kAlin, kAlou, kWebp, kDstn};

bool IsRefusal(const ApiReply& reply) { return !reply.ok || reply.text.empty() || reply.text.rfind("err", 0) == 0; }

std::string RefusalReason(const ApiReply& reply) {
  if (!reply.ok) return reply.error;
  const size_t cr = reply.text.find('\r');
  return cr == std::string::npos ? std::string() : reply.text.substr(0, cr);
}

}  // namespace

ProfileRecord ProfileAsShown(const ProfileRecord& profile) {
  ProfileRecord shown = profile;
  for (ProfileField f : {kRedi, kAdia, kAlin, kAlou, kWebp, kDstn})
    shown.SetFlag(f, profile.IsOn(f));
  if (std::find(kLocationCodes.begin(), kLocationCodes.end(), profile[kLoca]) == kLocationCodes.end())
    shown[kLoca] = kLocationCodes[0];
  return shown;
}

bool HasProfileChanges(const ProfileRecord& profile, const ProfileRecord& edited) {
  const ProfileRecord shown = ProfileAsShown(profile);
  for (ProfileField f : kPageFields)
    if (edited[f] != shown[f]) return true;
  return false;
}

ProfileRecord EditsOnto(const ProfileRecord& opened, const ProfileRecord& edited, const ProfileRecord& current) {
  const ProfileRecord openedShown = ProfileAsShown(opened);
  const ProfileRecord currentShown = ProfileAsShown(current);
  ProfileRecord onto = edited;
  for (ProfileField f : kPageFields)
    if (edited[f] == openedShown[f]) onto[f] = currentShown[f];
  return onto;
}

ProfileChanges ApplyProfileChanges(const ProfileRecord& profile, const ProfileRecord& edited, AccountClient& account,
                                   const ProfileSaver& save) {
  ProfileChanges r;
  r.profile = profile;
  ProfileRecord& p = r.profile;
  const ProfileRecord shown = ProfileAsShown(profile);
  const std::string mail = p[kMail];
  auto outcome = [&r](ProfileStep step, const ApiReply& reply) {
    const bool refused = IsRefusal(reply);
    r.outcomes.push_back({step, !refused, refused ? RefusalReason(reply) : std::string()});
    return !refused;
  };

  // 1. The node name, with the stored password.
  if (edited[kVqhost] != p[kVqhost]) {
    if (!outcome(ProfileStep::kNodeName, account.changeNode(mail, p[kPass], edited[kVqhost]))) return r;
    p[kVqhost] = edited[kVqhost];
    r.taken = r.needsRestart = true;
  }
  // 2. The password: the stored one is the current one until this is taken.
  if (edited[kPass] != p[kPass]) {
    if (!outcome(ProfileStep::kPassword, account.changePassword(mail, p[kPass], edited[kPass]))) return r;
    p[kPass] = edited[kPass];
    r.taken = true;
  }
  // 3. The name.
  if (edited[kName] != p[kName]) {
    p[kName] = edited[kName];
    r.taken = true;
  }
  // 4. Region and redirect: taken only when the service takes them, so
  // that a later save never writes a region the service refused.
  if (edited[kLoca] != shown[kLoca] || edited[kRedi] != shown[kRedi]) {
    if (outcome(ProfileStep::kLocation, account.changeLocation(mail, p[kPass], edited[kLoca], edited[kRedi]))) {
      p[kLoca] = edited[kLoca];
      p[kRedi] = edited[kRedi];
      r.taken = r.needsRestart = true;
    }
  }
  // 5. The options.
  for (ProfileField f : kOptions) {
    if (edited[f] != shown[f]) {
      p[f] = edited[f];
      r.taken = true;
      if (std::find(kOptionsAtStart.begin(), kOptionsAtStart.end(), f) != kOptionsAtStart.end()) r.needsRestart = true;
    }
  }
  // 6. The file.
  if (r.taken) {
    std::string error;
    r.saved = save(p, error);
    r.outcomes.push_back({ProfileStep::kFile, r.saved, r.saved ? std::string() : error});
  }
  return r;
}

}  // namespace dovemark::phone
