// Storage cards: the phone enumerates its flash cards and the shell says
// when one is inserted or removed. Here a card is a folder under a
// configured card root on the host, and a watcher of that root (inotify)
// reports folders that appear or go; a test can report a change itself.
//
// The codes are the shell's: 256 a drive was added, 128 one was removed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace platform::cards {

inline constexpr int kDriveAdded = 256;
inline constexpr int kDriveRemoved = 128;

class StorageCards {
 public:
  // root: the host folder whose sub-folders are the cards ("": none).
  explicit StorageCards(std::string root) : root_(std::move(root)) {}
  ~StorageCards();
  StorageCards(const StorageCards&) = delete;
  StorageCards& operator=(const StorageCards&) = delete;

  const std::string& Root() const { return root_; }
  // The card folders' names in a fixed order (sorted); real folders only,
  // no links. An unreadable or missing root gives none.
  std::vector<std::string> List() const;

  // Calls onChange with a code from the watcher's thread for each card
  // folder that appears or goes. False with the reason when the root
  // cannot be watched.
  bool Watch(std::function<void(int code)> onChange, std::string& error);
  void Stop();
  // Sets the listener without a watcher (the test switch alone).
  void Listen(std::function<void(int code)> onChange);
  // The test switch: reports code as if the watcher had seen it.
  void Notify(int code);

 private:
  void Loop();

  std::string root_;
  std::mutex mutex_;
  std::function<void(int)> onChange_;  // guarded by mutex_
  unique_fd inotify_, wake_;
  std::thread thread_;
};

}  // namespace platform::cards
