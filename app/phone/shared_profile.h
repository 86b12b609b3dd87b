// The one profile record of the process, shared by the user-interface
// thread, the log-in thread and the stay-awake thread. Every reader gets
// a copy and every writer replaces fields under the lock, so no thread
// ever sees a record half written.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "app/phone/profile_record.h"

namespace dovemark::phone {

class SharedProfile {
 public:
  ProfileRecord Copy() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  std::string Get(ProfileField field) const {
    std::lock_guard lock(mutex_);
    return record_[field];
  }
  // A copy of one field, as Get.
  std::string operator[](ProfileField field) const { return Get(field); }
  bool IsOn(ProfileField field) const {
    std::lock_guard lock(mutex_);
    return record_.IsOn(field);
  }
  void Set(const ProfileRecord& record) {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  void Set(ProfileField field, const std::string& value) {
    std::lock_guard lock(mutex_);
    record_[field] = value;
  }
  // Changes the record in place under the lock (fn must not block).
  void Update(const std::function<void(ProfileRecord&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(record_);
  }

 private:
  mutable std::mutex mutex_;
  ProfileRecord record_;  // guarded by mutex_
};

}  // namespace dovemark::phone
