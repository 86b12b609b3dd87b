// The folders a browser reaches only with the owner's log-in (MyStorage,
// the storage card) must never lie inside public_html: the public website
// (port 80) serves public_html to anyone, and with it every folder below.
// The settings, the node server's own configuration, the folder selector
// and a loaded profile all ask LogInFolderInPublic; the public listener
// also refuses, request by request, a file that resolves into a log-in
// folder, so that a pair that got past them (a profile saved before the
// rule, a link made later) still serves nothing private without a log-in.
#pragma once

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

}  // namespace dovemark::server
