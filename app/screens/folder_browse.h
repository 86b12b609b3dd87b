// A folder below a root, browsed one level at a time, as the file manager
// and the file picker list it: the folder is the root's host path and the
// raw components below it (a name from a listing is one component, never
// split and never read as a phone path), and a name starting with "." is
// never listed. Only what the fence admits is listed (links resolved):
// nothing outside the device and nothing of the program's data.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/fs/phone_fs.h"
#include "platform/ui/model.h"

namespace dovemark::screens {

class FolderBrowse {
 public:
  // rootHost: the host folder the browsing starts at and never leaves.
  FolderBrowse(std::string rootHost, platform::fs::PathFence fence);

  std::string HostFolder() const;
  const std::vector<std::string>& Below() const { return below_; }
  // Whether a host path may be used (checked again at each use: the file
  // system may have changed since the listing).
  bool Admits(const std::string& hostPath) const { return fence_.Admits(hostPath); }
  const platform::fs::PathFence& Fence() const { return fence_; }
  void Enter(const std::string& name) { below_.push_back(name); }
  // One level up; false at the root.
  bool Up();
  // Whether the folder listed is still there (a folder, links followed).
  bool IsThere() const;
  // A folder moved or removed from outside while it was shown: the
  // browsing goes up to the nearest folder above it that is there, never
  // above the root. The raw name of the highest folder that went (the one
  // a person saw go); "" when the folder is there, or when the root
  // itself went (RootThere then says false).
  std::string LeaveGone();
  bool RootThere() const;

  // Lists the folder into list control list of window: a row of cells(entry)
  // for each entry the fence admits, folders first and by name, with the
  // folder or file icon. A folder that cannot be read gives an empty list.
  void Fill(platform::ui::Window& window, int list,
            const std::function<std::vector<std::string>(const platform::fs::DirEntry&)>& cells);
  // The entry of the list's selected row; nullptr when none is selected.
  const platform::fs::DirEntry* Selected(const platform::ui::Window* window, int list) const;
  // Reads the list again in place (a file deleted or gone from outside):
  // the row named before is selected again, or, gone, the row that took
  // its place (the one before it when it was the last), so that the
  // person keeps the place in a long list. name: the raw name of the row
  // that was selected; at: its index then (-1: none was).
  void Refill(platform::ui::Window& window, int list,
              const std::function<std::vector<std::string>(const platform::fs::DirEntry&)>& cells,
              const std::string& name, int at);

 private:
  std::string rootHost_;            // no trailing "/"
  platform::fs::PathFence fence_;
  std::vector<std::string> below_;  // raw components from the root to the folder
  std::vector<platform::fs::DirEntry> rows_;  // the list's rows, raw
};

// A band of text at the top of the window's client area (12 x scale pixels)
// and the list filling the rest above the soft keys.
void PlaceBandAndList(platform::ui::Window& window, int band, int list, int width, int height);

}  // namespace dovemark::screens
