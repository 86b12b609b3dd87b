/*
 * Turns a URL path into a file on disk in three steps. MapRequestPath splits the path into a
 * folder alias and the rest below it. ResolveFolderAlias looks the alias up in the folder table
 * and fills in the folder's phone path. ScopePath turns that into a host path that must stay
 * inside the folder, even through links. ScopeFormName chains all three for a name typed into a
 * form: it maps as off port 80 and allows private folders.
 */
#include "app/server/path_mapping.h"

namespace dovemark::server {

namespace fs = platform::fs;

int MapRequestPath(MappedPath& out, const std::string& path, bool port80) {
  out = MappedPath{};
  out.mapped = 1;
  out.requestPath = path;
  if (path == "/") {
    if (port80) {
      out.defaultIndex = 1;
      out.requestPath = "/index.html";
      out.alias = "public_html";
      out.rest = "/index.html";
    } else {
      out.isDirectory = 1;
      out.alias = "/";
      out.rest = "/";
    }
    return 0;
  }
  size_t e = path.find('/', 1);
  // A path of one segment, such as "/a.txt", names a file of public_html on either port.
  if (e == std::string::npos) {
    out.alias = "public_html";
    out.rest = path;
  } else {
    std::string first = path.substr(1, e - 1);
    if (!port80 || first == "public_html") {
      out.alias = first;
      out.rest = path.substr(e);
    } else {
      out.alias = "public_html";
      out.rest = path;
    }
  }
  // A trailing "/" marks a directory, e.g. "/MyStorage/" leaves the rest "/" and sets isDirectory.
  out.isDirectory = !out.rest.empty() && out.rest.back() == '/';
  return 0;
}

int ResolveFolderAlias(MappedPath& mapped, const DirectoryTable& folders, bool publicOnly) {
  auto item = folders.Find(mapped.alias);
  if (!item || (publicOnly && item->kind == kFolderPrivate) || item->path.empty()) {
    mapped.mapped = 0;
    return 1;
  }
  mapped.folderPath = item->path;
  std::string rest = mapped.rest;
  // The leading "/" is dropped so that the rest is appended to the folder's path as it stands.
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // The storage path is a phone path: one kind of separator throughout.
  if (item->path.find('\\') != std::string::npos)
    for (char& c : rest)
      if (c == '/') c = '\\';
  mapped.resolvedPath = item->path + rest;
  return 0;
}

namespace {
// Splits the rest at each "/" and refuses only a whole ".." segment: "/a/../b" fails, while
// "/a..b" and the empty segment of "//" pass.
bool RestIsClean(const std::string& rest) {
  if (rest.empty() || rest[0] != '/') return false;
  for (char c : rest)
    if (c == '\\' || c == '\0') return false;
  size_t start = 1;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string seg = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}
}  // namespace

ScopeResult ScopePath(const fs::PhoneFs& fsys, const MappedPath& mapped, bool mustExist, std::string& hostPath,
                      fs::FileInfo* seen) {
  if (mapped.folderPath.empty()) return ScopeResult::kNotFound;
  if (!RestIsClean(mapped.rest)) return ScopeResult::kRefused;
  const std::string named = fsys.HostPath(mapped.folderPath);
  if (mustExist) {
    // Most requests name a file with no link on its way: then the path as
    // named is its canonical path, inside the folder, and one look-up
    // that follows no link tells so (and what it is). Any link on the way
    // takes the canonical paths below.
    std::string path = named;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The rest begins with "/", which is why the folder's trailing slashes were stripped first; a
    // rest of "/" leaves a trailing slash that the loop after a successful look-up strips.
    path += mapped.rest;
    fs::FileInfo info;
    if (fs::StatWithoutLinks(path, info)) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      hostPath = std::move(path);
      if (seen) *seen = info;
      return ScopeResult::kOk;
    }
  }
  // From here on, canonical paths are compared, with the folder's own real path as the bound, so a
  // folder reached through a link still holds its files.
  std::string folder = fs::RealPath(named);
  if (folder.empty()) return ScopeResult::kNotFound;
  std::string candidate = folder + mapped.rest;
  if (mustExist) {
    std::string real = fs::RealPathBelow(folder, mapped.rest);
    if (real.empty()) return ScopeResult::kNotFound;
    // A target whose canonical path leads out of the folder through a link is refused rather than
    // served.
    if (!fs::IsWithin(real, folder)) return ScopeResult::kRefused;
    hostPath = real;
    if (seen) *seen = fs::StatPath(real);
    return ScopeResult::kOk;
  }
  // Only the parent must exist; the last component is checked as a name and kept as it is. A rest
  // of "/" leaves an empty name and is refused.
  size_t slash = candidate.rfind('/');
  std::string name = candidate.substr(slash + 1);
  if (!IsSafeFileName(name)) return ScopeResult::kRefused;
  std::string parent = fs::RealPath(candidate.substr(0, slash + 1));
  if (parent.empty()) return ScopeResult::kNotFound;
  if (!fs::IsWithin(parent, folder)) return ScopeResult::kRefused;
  hostPath = parent + "/" + name;
  return ScopeResult::kOk;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Bytes are compared unsigned, so bytes of 128 and above (UTF-8) pass while control bytes and
    // DEL fail.
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 32 || b == 127) return false;
  }
  return true;
}

FormNameResult ScopeFormName(const fs::PhoneFs& fsys, const DirectoryTable& folders, const std::string& requestPath,
                             const std::string& name, MappedPath& mapped, std::string& hostPath) {
  if (!IsSafeFileName(name)) return FormNameResult::kUnsafeName;
  const std::string path = requestPath + name;
  // This is stricter than ScopePath's segment test: any "..", even inside "x..y" in the request
  // path, refuses the name.
  if (path.find("..") != std::string::npos) return FormNameResult::kDotDot;
  // Mapping as off port 80 makes the first segment of the request path the alias.
  MapRequestPath(mapped, path, false);
  if (ResolveFolderAlias(mapped, folders, false) != 0) return FormNameResult::kNoFolder;
  // Uses mustExist false, so the named file may be new; its parent folder must exist inside the
  // served folder.
  switch (ScopePath(fsys, mapped, false, hostPath)) {
    case ScopeResult::kOk:
      return FormNameResult::kOk;
    case ScopeResult::kNotFound:
      return FormNameResult::kMissing;
    case ScopeResult::kRefused:
      break;
  }
  return FormNameResult::kRefused;
}

}  // namespace dovemark::server
