// The state every listener and connection shares: credentials, node host
// and URLs, mode, the table of virtual folders, and upload progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/server/server_limits.h"

namespace dovemark::server {

class IServiceUi;

enum FolderKind : int { kFolderPrivate = 0, kFolderPublic = 1 };

struct DirectoryItem {
  std::string name;
  int kind = kFolderPrivate;
  std::string alias;
  std::string path;  // phone path with a trailing separator, or empty
};

// Virtual folders by exact name. Readers and the storage card's
// replacement may run on different threads, so every operation locks.
class DirectoryTable {
 public:
  // Nothing changes (false) when the name exists. A non-empty path gets a
  // trailing separator.
  bool Add(int kind, const std::string& name, const std::string& alias, const std::string& path);
  int Remove(const std::string& name);  // 0 removed, 1 absent
  int KindOf(const std::string& name, int& kind) const;  // 1 present, 0 absent
  std::optional<std::string> PathOf(const std::string& name) const;
  std::optional<DirectoryItem> Find(const std::string& name) const;
  // Replaces the entry in one step.
  void Replace(int kind, const std::string& name, const std::string& path);
  void RemoveAll();
  // Changes with every change of the table (what depends on the folders
  // knows when to look again).
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex lock_;
  std::map<std::string, DirectoryItem> items_;  // guarded by lock_
  std::atomic<uint64_t> version_{0};             // written under lock_
};

// Progress of the uploads in flight, by the path of the file each one
// stores. The key is the folder the upload went to with the name, not the
// name alone: a poll answers only for an upload to the folder it is asked
// through, so that nobody learns through another folder (the public
// website above all) which names the owner uploads to a log-in folder.
class UploadProgressTable {
 public:
  void SetUi(IServiceUi* ui) { ui_ = ui; }
  // filePath: where the upload stores its file. Sends CMD_UPLOAD_PROGRESS.
  void Set(const std::string& filePath, int percent);
  // The percent of the upload to filePath; 0 when none is recorded.
  int Get(const std::string& filePath) const;

 private:
  struct Slot {
    std::string key;  // the file's path
    int percent = 0;
  };
  mutable std::mutex lock_;
  Slot slots_[kUploadProgressSlots];  // guarded by lock_
  int next_ = 0;                      // guarded by lock_
  IServiceUi* ui_ = nullptr;
};

class ServerState {
 public:
  std::string UserName() const;
  std::string Password() const;
  std::string LocalUrl() const;
  std::string GlobalUrl() const;
  std::string NodeHost() const;
  void SetUserName(const std::string& v);
  void SetPassword(const std::string& v);
  void SetLocalUrl(const std::string& v);
  void SetGlobalUrl(const std::string& v);
  void SetNodeHost(const std::string& v);
  int Param(const std::string& name, std::string& value) const;  // 0 found, 1 absent
  int ParamInt(const std::string& name) const;

  bool CardPresent() const;
  int PrivateMode() const;
  void SetCardPresent(bool present);
  void SetPrivateMode(int mode);

  DirectoryTable folders;
  UploadProgressTable uploads;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> params_;  // all guarded by lock_
  std::string nodeHost_, userName_, password_, localUrl_, globalUrl_;
  int privateMode_ = 0;
  bool cardPresent_ = false;
};

}  // namespace dovemark::server
