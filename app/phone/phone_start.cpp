#include "app/phone/phone_start.h"

#include <sys/stat.h>

#include <functional>
#include <map>

#include "app/res/string_table.h"
#include "platform/device/device_identity.h"
#include "platform/fs/phone_fs.h"
#include "platform/locale/user_language.h"

namespace dovemark::phone {

bool ApplyPhoneSetting(PhoneSettings& s, const std::string& key, const std::string& value) {
  const std::map<std::string, std::string*> texts = {
      {"deviceRoot", &s.deviceRoot},
      {"appFolder", &s.appFolder},
      {"identitySecret", &s.identitySecret},
      {"brokerEndpoint", &s.brokerEndpoint},
      {"accountApiBase", &s.endpoints.accountApiBase},
      {"mailRelayBase", &s.endpoints.mailRelayBase},
      {"productSiteUrl", &s.endpoints.productSiteUrl},
      {"productDownloadUrl", &s.endpoints.productDownloadUrl},
      {"caFile", &s.endpoints.caFile},
      {"account.mail", &s.mail},
      {"account.password", &s.password},
      {"account.name", &s.name},
      {"folder.MyStorage", &s.myStorageFolder},
      {"folder.public_html", &s.publicFolder},
      {"folder.StorageCard", &s.cardFolder},
  };
  auto it = texts.find(key);
  if (it == texts.end()) return false;
  *it->second = value;
  return true;
}

std::string ProfilePath(const PhoneSettings& s) {
  return platform::fs::PhoneFs(s.deviceRoot).HostPath(platform::fs::JoinPhonePath(s.appFolder, kProfileFileName));
}

int StartPhoneAccount(const PhoneSettings& s, AccountClient& client, AppState& app, std::string& message) {
  app.appFolder = s.appFolder;
  app.userLanguage = platform::locale::UserDefaultUILanguage();
  ProfileRecord record;
  SetProfileDefaults(record, s.brokerEndpoint);
  app.profile.Set(record);

  platform::device::DeviceId id{};
  std::string error;
  if (!platform::device::GetDeviceUniqueId(s.identitySecret, kDeviceAppData, sizeof kDeviceAppData - 1, id, error)) {
    message = "device identity: " + error;
    return -3;
  }
  std::copy(id.begin(), id.end(), app.device.bytes.begin());
  app.device.length = id.size();

  const std::string path = ProfilePath(s);
  std::string why;
  bool loaded = LoadProfile(record, path, app.device, &why) == 1;
  if (!loaded) {
    switch (ApplyFirstStartAccount(s, record)) {
      case FirstStartAccount::kNoAccount:
        message = "no profile (" + why + ") and no account in the settings";
        return -3;
      case FirstStartAccount::kBadValue:
        message = "an account or folder setting holds a line break or text that is not UTF-8";
        return -3;
      case FirstStartAccount::kApplied: break;
    }
  }

  const int r = client.requestQgid(record, &why);
  app.profile.Set(record);
  if (r == -2) {
    message = std::string(res::loadResourceString(res::IDS_UNAUTHORIZED)) + " (" + why + ")";
    return -2;
  }
  if (r < 0) {
    message = std::string(res::loadResourceString(res::IDS_NO_AUTH_SERVER)) + " (" + why + ")";
    return -1;
  }
  if (loaded) {
    message = "profile loaded; tunnel account " + record[kQgid];
    return 0;
  }
  if (!SaveProfile(record, path, app.device, error)) {
    // The account works for this run; the next start is a first start again.
    message = "account accepted, tunnel account " + record[kQgid] + "; the profile could not be saved: " + error;
    return 0;
  }
  message = "first start: account accepted and profile saved; tunnel account " + record[kQgid];
  return 0;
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
