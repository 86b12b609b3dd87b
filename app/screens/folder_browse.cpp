/*
 * Keeps a browsed folder as a fixed root host path plus a stack of raw name components, and fills
 * a list control with that folder's entries. Enter and Up push and pop the stack, and HostFolder
 * rebuilds the host path from it on each call, so every listing, stat and fence check sees the
 * current folder. Fill keeps rows_ index-aligned with the control's rows, which lets Selected map
 * a selection straight to its entry and Refill restore a place after a relist.
 */
#include "app/screens/folder_browse.h"

#include <algorithm>

#include "app/screens/screen_text.h"

namespace dovemark::screens {

using namespace platform::ui;

// Strips trailing slashes so later joins never double a separator, but keeps a lone "/":
// "/media/card//" becomes "/media/card", while "/" stays "/".
FolderBrowse::FolderBrowse(std::string rootHost, platform::fs::PathFence fence)
    : rootHost_(std::move(rootHost)), fence_(std::move(fence)) {
  while (rootHost_.size() > 1 && rootHost_.back() == '/') rootHost_.pop_back();
}

std::string FolderBrowse::HostFolder() const {
  std::string folder = rootHost_;
  for (const std::string& name : below_) folder = JoinHost(folder, name);
  return folder;
}

bool FolderBrowse::Up() {
  if (below_.empty()) return false;
  below_.pop_back();
  return true;
}

bool FolderBrowse::IsThere() const {
  const platform::fs::FileInfo info = platform::fs::StatPath(HostFolder());
  return info.exists && info.isDirectory;
}

bool FolderBrowse::RootThere() const {
  const platform::fs::FileInfo info = platform::fs::StatPath(rootHost_);
  return info.exists && info.isDirectory;
}

std::string FolderBrowse::LeaveGone() {
  std::string went;
  // Pops from the deepest component upward, so the last name popped is the highest folder that
  // went; the root itself is never checked here.
  while (!below_.empty() && !IsThere()) {
    went = below_.back();
    below_.pop_back();
  }
  return went;
}

void FolderBrowse::Refill(Window& window, int list,
                          const std::function<std::vector<std::string>(const platform::fs::DirEntry&)>& cells,
                          const std::string& name, int at) {
  Fill(window, list, cells);
  // There is nothing to restore when no row was selected (at -1) or the refilled folder is empty.
  if (at < 0 || rows_.empty()) return;
  // When the name is gone, the old index is kept, clamped to the new last row: at 7 with 5 rows
  // left selects 4. A row that still has the name overrides this, wherever it moved.
  int select = std::min(at, static_cast<int>(rows_.size()) - 1);
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].name == name) select = static_cast<int>(i);
  window.Select(list, select);
}

void FolderBrowse::Fill(Window& window, int list,
                        const std::function<std::vector<std::string>(const platform::fs::DirEntry&)>& cells) {
  window.ResetItems(list);
  rows_.clear();
  const std::string here = HostFolder();
  std::vector<platform::fs::DirEntry> entries;
  // An unreadable folder, or one outside the fence, leaves both the control and rows_ empty, since
  // both were cleared above.
  if (!fence_.Admits(here) || !platform::fs::ListDirectory(here, entries)) return;  // an empty list
  platform::fs::SortForPeople(entries);  // as a person looks a name up, not the folder's own order
  for (auto& e : entries) {
    // Hidden names, and next the entries the fence refuses, are skipped before any row is added,
    // so rows_ stays aligned with the control.
    if (e.name.empty() || e.name[0] == '.') continue;
    if (!fence_.Admits(JoinHost(here, e.name))) continue;
    ListRow row;
    row.cells = cells(e);
    row.data = e.isDirectory ? 1 : 0;
    row.icon = e.isDirectory ? SmallIcon::kFolder : SmallIcon::kFile;
    window.AddRow(list, row);
    rows_.push_back(std::move(e));
  }
}

const platform::fs::DirEntry* FolderBrowse::Selected(const Window* window, int list) const {
  const int at = window ? window->Selection(list) : -1;
  // A missing window or an out-of-range selection gives nullptr instead of indexing rows_.
  return at >= 0 && at < static_cast<int>(rows_.size()) ? &rows_[at] : nullptr;
}

void PlaceBandAndList(Window& window, int band, int list, int width, int height) {
  UiModel& ui = window.Model();
  // The band scales with the screen: 12 pixels at scale 1, 24 at scale 2.
  const int top = 12 * ui.ScreenScale();
  window.SetRect(band, Rect{4, 0, width - 8, top});
  // The height is clamped at 0 when the window is shorter than the band plus the menu bar.
  window.SetRect(list, Rect{0, top, width, std::max(0, height - top - ui.MenuBarHeight())});
}

}  // namespace dovemark::screens
