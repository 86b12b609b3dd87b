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
  // open to other users, or another user's).
  bool isPrivate = false;
  // The public website's folder, which no private folder may hold: shut
  // to the machine's other users, it would hide the website from them.
  bool isPublic = false;
  // The setting that names the folder, which a refusal tells to change.
  std::string setting = std::string();
  // A phone path a refusal offers for that setting: a folder of the same
  // kind (the setting's usual value). None offered when empty.
  std::string example = std::string();
};

// The device folders, each made with its parents when missing (nothing
// for an empty path), inside the device root only. The root itself is
// made when the folder above it exists. Every folder made is given its
// mode whatever the umask: a private one kPrivateFolderMode, every other
// one (those on the way among them) kSharedFolderMode.
//
// Refused with the reason, before anything is made: a device root that
// is the machine's root folder, or whose folder above is missing (a
// mistyped path), or that is no folder; a path that leads out of the
// root; a private folder that is the device root itself or holds the
// public folder; a path that goes through a link below the root (the
// refusal names the link and the setting to change, the way out); a
// private or public folder that another user of the machine owns, or
// that has such a folder, or one other users may write, on its way from
// "/" (trusted_path.h: the folder, its owner and mode and the fix named).
//
// With notes, each private folder found open to other users (and the
// program's user's own) is shut to them, with a line saying so (or why
// it could not be), and one of root's (for a program that does not run
// as root) is left as it is with a line saying so; without notes, both
// are left as they are.
// Nothing else found there has its mode changed.
bool MakeDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                       std::vector<std::string>* notes = nullptr);

// The same rules for a start that makes no folders: the same refusals
// (a folder that is missing is no refusal) and the same notes for the
// private folders that are there.
bool CheckDeviceFolders(const PhoneFs& fs, const std::vector<DeviceFolder>& folders, std::string& error,
                        std::vector<std::string>* notes = nullptr);

// Makes each of names (single names) that phoneFolder lacks inside it
// (kSharedFolderMode whatever the umask), the folder reached as above; nothing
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
