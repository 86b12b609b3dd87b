/*
 * Lets a script answer the file picker from any thread. Pick records the request under the mutex
 * and runs a nested dispatcher loop. Answer checks a name, joins it to the request's folder and
 * wakes that loop with an empty post. An inner nullopt in answer_ marks a cancel, so a cancel is
 * told apart from no answer yet.
 */
#include "platform/ui/file_picker.h"

namespace platform::ui {

std::optional<std::string> ScriptedFilePicker::Pick(UiModel& model, const PickRequest& request) {
  {
    std::lock_guard lock(mutex_);
    model_ = &model;
    shown_ = request;
    answer_.reset();
  }
  model.NotifyChanged();
  model.GetDispatcher().RunUntil([&] {
    std::lock_guard lock(mutex_);
    return answer_.has_value() || model.Closing();
  });
  std::lock_guard lock(mutex_);
  std::optional<std::string> picked;
  // A closing model wins over an answer that arrived too.
  if (answer_ && !model.Closing()) picked = *answer_;
  shown_.reset();
  answer_.reset();
  model_ = nullptr;
  return picked;
}

bool ScriptedFilePicker::Answer(const std::string& answer, std::string& error) {
  UiModel* model = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A second answer to the same picker is refused.
    if (!shown_ || answer_) {
      error = "no file picker is shown";
      return false;
    }
    if (answer == "cancel") {
      answer_.emplace(std::nullopt);
    } else {
      // Only one path component is accepted; example: "a.txt" in folder "/x" becomes "/x/a.txt".
      if (answer.empty() || answer.find('/') != std::string::npos || answer == "." || answer == "..") {
        error = "\"" + answer + "\" is no file name";
        return false;
      }
      std::string folder = shown_->folder;
      if (!folder.empty() && folder.back() != '/') folder += '/';
      answer_.emplace(folder + answer);
    }
    model = model_;
  }
  // Wakes the nested loop.
  if (model) model->GetDispatcher().Post([] {});
  return true;
}

bool ScriptedFilePicker::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_.has_value() && !answer_;
}

}  // namespace platform::ui
