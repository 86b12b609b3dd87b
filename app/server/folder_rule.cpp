/*
 * Decides whether a folder served only with a log-in lies inside public_html, by comparing host
 * paths in one form: links resolved as far as the path exists and the rest normalised as written.
 * LogInFolderInPublic checks each log-in folder against the public folder. LogInFolderWatch keeps
 * that answer under its mutex and works it out again only when the table's version changes.
 * InLogInOnlyFolder checks one served path against MyStorage and StorageCard.
 */
#include "app/server/folder_rule.h"

#include <filesystem>

namespace dovemark::server {

namespace sfs = std::filesystem;

std::string ComparableHostFolder(const platform::fs::PhoneFs& fs, const std::string& phoneFolder) {
  const std::string host = fs.HostPath(phoneFolder);
  if (host.empty()) return "";
  std::error_code ec;
  sfs::path path = sfs::absolute(host, ec).lexically_normal();
  // The deepest part that exists is resolved (a device root behind a link
  // must compare equal whichever folder exists yet); what does not exist
  // is appended as written.
  sfs::path existing = path, rest;
  // Walks up until a part exists, keeping the missing names in order: for "/a/b/c" where only "/a"
  // exists, existing ends as "/a" and rest as "b/c". The walk stops at the root.
  while (!existing.empty() && existing != existing.root_path() && !sfs::exists(existing, ec)) {
    if (existing.has_filename()) rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  // When RealPath returns nothing, the unresolved path stands in its place.
  std::string result = platform::fs::RealPath(existing.string());
  if (result.empty()) result = existing.string();
  if (!rest.empty()) result = (sfs::path(result) / rest).lexically_normal().string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string LogInFolderInPublic(const platform::fs::PhoneFs& fs, const std::string& publicFolder,
                                const std::vector<LogInOnlyFolder>& logInOnly) {
  const std::string publicHost = ComparableHostFolder(fs, publicFolder);
  if (publicHost.empty()) return "";
  for (const LogInOnlyFolder& f : logInOnly) {
    const std::string host = ComparableHostFolder(fs, f.phonePath);
    // A log-in folder with an empty comparable path never matches.
    if (!host.empty() && platform::fs::IsWithin(host, publicHost)) return f.name;
  }
  return "";
}

bool InLogInOnlyFolder(const platform::fs::PhoneFs& fs, const DirectoryTable& folders, const std::string& hostPath) {
  for (const char* name : {"MyStorage", "StorageCard"}) {
    const auto path = folders.PathOf(name);
    if (!path || path->empty()) continue;
    // An empty RealPath result leaves folder empty, and that folder is skipped.
    const std::string real = platform::fs::RealPath(fs.HostPath(*path));
    std::string folder = real;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty() && platform::fs::IsWithin(hostPath, folder)) return true;
  }
  return false;
}

bool LogInFolderWatch::AnyInPublic(const platform::fs::PhoneFs& fs, const DirectoryTable& folders) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t version = folders.Version();
  // Recomputed on the first call or after any table change; otherwise the kept answer is returned
  // with no file system call.
  if (!known_ || version != version_) {
    const auto path = [&folders](const char* name) { return folders.PathOf(name).value_or(""); };
    anyInPublic_ = !LogInFolderInPublic(fs, path("public_html"),
                                        {{"MyStorage", path("MyStorage")}, {"StorageCard", path("StorageCard")}})
                        .empty();
    version_ = version;
    known_ = true;
  }
  return anyInPublic_;
}

}  // namespace dovemark::server
