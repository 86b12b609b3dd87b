// The folders a browser reaches only with the owner's log-in (MyStorage,
// the storage card) must never lie inside public_html: the public website
// (port 80) serves public_html to anyone, and with it every folder below.
// The settings, the node server's own configuration, the folder selector
// and a loaded profile all ask LogInFolderInPublic. A pair that got past
// them (a profile saved before the rule) must still serve nothing private
// without a log-in: while the folder table holds such a pair, the public
// listener refuses, request by request, a file that resolves into a
// log-in folder. (A link inside public_html that leads into a log-in
// folder needs no such check: the public folder serves nothing that
// resolves outside it.)
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/server/server_state.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

struct LogInOnlyFolder {
  std::string name;       // how a message names it: "MyStorage", or a setting's key
  std::string phonePath;  // empty: none
};

// A phone folder's host path as the rule compares it: links resolved as
// far as the path exists, the rest lexically normal, no trailing "/".
// Empty for an empty phone path.
std::string ComparableHostFolder(const platform::fs::PhoneFs& fs, const std::string& phoneFolder);

// The name of the first folder of logInOnly that is publicFolder or lies
// inside it; "" when none does or publicFolder is empty. A folder may
// exist or not yet (the settings are checked before folders are made).
std::string LogInFolderInPublic(const platform::fs::PhoneFs& fs, const std::string& publicFolder,
                                const std::vector<LogInOnlyFolder>& logInOnly);

// Whether a served host path (canonical) lies in a folder the table serves
// only with a log-in ("MyStorage", "StorageCard").
bool InLogInOnlyFolder(const platform::fs::PhoneFs& fs, const DirectoryTable& folders, const std::string& hostPath);

// Whether the folder table puts a log-in folder inside public_html, asked
// on each public request: the folders are resolved again only when the
// table has changed, so the usual answer costs no file system call.
class LogInFolderWatch {
 public:
  bool AnyInPublic(const platform::fs::PhoneFs& fs, const DirectoryTable& folders);

 private:
  std::mutex lock_;
  bool known_ = false;        // guarded by lock_
  uint64_t version_ = 0;      // the table's version the answer is for; guarded by lock_
  bool anyInPublic_ = false;  // guarded by lock_
};

}  // namespace dovemark::server
