// Whether a wireless LAN adapter is present: an interface whose entry in
// the kernel's network class folder has a "wireless" or "phy80211" entry.
// The folder is a setting so that tests can lay out their own.
#pragma once

#include <string>

namespace platform::netinfo {

class WirelessLanProbe {
 public:
  explicit WirelessLanProbe(std::string classFolder = "/sys/class/net") : classFolder_(std::move(classFolder)) {}
  // 1 when one is present; 0 when none is, or the folder cannot be read.
  int HasWirelessLan() const;

 private:
  std::string classFolder_;
};

}  // namespace platform::netinfo
