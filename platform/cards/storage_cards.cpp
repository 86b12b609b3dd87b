/*
 * Lists the card folders under a root, and watches that root on a background thread, reporting
 * folders added or removed through a callback. Watch opens a non-blocking inotify descriptor and
 * an eventfd, stores the callback and starts Loop. Loop waits on both and turns directory create
 * or move-in events into kDriveAdded, and delete or move-out events into kDriveRemoved, then
 * passes them to Notify. Stop writes the eventfd to end the wait, joins the thread and drops the
 * callback; the destructor calls it. The mutex guards only the callback, which Listen may replace
 * while the thread runs.
 */
#include "platform/cards/storage_cards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/readable_wait.h"

namespace platform::cards {

StorageCards::~StorageCards() { Stop(); }

std::vector<std::string> StorageCards::List() const {
  std::vector<std::string> names;
  if (root_.empty()) return names;
  DIR* dir = opendir(root_.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link could make a folder outside the root look like a card.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(dir);
  // Sorted, so the order does not depend on the directory's order.
  std::sort(names.begin(), names.end());
  return names;
}

bool StorageCards::Watch(std::function<void(int code)> onChange, std::string& error) {
  if (thread_.joinable()) {
    error = "the card root is watched already";
    return false;
  }
  if (root_.empty()) {
    error = "no card root is configured";
    return false;
  }
  // Non-blocking, so a read after a spurious wake-up returns at once instead of hanging the loop.
  inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify_ || !wake_) {
    error = std::string("inotify: ") + std::strerror(errno);
    return false;
  }
  if (inotify_add_watch(inotify_.get(), root_.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR) < 0) {
    error = root_ + ": " + std::strerror(errno);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void StorageCards::Loop() {
  alignas(inotify_event) char buffer[4096];
  // The loop ends when the eventfd is written or the wait reports anything but readable.
  while (WaitReadableOrWoken(inotify_.get(), wake_.get()) == ReadableWait::kReadable) {
    const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buffer + at);
      // Each record is the fixed header plus its name of e->len bytes, so this steps to the next
      // record in the buffer.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      int code = 0;
      if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) code = kDriveAdded;
      if ((e->mask & IN_ISDIR) && (e->mask & (IN_DELETE | IN_MOVED_FROM))) code = kDriveRemoved;
      if (code) Notify(code);
    }
  }
}

void StorageCards::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  onChange_ = nullptr;
}

void StorageCards::Listen(std::function<void(int code)> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

void StorageCards::Notify(int code) {
  // The callback is copied under the mutex and called without it, so a callback may call Listen or
  // Stop's mutex-holding part without blocking on itself.
  std::function<void(int)> onChange;
  {
    std::lock_guard lock(mutex_);
    onChange = onChange_;
  }
  if (onChange) onChange(code);
}

}  // namespace platform::cards
