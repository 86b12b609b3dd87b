// The settings page's save as the phone core runs it: what changed between
// the profile and the values the page holds, the account web API's
// requests in their order, and the profile file. It touches no window and
// blocks for the requests, so the page runs it beside the user-interface
// thread and then shows the outcomes.
//
//   node name  -> changeNode(mail, stored password, new name)
//                 refused: the save ends, nothing more is taken
//   password   -> changePassword(mail, stored password, new password)
//                 refused: the save ends; taken: from then on the new
//                 password is the stored one
//   name       -> taken
//   region or redirect -> changeLocation(mail, password, code, redirect)
//                 refused: both stay as they were
//   the options (adia, alin, alou, webp, dstn) -> taken
//   then, when anything was taken, the profile file, and whether what was
//   taken needs a restart
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/phone/account_client.h"
#include "app/phone/profile_record.h"

namespace dovemark::phone {

enum class ProfileStep { kNodeName, kPassword, kLocation, kFile };

struct ProfileStepOutcome {
  ProfileStep step;
  bool ok = false;
  // Not ok: for a request (refused when no reply came or the reply is
  // empty or starts with "err") the reply up to its first CR, empty
  // without one, or why no reply came; for the file why it was not
  // written.
  std::string reason;
};

struct ProfileChanges {
  ProfileRecord profile;                     // the profile with what was taken
  std::vector<ProfileStepOutcome> outcomes;  // one a step that ran, in order
  bool taken = false;  // something was taken into the profile, so the file step ran
  bool saved = false;  // the file was written
  // Something taken works only from the next start on: the node name, the
  // region or redirect (the broker comes with the account at the log-in),
  // and the options the service or the start read once (adia, alin,
  // webp). The password, the name and the options read as they are used
  // (dstn, alou) work at once.
  bool needsRestart = false;
};

// The profile as the page shows it: a flag is set only when it is "Y", and
// a region code the page does not know shows as the first region. A
// profile that lacks these keys (they load empty) thus equals a page that
// nobody touched.
ProfileRecord ProfileAsShown(const ProfileRecord& profile);

// Whether the page's values differ from the profile as shown in a field
// the page edits: mail, pass, vqhost, name, loca, and the flags redi,
// adia, alin, alou, webp, dstn.
bool HasProfileChanges(const ProfileRecord& profile, const ProfileRecord& edited);

// The page's values edited, read against the profile opened that the page
// showed, laid onto the profile as it is now: a field the user left as it
// was shown takes the current profile's value as shown. Another thread may
// store a field the page shows while it is open (the log-in brings the
// node name); a save then neither asks for nor undoes that change.
ProfileRecord EditsOnto(const ProfileRecord& opened, const ProfileRecord& edited, const ProfileRecord& current);

// Writes the profile file; false with the reason.
using ProfileSaver = std::function<bool(const ProfileRecord& record, std::string& error)>;

// Runs the save's steps for the page's values edited (loca as a region
// code, the flags as "Y"/"N") against the profile as shown; a field the
// page did not change keeps its stored text. Blocks while the account web
// API answers.
ProfileChanges ApplyProfileChanges(const ProfileRecord& profile, const ProfileRecord& edited, AccountClient& account,
                                   const ProfileSaver& save);

}  // namespace dovemark::phone
