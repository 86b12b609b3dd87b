// Setting a device folder up: its folders made inside the device root,
// and files that ship with the program put where they belong without
// touching a file that is there already (the owner's edited template, or
// a page asset of their own, outlives every reinstall and start).
//
// Both reach their folders from the device root one real folder at a
// time, never through a link (folder_walk.h): the programs that do this
// may run as root, and a link in a folder's path (a "Program Files" that
// leads out of the device) would otherwise have them make folders and
// copy files anywhere on the machine.
#pragma once

#include <string>
#include <vector>

#include "platform/fs/phone_fs.h"

namespace platform::fs {

struct DeviceFolder {
  std::string phonePath;
  // Made with kPrivateFolderMode (see MakeDeviceFolders for one found
  // open to other users).
  bool isPrivate = false;
};

// The device folders, each made with its parents when missing (nothing
// for an empty path), inside the device root only. The root itself is
// made when the folder above it exists; a root whose folder above is
// missing (a mistyped path) or that is no folder, a path that leads out
// of the root, and a path that goes through a link below the root are
// refused with the path, and nothing is made. With shutNotes, a private
// folder found open to other users (and the program's user's own) is shut
// to them, with a line saying so (or why it could not be); without, it
// is left as it is.
bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                       std::vector<std::string>* shutNotes = nullptr);

// Makes each of names (single names) that phoneFolder lacks inside it
// (mode 0755, as the umask allows), the folder reached as above; nothing
// when the folder is missing or is reached through a link. False when
// something could not be made.
bool MakeSubfolders(const PhoneFs& fs, const std::string& phoneFolder, const std::vector<std::string>& names);

struct CopiedFiles {
  bool listed = false;  // false: nothing was copied (error says why)
  bool targetReached = true;  // false: the target folder was the reason
  std::string error;
  std::vector<std::string> copied;  // names, in name order
  std::vector<std::string> kept;    // names the target had already, left as they were
  std::vector<std::string> failed;  // "name: reason"
};

// Copies every file of a host folder that the device folder toPhoneFolder
// lacks. The target is reached from the device root without following a
// link; a name it holds already (a file, a link, a folder) is kept before
// anything is written, so a folder that takes no new files still reports
// its files as there. A copy appears whole or not at all. An entry of the
// source that is no regular file fails with the reason.
CopiedFiles CopyMissingFiles(const std::string& fromFolder, const PhoneFs& fs, const std::string& toPhoneFolder);

}  // namespace platform::fs
