// The phone's special folders that the folder selector never offers: the
// application-data, program-files and Windows folders, as phone paths
// under the device root (identifiers as the phone numbers them).
#pragma once

#include <string>

namespace platform::fs {

enum SpecialFolder : int {
  kSpecialAppData = 26,
  kSpecialWindows = 36,
  kSpecialProgramFiles = 38,
};

// "\Application Data", "\Windows", "\Program Files"; "" for another id.
std::string SpecialFolderPath(int id);

}  // namespace platform::fs
