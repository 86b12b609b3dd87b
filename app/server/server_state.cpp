/*
 * Implements the locked tables of server_state.h. DirectoryTable maps folder names to entries
 * whose paths end in a separator, and bumps a version counter on every change. UploadProgressTable
 * keeps recent upload percentages in a ring of slots and reports each to the UI. ServerState
 * guards its strings, flags and params with one mutex.
 */
#include "app/server/server_state.h"

#include <cstdlib>

#include "app/server/service_ui.h"

namespace dovemark::server {

namespace {
// Appends the separator style the path already uses: "\\Data\\Pub" gets '\\', while "/sd/pub" gets
// '/', as does any path with no backslash. An empty path stays empty, so an unset folder resolves
// to nothing.
std::string WithTrailingSeparator(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += (path.find('\\') != std::string::npos ? '\\' : '/');
  return path;
}
}  // namespace

bool DirectoryTable::Add(int kind, const std::string& name, const std::string& alias, const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  if (items_.count(name)) return false;
  items_[name] = DirectoryItem{name, kind, alias, WithTrailingSeparator(path)};
  // Bumped under the lock after the change, so readers comparing Version() know to look again.
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

int DirectoryTable::Remove(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (!items_.erase(name)) return 1;
  version_.fetch_add(1, std::memory_order_release);
  return 0;
}

int DirectoryTable::KindOf(const std::string& name, int& kind) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(name);
  if (it == items_.end()) return 0;
  kind = it->second.kind;
  return 1;
}

std::optional<std::string> DirectoryTable::PathOf(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second.path;
}

std::optional<DirectoryItem> DirectoryTable::Find(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void DirectoryTable::Replace(int kind, const std::string& name, const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  // Unlike Add, this overwrites any entry of that name and sets its alias to the name.
  items_[name] = DirectoryItem{name, kind, name, WithTrailingSeparator(path)};
  version_.fetch_add(1, std::memory_order_release);
}

void DirectoryTable::RemoveAll() {
  std::lock_guard<std::mutex> g(lock_);
  items_.clear();
  version_.fetch_add(1, std::memory_order_release);
}

void UploadProgressTable::Set(const std::string& filePath, int percent) {
  {
    std::lock_guard<std::mutex> g(lock_);
    Slot* slot = nullptr;
    // Only a non-empty key matches, so a never-used slot is not taken for an upload with an empty
    // path.
    for (Slot& s : slots_)
      if (!s.key.empty() && s.key == filePath) slot = &s;
    // A new path takes the slot at next_, evicting whatever was recorded kUploadProgressSlots (8)
    // new paths ago; next_ then wraps, so 7 goes to 0.
    if (!slot) {
      slot = &slots_[next_];
      slot->key = filePath;
      next_ = (next_ + 1) % kUploadProgressSlots;
    }
    slot->percent = percent;
  }
  // The UI is called after the lock is released; 100 is sent as 0.
  if (ui_) ui_->OnServiceCommand(CMD_UPLOAD_PROGRESS, percent == 100 ? 0 : percent);
}

int UploadProgressTable::Get(const std::string& filePath) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const Slot& s : slots_)
    if (!s.key.empty() && s.key == filePath) return s.percent;
  return 0;
}

// Each getter returns a copy taken under lock_, so a caller never reads a string while a setter is
// rewriting it.
#define DM_GETTER(Name, field)                  \
  std::string ServerState::Name() const {       \
    std::lock_guard<std::mutex> g(lock_);       \
    return field;                               \
  }
#define DM_SETTER(Name, field)                          \
  void ServerState::Name(const std::string& v) {        \
    std::lock_guard<std::mutex> g(lock_);               \
    field = v;                                          \
  }
DM_GETTER(UserName, userName_)
DM_GETTER(Password, password_)
DM_GETTER(LocalUrl, localUrl_)
DM_GETTER(GlobalUrl, globalUrl_)
DM_GETTER(NodeHost, nodeHost_)
DM_SETTER(SetUserName, userName_)
DM_SETTER(SetPassword, password_)
DM_SETTER(SetLocalUrl, localUrl_)
DM_SETTER(SetGlobalUrl, globalUrl_)
DM_SETTER(SetNodeHost, nodeHost_)
#undef DM_GETTER
#undef DM_SETTER

int ServerState::Param(const std::string& name, std::string& value) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = params_.find(name);
  if (it == params_.end()) return 1;
  value = it->second;
  return 0;
}

int ServerState::ParamInt(const std::string& name) const {
  std::string v;
  // A missing parameter gives 0, as does text atoi cannot read, so these cases look the same as a
  // stored "0".
  return Param(name, v) == 0 ? std::atoi(v.c_str()) : 0;
}

bool ServerState::CardPresent() const {
  std::lock_guard<std::mutex> g(lock_);
  return cardPresent_;
}

int ServerState::PrivateMode() const {
  std::lock_guard<std::mutex> g(lock_);
  return privateMode_;
}

void ServerState::SetCardPresent(bool present) {
  std::lock_guard<std::mutex> g(lock_);
  cardPresent_ = present;
}

void ServerState::SetPrivateMode(int mode) {
  std::lock_guard<std::mutex> g(lock_);
  privateMode_ = mode;
}

}  // namespace dovemark::server
