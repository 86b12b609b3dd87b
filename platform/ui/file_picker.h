// The phone's file picker: the person picks a file from a folder, or
// cancels. In the window it is a screen of the program's own, inside the
// phone window; headless a script answers it ("pick NAME" or "pick
// cancel"), as it answers message boxes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/model.h"

namespace platform::ui {

struct PickRequest {
  std::string folder;  // the host folder shown first
  std::string title;
  // The host folder that is the phone's "\" (the device's root): paths
  // below it are shown as phone paths, and nothing above it is shown.
  std::string root;
  // Host paths (canonical, folders or files) never listed, nor anything
  // inside them: the program's own data.
  std::vector<std::string> hidden;
};

class IFilePicker {
 public:
  virtual ~IFilePicker() = default;
  // User-interface thread; runs a nested loop until the person answers.
  // The picked file's host path, or nothing when cancelled (also when the
  // model closes).
  virtual std::optional<std::string> Pick(UiModel& model, const PickRequest& request) = 0;
};

class ScriptedFilePicker : public IFilePicker {
 public:
  std::optional<std::string> Pick(UiModel& model, const PickRequest& request) override;
  // Any thread: answers the picker shown now with a file name in its
  // folder (a single component), or "cancel". False with the reason
  // while no picker is shown.
  bool Answer(const std::string& answer, std::string& error);
  bool Shown() const;

 private:
  mutable std::mutex mutex_;
  UiModel* model_ = nullptr;                 // guarded by mutex_
  std::optional<PickRequest> shown_;         // guarded by mutex_
  std::optional<std::optional<std::string>> answer_;  // guarded by mutex_
};

}  // namespace platform::ui
