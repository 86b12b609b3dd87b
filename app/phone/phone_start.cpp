#include "app/phone/phone_start.h"

#include <sys/stat.h>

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
  for (const char* sub : {"Share", "photos"}) {
    ::mkdir(fs.HostPath(platform::fs::JoinPhonePath(publicFolder, sub)).c_str(), 0755);
  }
}

}  // namespace dovemark::phone
