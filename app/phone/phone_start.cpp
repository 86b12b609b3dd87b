#include "app/phone/phone_start.h"

#include "platform/fs/device_folders.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::phone {

std::string ProfilePath(const PhoneSettings& s) {
  return platform::fs::PhoneFs(s.deviceRoot).HostPath(platform::fs::JoinPhonePath(s.appFolder, kProfileFileName));
}

FirstStartAccount ApplyFirstStartAccount(const PhoneSettings& s, ProfileRecord& record) {
  if (s.mail.empty() || s.password.empty()) return FirstStartAccount::kNoAccount;
  ProfileRecord r = record;
  r[kMail] = s.mail;
  r[kPass] = s.password;
  r[kName] = s.name;
  if (!s.myStorageFolder.empty()) r[kMySt] = s.myStorageFolder;
  if (!s.publicFolder.empty()) r[kPubi] = s.publicFolder;
  if (!s.cardFolder.empty()) r[kCard] = s.cardFolder;
  for (ProfileField f : kStoredFields)
    if (!IsValidProfileValue(r[f])) return FirstStartAccount::kBadValue;
  record = std::move(r);
  return FirstStartAccount::kApplied;
}

void CreatePublicSubfolders(const PhoneSettings& s, const SharedProfile& profile) {
  platform::fs::PhoneFs fs(s.deviceRoot);
  const std::string publicFolder = profile.Get(kPubi);
  // An empty public folder would make the subfolders in the working folder.
  if (publicFolder.empty()) return;
  // Made in the public folder as reached from the device root through
  // real folders only: one that leads out through a link gets none.
  platform::fs::MakeSubfolders(fs, publicFolder, {"Share", "photos"});
}

}  // namespace dovemark::phone
