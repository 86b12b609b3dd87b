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

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

FilePickerDlg::FilePickerDlg(UiModel& model, PickRequest request)
    : Dialog(model, res::IDD_FILE_PICKER), request_(std::move(request)) {
  rootHost_ = WithoutTrailingSlashes(request_.root.empty() ? request_.folder : request_.root);
  // The folder it opens, as the components below the root; a folder
  // outside the root opens the root.
  const std::string root = platform::fs::RealPath(rootHost_), start = platform::fs::RealPath(request_.folder);
  if (!root.empty() && !start.empty() && platform::fs::IsWithin(start, root) && start != root) {
    std::string rest = start.substr(root.size() + (root == "/" ? 0 : 1));
    for (size_t at = 0; at <= rest.size();) {
      const size_t slash = std::min(rest.find('/', at), rest.size());
      if (slash > at) below_.push_back(rest.substr(at, slash - at));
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

std::string FilePickerDlg::CurrentHostFolder() const {
  std::string folder = rootHost_;
  for (const std::string& name : below_) folder = JoinHost(folder, name);
  return folder;
}

std::string FilePickerDlg::PhoneFolder() const {
  std::string path = "\\";
  for (const std::string& name : below_) path += DisplayName(name) + "\\";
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
  const int band = 12 * Ui().ScreenScale();
  if (Window* w = Wnd()) {
    w->SetRect(kFolder, Rect{4, 0, width - 8, band});
    w->SetRect(kList, Rect{0, band, width, std::max(0, height - band - Ui().MenuBarHeight())});
  }
}

void FilePickerDlg::Fill() {
  Window* w = Wnd();
  if (!w) return;
  SetText(kFolder, PhoneFolder());
  w->ResetItems(kList);
  rows_.clear();
  const std::string folder = CurrentHostFolder();
  std::vector<platform::fs::DirEntry> entries;
  if (!platform::fs::ListDirectory(folder, entries)) return;  // an empty list
  for (auto& e : entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (e.isDirectory && IsProgramData(request_.hidden, JoinHost(folder, e.name))) continue;
    ListRow row;
    row.cells = {DisplayName(e.name)};
    row.data = e.isDirectory ? 1 : 0;
    row.icon = e.isDirectory ? SmallIcon::kFolder : SmallIcon::kFile;
    w->AddRow(kList, row);
    rows_.push_back(std::move(e));
  }
}

void FilePickerDlg::OnOpenItem() {
  Window* w = Wnd();
  const int at = w ? w->Selection(kList) : -1;
  if (at < 0 || at >= static_cast<int>(rows_.size())) return;
  const platform::fs::DirEntry entry = rows_[at];
  if (entry.isDirectory) {
    below_.push_back(entry.name);
    Fill();
    return;
  }
  picked_ = JoinHost(CurrentHostFolder(), entry.name);
  EndDialog(kIdOk);
}

void FilePickerDlg::OnUp() {
  if (below_.empty()) return;
  below_.pop_back();
  Fill();
}

std::optional<std::string> WindowFilePicker::Pick(UiModel& model, const PickRequest& request) {
  FilePickerDlg picker(model, request);
  if (picker.DoModal() != kIdOk || picker.Picked().empty() || model.Closing()) return std::nullopt;
  return picker.Picked();
}

}  // namespace dovemark::screens
