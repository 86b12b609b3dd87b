// The file picker with the renderer: FLTK's file chooser over the phone
// window, modal, while the dispatcher keeps running posts.
#pragma once

#include "platform/ui/file_picker.h"

namespace platform::ui::fltk {

class FileChooser : public IFilePicker {
 public:
  std::optional<std::string> Pick(UiModel& model, const PickRequest& request) override;
};

}  // namespace platform::ui::fltk
