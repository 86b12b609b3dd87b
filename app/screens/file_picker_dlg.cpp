/*
 * Runs the picker screen. The constructor roots a FolderBrowse at the request's root, or at its
 * folder when no root is given, and walks down to the start folder one component at a time. Taps,
 * double taps and Enter on the list all go to OnOpenItem, which enters a folder or ends the dialog
 * with the file's host path. Fill lists the folder and first says when a folder has gone. Pick
 * runs the screen modally and answers nullopt on Cancel, an empty pick or a closing model.
 */
#include "app/screens/file_picker_dlg.h"

#include <algorithm>

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/folder_selector.h"
#include "app/screens/screen_text.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

constexpr int kFolder = 1065, kList = 1047;
}  // namespace

FilePickerDlg::FilePickerDlg(UiModel& model, PickRequest request)
    : Dialog(model, res::IDD_FILE_PICKER),
      request_(std::move(request)),
      folder_(request_.root.empty() ? request_.folder : request_.root,
              platform::fs::PathFence(request_.root.empty() ? request_.folder : request_.root, request_.hidden)) {
  // The folder it opens, as the components below the root; a folder
  // outside the root opens the root.
  const std::string root = platform::fs::RealPath(folder_.HostFolder()), start = platform::fs::RealPath(request_.folder);
  // The start folder must be strictly inside the root; otherwise the picker stays at the root.
  if (!root.empty() && !start.empty() && start != root && platform::fs::IsWithin(start, root)) {
    // Drops the root and its separator, which a root of "/" lacks: root "/data" with start
    // "/data/a/b" gives "a/b", entered as "a" then "b".
    const std::string rest = start.substr(root.size() + (root == "/" ? 0 : 1));
    for (size_t at = 0; at < rest.size();) {
      const size_t slash = std::min(rest.find('/', at), rest.size());
      // Empty components, as from "//", are skipped.
      if (slash > at) folder_.Enter(rest.substr(at, slash - at));
      at = slash + 1;
    }
  }
  OnEvent(EventKind::kClick, kList, [this](const UiEvent&) { OnOpenItem(); });
  OnEvent(EventKind::kDoubleClick, kList, [this](const UiEvent&) { OnOpenItem(); });
  OnEvent(EventKind::kKey, kList, [this](const UiEvent& e) {
    if (e.value == kKeyEnter) OnOpenItem();
  });
  OnCommand(res::ID_FOLDER_UP, [this] { OnUp(); });
  OnCommand(res::ID_MENU_CANCEL, [this] { EndDialog(kIdCancel); });
}

std::string FilePickerDlg::PhoneFolder() const {
  std::string path = "\\";
  // Below {"My Documents", "MyStorage"} gives "\My Documents\MyStorage\"; at the root the path is
  // just "\".
  for (const std::string& name : folder_.Below()) path += ShownName(name) + "\\";
  return path;
}

bool FilePickerDlg::OnInitDialog() {
  Window& w = *Wnd();
  if (!request_.title.empty()) w.SetCaption(request_.title);
  w.SetMenuBar(res::IDR_PICKER_MENU);
  w.SetColumns(kList, {Ui().LoadString(res::IDS_COLUMN_NAME)});
  Fill();
  return true;
}

void FilePickerDlg::OnSize(int width, int height) {
  if (Window* w = Wnd()) PlaceBandAndList(*w, kFolder, kList, width, height);
}

void FilePickerDlg::Fill(const std::string& keep, int at) {
  Window* w = Wnd();
  if (!w) return;
  // Walks up past folders that went; a name here means the folder shown was left.
  const std::string went = folder_.LeaveGone();
  if (!went.empty() || !folder_.RootThere()) {
    // An empty list alone would read as every file here deleted.
    MessageBox(FormatOnce(Ui().LoadString(res::IDS_FOLDER_GONE), DisplayName(went.empty() ? PhoneFolder() : went)),
               Ui().LoadString(res::IDS_CAPTION_ERROR), BoxButtons::kOk, BoxIcon::kStop, res::IDS_FOLDER_GONE);
    if (!went.empty()) at = -1;  // another folder's list
  }
  SetText(kFolder, PhoneFolder());
  folder_.Refill(
      *w, kList, [](const platform::fs::DirEntry& e) { return std::vector<std::string>{ShownName(e.name)}; }, keep, at);
}

void FilePickerDlg::OnOpenItem() {
  const platform::fs::DirEntry* selected = folder_.Selected(Wnd(), kList);
  if (!selected) return;
  if (!folder_.Admits(JoinHost(folder_.HostFolder(), selected->name))) {
    // Gone or become a link out since the listing, or its folder went.
    const platform::fs::DirEntry entry = *selected;
    Fill(entry.name, Wnd()->Selection(kList));
    return;
  }
  if (selected->isDirectory) {
    folder_.Enter(selected->name);
    Fill();
    return;
  }
  picked_ = JoinHost(folder_.HostFolder(), selected->name);
  EndDialog(kIdOk);
}

void FilePickerDlg::OnUp() {
  // At the root Up refuses, and nothing is read again.
  if (!folder_.IsThere())
    Fill();  // says the folder went, and goes up
  else if (folder_.Up())
    Fill();
}

std::optional<std::string> WindowFilePicker::Pick(UiModel& model, const PickRequest& request) {
  FilePickerDlg picker(model, request);
  // A model that is closing discards even a picked file.
  if (picker.DoModal() != kIdOk || picker.Picked().empty() || model.Closing()) return std::nullopt;
  return picker.Picked();
}

}  // namespace dovemark::screens
