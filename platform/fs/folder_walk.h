// Reaching a folder below a root without following a link. The root is
// opened as it is named (where the device lives is its owner's choice);
// every folder below it is opened from the one above, one name at a
// time, with O_NOFOLLOW. Whatever a check said about a path, a folder
// swapped for a link afterwards stops the walk instead of leading the
// write, copy or removal that follows somewhere else. What is done in the
// folder then goes relative to the descriptor the walk returns.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform::fs {

enum class WalkResult {
  kReached,
  kLink,       // a name on the way is a symbolic link
  kNotFolder,  // a name on the way is something other than a folder
  kMissing,    // a name on the way is not there (and was not to be made)
  kFailed,     // anything else; error holds the errno
};

struct FolderWalk {
  WalkResult result = WalkResult::kFailed;
  unique_fd folder;       // the folder reached, O_PATH (kReached only)
  std::string stoppedAt;  // the host path of the name the walk stopped at
  int error = 0;          // the errno behind kNotFolder, kMissing and kFailed
};

struct WalkOptions {
  // Folders that are missing are made (mkdirat): those on the way with
  // wayMode, the last with lastMode. The umask narrows both unless
  // exactModes, which gives each folder made exactly its mode (a wide
  // umask must not leave a folder on the way to a private one open for
  // others to rename what it holds; a narrow one must not hide a public
  // one). Folders found there are never changed.
  bool make = false;
  mode_t wayMode = 0777;
  mode_t lastMode = 0777;
  bool exactModes = false;
};

// A single name in a folder: not empty, not "." or "..", no "/".
bool IsOneName(const std::string& name);

// Walks from root down the names in parts (single names, IsOneName).
FolderWalk WalkFolders(const std::string& root, const std::vector<std::string>& parts,
                       const WalkOptions& options = {});

// The names of a "/"-separated path below a root, empty ones left out;
// false when one is "." or "..", which a walk never takes.
bool SplitFolderNames(const std::string& relative, std::vector<std::string>& parts);

// An absolute path with no empty name (no "//", but one "/" may end it),
// no "." and no "..": as written, it is the canonical path of what it
// names once no name on it is a link.
bool IsPlainPath(const std::string& path);

// Opens a plain path (IsPlainPath) with flags (O_CREAT excluded) in one
// call, following no link anywhere on it, the root's own way included:
// what opens is what a walk from "/" without links reaches. False with
// errno otherwise: ELOOP when a name on the way (or the last) is a link,
// EINVAL for a path that is not plain, ENOSYS (or EPERM) where the
// kernel cannot be asked so; a caller then takes the walk.
bool OpenWithoutLinks(const std::string& path, int flags, unique_fd& out);

// The folder itself opened for reading, for what an O_PATH descriptor
// cannot do (fsync, fchmod); no link is followed ("." is the folder).
unique_fd OpenFolderItself(int folder);

}  // namespace platform::fs
