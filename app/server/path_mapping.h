// From a URL path to a file: the virtual folder it names, the part below
// it, and the file on disk, which must lie inside that folder.
#pragma once

#include <string>

#include "app/server/server_state.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

struct MappedPath {
  int mapped = 0;
  int defaultIndex = 0;   // "/" on port 80 became "/index.html"
  int isDirectory = 0;    // the rest ends with "/", or the root "/" off port 80
  std::string alias;      // folder name, "public_html" or "/" for the root
  std::string rest;       // below the folder, starting with "/"
  std::string resolvedPath;  // the folder's phone path followed by the rest
  std::string folderPath;    // the folder's phone path
  std::string requestPath;
};

// Always 0. On port 80 every path lies inside "public_html".
int MapRequestPath(MappedPath& out, const std::string& path, bool port80);

// 0 resolved; 1 for an unknown alias, or a private folder when only public
// ones may be served, or a folder without a path (no storage card).
int ResolveFolderAlias(MappedPath& mapped, const DirectoryTable& folders, bool publicOnly);

enum class ScopeResult { kOk, kNotFound, kRefused };

// The host path of mapped.rest inside the resolved folder. The rest must
// not hold backslashes, NUL or ".." segments, and links may not lead out
// of the folder. With mustExist the target is canonicalised; otherwise
// only its parent folder must exist (a file about to be written or
// removed) and the last component is kept as it is. With mustExist, seen
// (where given) gets what the path names, as StatPath tells it.
ScopeResult ScopePath(const platform::fs::PhoneFs& fs, const MappedPath& mapped, bool mustExist,
                      std::string& hostPath, platform::fs::FileInfo* seen = nullptr);

// A name from a form (upload or delete): one non-empty component without
// "/", "\", NUL or control characters, and not "." or "..".
bool IsSafeFileName(const std::string& name);

enum class FormNameResult {
  kOk,
  kUnsafeName,  // not a safe file name
  kNoFolder,    // the request path names no served folder
  kDotDot,      // the path holds ".."
  kRefused,     // its folder lies outside the served folder
  kMissing,     // its folder is not there
};

// Where a file named in a form goes: the safe name in the folder of the
// request path (a private folder too), as a host path whose parent lies
// inside the served folder. The file itself need not exist.
FormNameResult ScopeFormName(const platform::fs::PhoneFs& fs, const DirectoryTable& folders,
                             const std::string& requestPath, const std::string& name, MappedPath& mapped,
                             std::string& hostPath);

}  // namespace dovemark::server
