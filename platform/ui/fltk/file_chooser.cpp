#include "platform/ui/fltk/file_chooser.h"

#include <FL/Fl.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Group.H>

namespace platform::ui::fltk {

std::optional<std::string> FileChooser::Pick(UiModel& model, const PickRequest& request) {
  std::string folder = request.folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // Its own top-level window, never a child of a group left current.
  Fl_Group::current(nullptr);
  Fl_File_Chooser chooser(folder.c_str(), "*", Fl_File_Chooser::SINGLE, request.title.c_str());
  chooser.preview(0);
  chooser.show();
  // The renderer is the dispatcher's pump: FLTK's events reach the
  // chooser while the loop waits.
  model.GetDispatcher().RunUntil([&] {
    if (model.Closing()) chooser.hide();
    return !chooser.shown();
  });
  if (model.Closing() || chooser.count() < 1 || !chooser.value(1)) return std::nullopt;
  return std::string(chooser.value(1));
}

}  // namespace platform::ui::fltk
