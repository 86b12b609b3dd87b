// Setting a device folder up: its folders made inside the device root,
// and files that ship with the program put where they belong without
// touching a file that is there already (the owner's edited template, or
// a page asset of their own, outlives every reinstall and start).
#pragma once

#include <string>
#include <vector>

#include "platform/fs/phone_fs.h"

namespace platform::fs {

// The device folders of phone paths, each made with its parents when
// missing (nothing for an empty path), inside the device root only. The
// root itself is made when the folder above it exists; a root whose
// folder above is missing (a mistyped path) or that is no folder, and a
// path that leads out of the root, are refused with the path and nothing
// is made.
bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<std::string>& phonePaths, std::string& error);

struct CopiedFiles {
  bool listed = false;  // false: the source folder could not be read (error says why)
  std::string error;
  std::vector<std::string> copied;  // names, in name order
  std::vector<std::string> kept;    // names the target had already, left as they were
  std::vector<std::string> failed;  // "name: reason"
};

// Copies every file of a host folder that the target folder lacks. A copy
// appears whole or not at all, and never replaces anything that holds its
// name (a file, a link, a folder). An entry of the source that is no
// regular file fails with the reason.
CopiedFiles CopyMissingFiles(const std::string& fromFolder, const std::string& toFolder);

}  // namespace platform::fs
