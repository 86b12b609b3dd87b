// "Pictures": the phone's file picker as a screen of the program's window.
// It lists one folder of the device at a time (names starting with ".",
// the program's own data and links out of the device left out), says
// where it is as a phone path, opens a folder with a tap or Enter, goes
// up with "Up" (never above the device's root, the phone's "\"), and
// ends with the file tapped, or with "Cancel".
#pragma once

#include <optional>
#include <string>

#include "app/screens/folder_browse.h"
#include "platform/ui/dialog.h"
#include "platform/ui/file_picker.h"

namespace dovemark::screens {

class FilePickerDlg : public platform::ui::Dialog {
 public:
  // request.folder: where it opens (the device's root when it lies
  // outside); request.root: the device's root.
  FilePickerDlg(platform::ui::UiModel& model, platform::ui::PickRequest request);
  // The picked file's host path; "" until a file is picked.
  const std::string& Picked() const { return picked_; }
  // The folder shown, as a phone path ("\My Documents\MyStorage\").
  std::string PhoneFolder() const;

 protected:
  bool OnInitDialog() override;
  void OnSize(int width, int height) override;

 private:
  // keep, at: the row selected before a list read again in place (see
  // FolderBrowse::Refill). A folder that went from under the list is
  // said, and the nearest folder above it that is there shown.
  void Fill(const std::string& keep = {}, int at = -1);
  void OnOpenItem();
  void OnUp();

  platform::ui::PickRequest request_;
  FolderBrowse folder_;  // from the device's root down to the folder shown
  std::string picked_;
};

// The window's file picker: FilePickerDlg, modal over the screen that asks.
class WindowFilePicker : public platform::ui::IFilePicker {
 public:
  std::optional<std::string> Pick(platform::ui::UiModel& model, const platform::ui::PickRequest& request) override;
};

}  // namespace dovemark::screens
