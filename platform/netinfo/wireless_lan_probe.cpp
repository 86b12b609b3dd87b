/*
 * Looks through each interface entry in the class folder and returns 1 at the first one that has a
 * "wireless" or "phy80211" subentry. The folder handle closes on every return.
 */
#include "platform/netinfo/wireless_lan_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace platform::netinfo {

int WirelessLanProbe::HasWirelessLan() const {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(classFolder_.c_str()), &closedir);
  if (!folder) return 0;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    // Skips the folder's self and parent entries, which are never interfaces.
    if (name == "." || name == "..") continue;
    struct stat info {};
    for (const char* marker : {"/wireless", "/phy80211"}) {
      // Only whether the path exists matters; what stat fills in is never read.
      if (stat((classFolder_ + "/" + name + marker).c_str(), &info) == 0) return 1;
    }
  }
  return 0;
}

}  // namespace platform::netinfo
