/*
 * Maps a special-folder id to its phone path, or empty for an unknown id.
 */
#include "platform/fs/special_folders.h"

namespace platform::fs {

std::string SpecialFolderPath(int id) {
  switch (id) {
    case kSpecialAppData: return "\\Application Data";
    case kSpecialWindows: return "\\Windows";
    case kSpecialProgramFiles: return "\\Program Files";
    default: return {};
  }
}

}  // namespace platform::fs
